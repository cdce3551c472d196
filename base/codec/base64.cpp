/*
 * Encoding packs three bytes into a 24-bit group and cuts it into four symbols, with a padded tail
 * for one or two remaining bytes. Decoding checks the length, sets the padding aside, then feeds
 * six bits per symbol into an accumulator that releases a byte whenever eight are there. Leftover
 * bits are judged last, so a bad character is reported before a bad final symbol.
 */
#include "base/codec/base64.hpp"

#include <fmt/format.h>

namespace norvex::base::codec {
namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The width of four includes the "0x", so a newline shows as 0x0a.
[[noreturn]] void fail_byte(unsigned char c, std::size_t offset) {
    throw Base64Error(fmt::format("invalid byte {:#04x} at offset {}", c, offset));
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills a symbol and a third of the next, whose low four bits stay zero: 0x66 gives
    // 25 and 32, "Zg==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kBase64Alphabet[v >> 18]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) throw Base64Error("invalid length");
    std::size_t pad = 0;
    // At most two "=" are set aside. Any further one stays in the body and fails there: "A==="
    // reports invalid padding at offset 1.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t body = text.size() - pad;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = value_of(c);
        if (v < 0) {
            if (c == '=') throw Base64Error(fmt::format("invalid padding at offset {}", i));
            fail_byte(c, i);
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Two padding characters leave four unused bits, one leaves two. In "QR==" the symbols 16 and
    // 17 give byte 65 with a 1 left over, so "R" at offset 1 is refused; "QQ==" is the accepted
    // text. A nonzero `acc` implies at least one symbol, so `body - 1` cannot wrap.
    if (acc != 0) {
        throw Base64Error(fmt::format("invalid last symbol '{}' at offset {}", text[body - 1], body - 1));
    }
    return out;
}

}  // namespace norvex::base::codec
