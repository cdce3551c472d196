/*
 * Both directions run the bits through an accumulator: `acc` holds the `bits` low bits not yet
 * written out, and masking after each output drops those already used. Encoding takes in eight
 * bits and gives out five, decoding the reverse.
 */
#include "base/codec/base32.hpp"

namespace norvex::base::codec {
namespace {
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";

int symbol_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}
}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes, bool lower_case) {
    const char* alpha = lower_case ? kLower : kUpper;
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alpha[(acc >> bits) & 31]);
        }
        acc &= (1u << bits) - 1;
    }
    // The last bits move to the top of a final symbol, zero-filled below: 0xFF gives 31, then the
    // leftover 111 becomes 11100 = 28, so the text is "74".
    if (bits > 0) out.push_back(alpha[(acc << (5 - bits)) & 31]);
    return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    const std::size_t rem = text.size() % 8;
    // These remainders would leave 5, 7 or 6 bits over, enough for a whole symbol that contributes
    // to no byte.
    if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = symbol_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits are padding of the last symbol and must be zero, so every byte string
    // has exactly one text.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace norvex::base::codec
