#pragma once

// Base58 with the alphabet "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz" and the
// Base58Check form without a version byte (payload, then the first four bytes of
// SHA-256(SHA-256(payload))).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::codec {

std::string base58_encode(std::span<const std::uint8_t> bytes);
std::string base58check_encode(std::span<const std::uint8_t> payload);

class Base58Error : public std::runtime_error {
public:
    enum class Kind { InvalidCharacter, NonAsciiCharacter, InvalidChecksum, NoChecksum };
    static Base58Error invalid_character(char c, std::size_t byte_index);
    static Base58Error non_ascii_character(std::size_t byte_index);
    static Base58Error invalid_checksum(std::array<std::uint8_t, 4> calculated,
                                        std::array<std::uint8_t, 4> carried);
    static Base58Error no_checksum();

    Kind kind() const noexcept { return kind_; }

private:
    Base58Error(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
    Kind kind_;
};

// Each leading "1" is one zero byte. Throws Base58Error (character faults).
std::vector<std::uint8_t> base58_decode(std::string_view text);

// The payload without its checksum. Throws Base58Error: character faults first, then fewer
// than four decoded bytes, then a checksum mismatch (calculated from the payload, and the one
// the text carries).
std::vector<std::uint8_t> base58check_decode(std::string_view text);

}  // namespace norvex::base::codec
