#pragma once

// SipHash with a chosen number of compression and finalisation rounds: 2-4 is the standard
// keyed hash, 1-3 the faster variant used for set-reconciliation symbol hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex::base::crypto {

class SipHasher {
public:
    // Key words as little-endian reads of the 16 key bytes (k0 from bytes 0..7).
    SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;
    SipHasher(std::span<const std::uint8_t, 16> key, int c_rounds, int d_rounds) noexcept;

    // Streaming: any split of the input gives the same result as one call.
    SipHasher& update(std::span<const std::uint8_t> data) noexcept;
    SipHasher& update_u64_le(std::uint64_t v) noexcept;
    // The 64-bit result; the hasher is not changed.
    std::uint64_t finish() const noexcept;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // pending bytes, little-endian
    std::uint64_t length_ = 0;
    int c_, d_;
};

std::uint64_t siphash(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data,
                      int c_rounds, int d_rounds) noexcept;
inline std::uint64_t siphash24(std::span<const std::uint8_t, 16> key,
                               std::span<const std::uint8_t> data) noexcept {
    return siphash(key, data, 2, 4);
}
inline std::uint64_t siphash13(std::span<const std::uint8_t, 16> key,
                               std::span<const std::uint8_t> data) noexcept {
    return siphash(key, data, 1, 3);
}

}  // namespace norvex::base::crypto
