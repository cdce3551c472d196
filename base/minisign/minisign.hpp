#pragma once

// Detached signatures in the minisign format. A public key is the algorithm tag "Ed", an 8-byte
// key id and an Ed25519 key; a signature names its algorithm ("ED": Ed25519 over the BLAKE2b-512
// of the file, "Ed": over the file itself) and the key id, and carries a trusted comment whose
// own signature covers the file's signature and the comment, so neither can be swapped.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.hpp"

namespace norvex::base::minisign {

// A key or signature text that is not in the format. The message says what is wrong.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    crypto::Ed25519PublicKey key{};
};

struct Signature {
    bool prehashed = true;  // "ED"
    KeyId key_id{};
    crypto::Ed25519Signature signature{};
    std::string trusted_comment;
    crypto::Ed25519Signature comment_signature{};
};

// The text of a public key file: an "untrusted comment:" line, then the key line. A text that
// is only the key line is taken too.
PublicKey parse_public_key(std::string_view text);
// The same file encoded as one base64 text (the form a configuration carries).
PublicKey parse_public_key_base64(std::string_view base64_text);
// The text of a signature file (".sig"): untrusted comment, signature line, trusted comment,
// comment signature line.
Signature parse_signature(std::string_view text);

// The key id as minisign prints it (upper-case hex of the id read as a little-endian number).
std::string key_id_text(const KeyId& id);

// Checks a signature over a file fed in pieces. The reason for a refusal, or none when the
// signature was made by `key` over exactly the bytes fed.
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the check; the object is spent afterwards.
    std::optional<std::string> finish();

private:
    struct State;
    PublicKey key_;
    Signature signature_;
    std::unique_ptr<State> state_;
};

std::optional<std::string> verify_failure(const PublicKey& key, const Signature& signature, std::string_view file);

}  // namespace norvex::base::minisign
