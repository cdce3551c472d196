#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace norvex::sorvane::crypto {

// The few primitives the engine needs, behind one narrow seam.
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// SipHash with one compression and three finalisation rounds.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
// The operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace norvex::sorvane::crypto
