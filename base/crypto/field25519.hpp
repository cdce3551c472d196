#pragma once

// Arithmetic modulo 2^255 - 19, used where the library offers no entry point: checking that
// 32 bytes decode to an Edwards point, and X25519 on the inputs the library refuses. Internal
// to base_crypto.

#include <array>
#include <cstdint>

namespace norvex::base::crypto::detail {

struct Fe {
    std::uint64_t v[5];  // radix 2^51
};

Fe fe_from_bytes(const std::uint8_t s[32]) noexcept;  // ignores the top bit
std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) noexcept;  // fully reduced
Fe fe_small(std::uint32_t n) noexcept;
Fe fe_add(const Fe& a, const Fe& b) noexcept;
Fe fe_sub(const Fe& a, const Fe& b) noexcept;
Fe fe_mul(const Fe& a, const Fe& b) noexcept;
Fe fe_sq(const Fe& a) noexcept;
// a^e for a 255-bit little-endian exponent; the running time does not depend on a.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) noexcept;
Fe fe_invert(const Fe& a) noexcept;
bool fe_equal(const Fe& a, const Fe& b) noexcept;
// Swaps a and b when bit is 1, without branching on it.
void fe_cswap(Fe& a, Fe& b, std::uint64_t bit) noexcept;

// RFC 7748 X25519 by the Montgomery ladder, for every input including small-order points.
std::array<std::uint8_t, 32> x25519_ladder(const std::uint8_t scalar[32],
                                           const std::uint8_t u[32]) noexcept;

// RFC 8032 point decoding: y below p, x recoverable, and no "negative zero" x.
bool edwards_point_decodes(const std::uint8_t s[32]) noexcept;

}  // namespace norvex::base::crypto::detail
