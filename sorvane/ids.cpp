#include "sorvane/ids.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "sorvane/crypto.hpp"

namespace norvex::sorvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::atomic<std::uint64_t> g_story_counter{0};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    return out;
}

std::array<std::uint8_t, 4> checksum_of(ByteView payload) {
    auto once = crypto::sha256(payload);
    auto twice = crypto::sha256(once);
    return {twice[0], twice[1], twice[2], twice[3]};
}

std::string byte_list(const std::array<std::uint8_t, 4>& b) {
    return fmt::format("[{}, {}, {}, {}]", b[0], b[1], b[2], b[3]);
}

// Plain base58 over the whole byte string; each leading zero byte becomes one '1'.
std::string base58_encode(ByteView data) {
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
    digits.reserve(data.size() * 138 / 100 + 1);
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = data[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
    return out;
}

// Returns the decoded bytes, or fills `error` with the decoder's message.
Bytes base58_decode(std::string_view text, std::string& error) {
    Bytes out;  // big-endian value bytes, built least significant first then reversed
    std::size_t leading_ones = 0;
    bool in_prefix = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            error = fmt::format("provided string contained non-ascii character starting at byte {}",
                                i);
            return {};
        }
        auto pos = kBase58Alphabet.find(static_cast<char>(c));
        if (pos == std::string_view::npos) {
            error = fmt::format("provided string contained invalid character '{}' at byte {}",
                                static_cast<char>(c), i);
            return {};
        }
        if (in_prefix && pos == 0) {
            ++leading_ones;
            continue;
        }
        in_prefix = false;
        unsigned carry = static_cast<unsigned>(pos);
        for (auto& b : out) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            out.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    out.insert(out.end(), leading_ones, 0);
    return Bytes(out.rbegin(), out.rend());
}

}  // namespace

// ---- document ids ----------------------------------------------------------------------------

std::string detail::base58check_encode(ByteView payload) {
    Bytes buf(payload.begin(), payload.end());
    auto sum = checksum_of(payload);
    buf.insert(buf.end(), sum.begin(), sum.end());
    return base58_encode(buf);
}

std::string DocumentId::to_base58() const { return detail::base58check_encode(view()); }

Result<DocumentId, DocumentIdError> DocumentId::from_base58(std::string_view text) {
    std::string message;
    Bytes decoded = base58_decode(text, message);
    if (!message.empty()) {
        return DocumentIdError{DocumentIdError::Kind::InvalidEncoding, std::move(message)};
    }
    if (decoded.size() < 4) {
        return DocumentIdError{DocumentIdError::Kind::InvalidEncoding,
                               "provided string is too small to contain a checksum"};
    }
    ByteView payload(decoded.data(), decoded.size() - 4);
    auto calculated = checksum_of(payload);
    std::array<std::uint8_t, 4> carried{};
    std::memcpy(carried.data(), decoded.data() + payload.size(), 4);
    if (calculated != carried) {
        return DocumentIdError{
            DocumentIdError::Kind::InvalidEncoding,
            fmt::format("invalid checksum, calculated checksum: '{}', expected checksum: {}",
                        byte_list(calculated), byte_list(carried))};
    }
    if (payload.size() != 16) return DocumentIdError{DocumentIdError::Kind::InvalidLength, {}};
    DocumentId id;
    std::memcpy(id.bytes.data(), payload.data(), 16);
    return id;
}

std::string DocumentId::debug() const { return "DocumentId(" + to_base58() + ")"; }

DocumentId DocumentId::random() {
    DocumentId id;
    crypto::random_bytes(id.bytes);
    return id;
}

std::string DocumentIdError::text() const {
    if (kind == Kind::InvalidLength) return "invalid DocumentId length";
    return "invalid DocumentId encoding: " + detail;
}

// ---- other ids -------------------------------------------------------------------------------

std::string BlobHash::to_hex() const { return encode_hex(view()); }
std::string BlobHash::debug() const { return "BlobHash(" + to_hex() + ")"; }
std::string CommitHash::to_hex() const { return encode_hex(view()); }

