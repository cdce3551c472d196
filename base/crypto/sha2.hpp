#pragma once

// SHA-256 and SHA-512 (FIPS 180-4).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvex::base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
Sha256Digest sha256(std::string_view data) noexcept;
Sha512Digest sha512(std::span<const std::uint8_t> data) noexcept;

// Incremental SHA-256 (file hashing without loading the file). For bulk data: its state may
// live inside GnuTLS, which this class cannot wipe, so secrets go to sha256() instead.
class Sha256 {
public:
    Sha256() noexcept;
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(std::span<const std::uint8_t> data) noexcept;
    Sha256& update(std::string_view data) noexcept;
    // Ends the computation; the object must be reset before further use.
    Sha256Digest finalize() noexcept;
    void reset() noexcept;

private:
    void start() noexcept;
    // GnuTLS's context, or null when GnuTLS could not give one and libsodium's state below
    // is used instead.
    void* fast_ = nullptr;
    // crypto_hash_sha256_state: 8 words, a 64-bit count and a 64-byte buffer.
    alignas(8) unsigned char state_[104];
};

}  // namespace norvex::base::crypto
