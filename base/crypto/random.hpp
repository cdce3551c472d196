#pragma once

// The operating system's secure random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex::base::crypto {

void random_bytes(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
    std::array<std::uint8_t, N> a;
    random_bytes(a);
    return a;
}

std::uint64_t random_u64() noexcept;

}  // namespace norvex::base::crypto
