#pragma once

// Lower-case hexadecimal text and its strict decoders.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::codec {

// Two lower-case digits per byte, most significant nibble first.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// A fault in the digits themselves.
class HexCharError : public std::runtime_error {
public:
    enum class Kind { InvalidHexCharacter, InvalidStringLength };
    static HexCharError invalid_character(char32_t c, std::size_t index);
    static HexCharError invalid_string_length();

    Kind kind() const noexcept { return kind_; }
    // The offending character (each input byte is taken as one character) and its position.
    char32_t character() const noexcept { return c_; }
    std::size_t index() const noexcept { return index_; }

private:
    HexCharError(Kind k, char32_t c, std::size_t index, const std::string& text);
    Kind kind_;
    char32_t c_;
    std::size_t index_;
};

// Error of the fixed-length decoders.
class HexError : public std::runtime_error {
public:
    enum class Kind { NotEnoughInput, InvalidHex, InvalidLength };
    static HexError not_enough_input();
    static HexError invalid_hex(const HexCharError& inner);
    static HexError invalid_length();

    Kind kind() const noexcept { return kind_; }
    // Set for InvalidHex.
    const HexCharError* inner() const noexcept { return has_inner_ ? &inner_ : nullptr; }

private:
    HexError(Kind k, const std::string& text, const HexCharError& inner, bool has_inner);
    Kind kind_;
    HexCharError inner_;
    bool has_inner_;
};

// Accepts both cases. Odd length fails before any digit is read; otherwise the first
// non-digit fails with its position. Throws HexCharError.
std::vector<std::uint8_t> decode_hex_pairs(std::string_view text);

// Exactly 32 bytes. Throws HexError (InvalidHex wrapping the digit fault, or InvalidLength).
std::array<std::uint8_t, 32> decode_hash_hex(std::string_view text);

}  // namespace norvex::base::codec
