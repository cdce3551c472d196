/*
 * Turns key and signature texts into fixed-size structs and checks a signature over a file. The
 * parsers split the text into lines, decode the base64 ones and throw FormatError on a wrong
 * shape, so the checking code can rely on field sizes. A Verifier then takes the file through any
 * number of update calls and one finish call, which reports a refusal as text instead of throwing.
 */
#include "base/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/codec/base64.hpp"

namespace norvex::base::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // A newline at the very end leaves `text` empty and stops the loop, so "a\nb\n" gives two
    // lines, not three.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Rethrows the codec's error as FormatError, so callers of the parsers meet one exception type for
// bad text; `what` names the part that failed.
std::vector<std::uint8_t> decode(std::string_view line, std::string_view what) {
    try {
        return codec::base64_decode(line);
    } catch (const codec::Base64Error& e) {
        throw FormatError(fmt::format("{} is not base64: {}", what, e.what()));
    }
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Two lines pass only if the first is the untrusted comment; otherwise both stay and the count
    // check below refuses them.
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) throw FormatError("a public key is an untrusted comment line and a key line");
    const auto bytes = decode(lines[0], "the key line");
    // 2 tag bytes, 8 of key id and 32 of key make 42, hence the copies from offsets 2 and 10.
    if (bytes.size() != 42) throw FormatError(fmt::format("the key line holds {} bytes, not 42", bytes.size()));
    if (bytes[0] != 'E' || bytes[1] != 'd') throw FormatError("the key is not an Ed25519 key");
    PublicKey key;
    std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes.begin() + 10, 32, key.key.begin());
    return key;
}

PublicKey parse_public_key_base64(std::string_view base64_text) {
    const auto file = decode(base64_text, "the key file");
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

Signature parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw FormatError("a signature is an untrusted comment, a signature line, a trusted comment and its signature");
    const auto sig = decode(lines[1], "the signature line");
    // The same layout as a key line, but with a 64-byte signature at the end: 2 + 8 + 64 = 74.
    if (sig.size() != 74) throw FormatError(fmt::format("the signature line holds {} bytes, not 74", sig.size()));
    Signature s;
    if (sig[0] == 'E' && sig[1] == 'D') {
        s.prehashed = true;
    } else if (sig[0] == 'E' && sig[1] == 'd') {
        s.prehashed = false;
    } else {
        throw FormatError("the signature's algorithm is neither Ed nor ED");
    }
    std::copy_n(sig.begin() + 2, 8, s.key_id.begin());
    std::copy_n(sig.begin() + 10, 64, s.signature.begin());
    // Kept without its prefix, because the second signature covers only the text after it.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = decode(lines[3], "the trusted comment's signature");
    if (global.size() != 64)
        throw FormatError(fmt::format("the trusted comment's signature holds {} bytes, not 64", global.size()));
    std::copy_n(global.begin(), 64, s.comment_signature.begin());
    return s;
}

std::string key_id_text(const KeyId& id) {
    std::string out;
    // The id is little-endian, so its last byte is printed first: bytes 34 02 followed by six
    // zeros give "0000000000000234", which is then cut to "234".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    // The signing tool names a key by its id as a number, without leading zeros; one in sixteen
    // keys would otherwise read differently here than in the key file's own comment.
    const auto first = out.find_first_not_of('0');
    // An id of zeros alone has no other digit to start from and reads "0".
    return first == std::string::npos ? "0" : out.substr(first);
}

// Only one member is fed, chosen by `prehashed`: the running hash needs constant memory, while
// `whole` grows to the size of the file.
struct Verifier::State {
    crypto_generichash_state hash;
    std::vector<std::uint8_t> whole;  // the file itself, for a signature over it unhashed
};

Verifier::Verifier(PublicKey key, Signature signature)
    : key_(key), signature_(std::move(signature)), state_(std::make_unique<State>()) {
    // A repeated call returns 1, which is fine; only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    // Unkeyed, with the longest output, 64 bytes. The output length enters into BLAKE2b's result,
    // so finish must ask for the same length.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here because unique_ptr needs the complete State to destroy it.
Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::uint8_t> bytes) {
    if (signature_.prehashed) {
        crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
    } else {
        state_->whole.insert(state_->whole.end(), bytes.begin(), bytes.end());
    }
}

void Verifier::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> Verifier::finish() {
    // The key id is an unproven label: comparing it first gives a clearer reason, but a match
    // shows nothing until the signature check below.
    if (signature_.key_id != key_.key_id)
        return fmt::format("it was made with another key ({}, not {})", key_id_text(signature_.key_id),
                           key_id_text(key_.key_id));
    bool good = false;
    if (signature_.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state_->hash, digest.data(), digest.size());
        good = crypto::ed25519_verify(key_.key, digest, signature_.signature);
    } else {
        good = crypto::ed25519_verify(key_.key, state_->whole, signature_.signature);
    }
    if (!good) return "it does not match the file";
    // The second signature covers the 64 raw bytes of the first one followed by the comment, which
    // ties the comment to this very signature.
    std::vector<std::uint8_t> covered(signature_.signature.begin(), signature_.signature.end());
    covered.insert(covered.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
    if (!crypto::ed25519_verify(key_.key, covered, signature_.comment_signature))
        return "its trusted comment was not signed with it";
    return std::nullopt;
}

std::optional<std::string> verify_failure(const PublicKey& key, const Signature& signature, std::string_view file) {
    Verifier v(key, signature);
    v.update(file);
    return v.finish();
}

}  // namespace norvex::base::minisign
