#pragma once

// BLAKE3 in its three modes (hash, keyed hash, key derivation), one-shot and incremental,
// with extendable output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvex::base::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    static constexpr std::size_t kOutLen = 32;
    static constexpr std::size_t kKeyLen = 32;

    // Standard unkeyed hashing.
    Blake3() noexcept;
    // Keyed hashing (a MAC / PRF under a 32-byte key).
    static Blake3 keyed(std::span<const std::uint8_t, 32> key) noexcept;
    // Key derivation: `context` is a fixed, application-wide string; feed the key material
    // with update().
    static Blake3 derive_key(std::string_view context) noexcept;

    Blake3(const Blake3& o) noexcept;
    Blake3& operator=(const Blake3& o) noexcept;
    // The state may hold key material (keyed and derive-key modes); it is wiped.
    ~Blake3();

    Blake3& update(std::span<const std::uint8_t> data) noexcept;
    Blake3& update(std::string_view data) noexcept;

    // The first 32 output bytes. The hasher stays usable: more input may follow.
    Blake3Digest finalize() const noexcept;
    // Any number of output bytes, starting `seek` bytes into the output stream.
    void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const noexcept;

    // Back to the state right after construction, keeping the mode and key.
    void reset() noexcept;

    // The C implementation's hasher state, held in place so this header needs no C headers.
    static constexpr std::size_t kStateSize = 1912;

private:
    alignas(8) unsigned char state_[kStateSize];
};

Blake3Digest blake3(std::span<const std::uint8_t> data) noexcept;
Blake3Digest blake3(std::string_view data) noexcept;
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> data) noexcept;
Blake3Digest blake3_derive_key(std::string_view context,
                               std::span<const std::uint8_t> key_material) noexcept;
void blake3_xof(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;

// The standard hash of a large in-memory input (a mapped file), with disjoint subtrees of the
// hash tree computed on up to `threads` threads (0: one per hardware thread). Same result as
// blake3(); inputs below a few MiB are hashed on the calling thread.
Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned threads = 0) noexcept;

namespace detail {
// As blake3_parallel, splitting subtrees of at least `min_split` bytes (tests use small ones).
Blake3Digest blake3_parallel(std::span<const std::uint8_t> data, unsigned threads, std::size_t min_split) noexcept;
}  // namespace detail

}  // namespace norvex::base::crypto