RequestId RequestId::random() {
    RequestId id;
    crypto::random_bytes(id.bytes);
    return id;
}

SnapshotId SnapshotId::random() {
    SnapshotId id;
    crypto::random_bytes(id.bytes);
    return id;
}

StoryId next_story_id() { return g_story_counter.fetch_add(1, std::memory_order_relaxed); }

std::string peer_debug(std::string_view peer) {
    std::string out = "PeerId(\"";
    for (char ch : peer) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\")";
    return out;
}

std::string commit_list_debug(const std::vector<CommitHash>& hashes) {
    std::string out = "[";
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (i > 0) out += ", ";
        out += hashes[i].to_hex();
    }
    out += "]";
    return out;
}

// ---- hex -------------------------------------------------------------------------------------

std::string encode_hex(ByteView bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return out;
}

Result<Bytes, HexCharError> decode_hex_pairs(std::string_view text) {
    if (text.size() % 2 != 0) return HexCharError{HexCharError::Kind::InvalidStringLength, 0, 0};
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto hi_c = static_cast<unsigned char>(text[i]);
        auto lo_c = static_cast<unsigned char>(text[i + 1]);
        int hi = hex_value(hi_c);
        if (hi < 0) return HexCharError{HexCharError::Kind::InvalidHexCharacter, hi_c, i};
        int lo = hex_value(lo_c);
        if (lo < 0) return HexCharError{HexCharError::Kind::InvalidHexCharacter, lo_c, i + 1};
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

Result<ByteArray<32>, HexError> decode_hash_hex(std::string_view text) {
    auto r = decode_hex_pairs(text);
    if (!r) return HexError{HexError::Kind::InvalidHex, r.error()};
    if (r.value().size() != 32) return HexError{HexError::Kind::InvalidLength, {}};
    ByteArray<32> out;
    std::memcpy(out.bytes.data(), r.value().data(), 32);
    return out;
}

std::string HexCharError::text() const {
    if (kind == Kind::InvalidStringLength) return "Invalid string length";
    return "Invalid hex character '" + utf8_of(character) + "' at index " + std::to_string(index);
}

std::string HexError::text() const {
    switch (kind) {
        case Kind::NotEnoughInput: return "Not enough input";
        case Kind::InvalidHex: return "Invalid hex: " + inner.text();
        case Kind::InvalidLength: return "Invalid length";
    }
    return {};
}

// ---- hash level ------------------------------------------------------------------------------

std::uint32_t hash_level(const ByteArray<32>& hash) {
    // Eight 32-bit limbs, most significant first; divide by ten until a remainder shows.
    std::array<std::uint32_t, 8> limbs{};
    bool zero = true;
    for (std::size_t i = 0; i < 8; ++i) {
        limbs[i] = (std::uint32_t{hash.bytes[4 * i]} << 24) |
                   (std::uint32_t{hash.bytes[4 * i + 1]} << 16) |
                   (std::uint32_t{hash.bytes[4 * i + 2]} << 8) | std::uint32_t{hash.bytes[4 * i + 3]};
        if (limbs[i] != 0) zero = false;
    }
    if (zero) return 1;
    std::uint32_t level = 0;
    for (;;) {
        std::array<std::uint32_t, 8> quotient{};
        std::uint64_t rem = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            std::uint64_t cur = (rem << 32) | limbs[i];
            quotient[i] = static_cast<std::uint32_t>(cur / 10);
            rem = cur % 10;
        }
        if (rem != 0) return level;
        ++level;
        limbs = quotient;
    }
}

// ---- keyed container hash --------------------------------------------------------------------

std::uint64_t keyed_hash(ByteView bytes) {
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint8_t, 16> raw{};
        crypto::random_bytes(raw);
        std::array<std::uint64_t, 2> k{};
        std::memcpy(k.data(), raw.data(), 16);
        return k;
    }();
    return crypto::siphash13(key[0], key[1], bytes);
}

}  // namespace norvex::sorvane
