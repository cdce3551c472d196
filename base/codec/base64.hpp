#pragma once

// Standard base64 (RFC 4648 §4: "A-Za-z0-9+/" with "=" padding), strict on input.

#include <cstdint>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::codec {

std::string base64_encode(std::span<const std::uint8_t> bytes);

class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Refuses white space, a length that is not a multiple of four, padding anywhere but at the
// end, and non-zero unused bits in the last symbol, so that every byte string has exactly one
// accepted text. Throws Base64Error with a short description of the first fault.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace norvex::base::codec
