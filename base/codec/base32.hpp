#pragma once

// RFC 4648 base32 ("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") without padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::codec {

// Five bits per symbol, most significant first, no "=" padding; upper-case alphabet unless
// `lower_case` is set.
std::string base32_encode(std::span<const std::uint8_t> bytes, bool lower_case = false);

// Strict: only upper-case alphabet symbols (callers fold case first where both are allowed),
// a length that unpadded base32 can produce (remainder 0, 2, 4, 5 or 7 modulo 8) and zero
// unused bits in the last symbol. Anything else gives nullopt.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace norvex::base::codec
