/*
 * Turns bytes into hex text and back, with decoding split in two layers. decode_hex_pairs does the
 * digit work for text of any even length and reports faults as HexCharError; decode_hash_hex runs
 * it, rewraps such a fault as HexError and then insists on 32 bytes. Both error classes are built
 * through named factories that compose the message up front, so what() has nothing left to
 * compute.
 */
#include "base/codec/hex.hpp"

#include "base/text.hpp"

namespace norvex::base::codec {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Covers code points up to U+FFFF, in one to three bytes. The decoder below passes single input
// bytes widened to char32_t, so its values stop at 0xff: byte 0xe9 is shown as U+00E9, written c3
// a9, and a raw high byte does not end up in the message.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return s;
}

HexCharError::HexCharError(Kind k, char32_t c, std::size_t index, const std::string& text)
    : std::runtime_error(text), kind_(k), c_(c), index_(index) {}

HexCharError HexCharError::invalid_character(char32_t c, std::size_t index) {
    std::string t = "Invalid hex character '";
    append_utf8(t, c);
    t += "' at index " + std::to_string(index);
    return HexCharError(Kind::InvalidHexCharacter, c, index, t);
}

HexCharError HexCharError::invalid_string_length() {
    return HexCharError(Kind::InvalidStringLength, 0, 0, "Invalid string length");
}

HexError::HexError(Kind k, const std::string& text, const HexCharError& inner, bool has_inner)
    : std::runtime_error(text), kind_(k), inner_(inner), has_inner_(has_inner) {}

// The inner error merely fills the member, which cannot be left unset; the false flag makes
// inner() return null.
HexError HexError::not_enough_input() {
    return HexError(Kind::NotEnoughInput, "Not enough input", HexCharError::invalid_string_length(),
                    false);
}

HexError HexError::invalid_hex(const HexCharError& inner) {
    return HexError(Kind::InvalidHex, std::string("Invalid hex: ") + inner.what(), inner, true);
}

HexError HexError::invalid_length() {
    return HexError(Kind::InvalidLength, "Invalid length", HexCharError::invalid_string_length(),
                    false);
}

std::vector<std::uint8_t> decode_hex_pairs(std::string_view text) {
    if (text.size() % 2 != 0) throw HexCharError::invalid_string_length();
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Passing through unsigned char keeps a byte of 0x80 or more at 0x80..0xff in the error; a
        // signed char would widen to a huge char32_t.
        const auto hi_c = static_cast<unsigned char>(text[i]);
        const auto lo_c = static_cast<unsigned char>(text[i + 1]);
        const int hi = hex_digit_value(static_cast<char>(hi_c));
        if (hi < 0) throw HexCharError::invalid_character(hi_c, i);
        const int lo = hex_digit_value(static_cast<char>(lo_c));
        if (lo < 0) throw HexCharError::invalid_character(lo_c, i + 1);
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::array<std::uint8_t, 32> decode_hash_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = decode_hex_pairs(text);
    } catch (const HexCharError& e) {
        throw HexError::invalid_hex(e);
    }
    // Checked after the digits: 62 good digits give InvalidLength, while 63 characters fail
    // earlier as InvalidHex.
    if (bytes.size() != 32) throw HexError::invalid_length();
    std::array<std::uint8_t, 32> out;
    for (std::size_t i = 0; i < 32; ++i) out[i] = bytes[i];
    return out;
}

}  // namespace norvex::base::codec
