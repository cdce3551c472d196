#pragma once

// SHA-256 and random bytes. Kept behind this narrow interface so the library can move onto
// the shared crypto layer without touching its callers.

#include <array>
#include <cstdint>
#include <span>

namespace norvex::automerge::detail {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {},
                               std::span<const uint8_t> c = {});
void random_bytes(std::span<uint8_t> out);

}  // namespace norvex::automerge::detail
