#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace norvex::mintrel_crypto {

// The identity of a principal (member, individual, group, document): the 32 compressed bytes
// of an Ed25519 verifying key. Equality, order and hashing use those bytes only.
struct Identifier {
    std::array<std::uint8_t, 32> bytes{};

    friend auto operator<=>(const Identifier&, const Identifier&) = default;

    // 64 lower-case hex digits; the alternate form adds "0x".
    std::string to_hex(bool alternate = false) const;
};

// A hash for hash maps keyed by 32 uniformly distributed bytes (digests, keys): the first
// eight bytes are already as good as any mix of them.
inline std::size_t hash_32_bytes(const std::array<std::uint8_t, 32>& b) noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | b[static_cast<std::size_t>(i)];
    return h;
}

}  // namespace norvex::mintrel_crypto

template <>
struct std::hash<norvex::mintrel_crypto::Identifier> {
    std::size_t operator()(const norvex::mintrel_crypto::Identifier& id) const noexcept {
        return norvex::mintrel_crypto::hash_32_bytes(id.bytes);
    }
};
