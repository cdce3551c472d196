#pragma once

// XChaCha20-Poly1305 (the extended-nonce construction over RFC 8439), sealing in place: the
// 16-byte tag follows the ciphertext.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/secret.hpp"

namespace norvex::base::crypto {

inline constexpr std::size_t kXChaChaKeyBytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;
// Plaintexts of this many bytes or more cannot be sealed (the cipher's block counter limit).
inline constexpr std::uint64_t kXChaChaMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Encrypts `data` in place and appends the tag. False only when the plaintext is too long;
// `data` is then unchanged.
[[nodiscard]] bool xchacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 24> nonce,
                                          std::span<const std::uint8_t> associated_data,
                                          std::vector<std::uint8_t>& data);

// Checks the tag and decrypts in place, removing the tag. False when `data` is shorter than
// the tag or the tag does not verify; `data` then holds nothing usable.
[[nodiscard]] bool xchacha20poly1305_open(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 24> nonce,
                                          std::span<const std::uint8_t> associated_data,
                                          std::vector<std::uint8_t>& data) noexcept;

// Opens a sealing given in pieces, for contents too large to hold twice: the ciphertext (without
// its tag) goes through update() in order, in pieces of any size, and verify() then tells
// whether the tag matches all of it. What update() gave out is not to be trusted, nor kept,
// until verify() says yes. At most 256 GiB of ciphertext (the cipher's block counter).
class XChaCha20Poly1305Opener {
public:
    XChaCha20Poly1305Opener(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                            std::span<const std::uint8_t> associated_data) noexcept;
    ~XChaCha20Poly1305Opener();
    XChaCha20Poly1305Opener(const XChaCha20Poly1305Opener&) = delete;
    XChaCha20Poly1305Opener& operator=(const XChaCha20Poly1305Opener&) = delete;

    // Decrypts the next ciphertext bytes into `out`, of the same size; `out` may be `in`.
    void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

    // update()'s two halves apart, for a caller that runs them on different threads: the tag
    // takes the ciphertext in order through authenticate(), and decrypt_at() decrypts any
    // ciphertext bytes given where they begin in the ciphertext, in any order, from any thread,
    // several at once. An opening goes either way, not both: authenticate() alone then counts
    // the ciphertext verify() checks.
    void authenticate(std::span<const std::uint8_t> in) noexcept;
    void decrypt_at(std::uint64_t offset, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept;
    // Whether `tag` seals the associated data and every byte given to update(). Once only.
    [[nodiscard]] bool verify(std::span<const std::uint8_t, 16> tag) noexcept;

    // The library's authenticator state, held in place so this header needs no library headers.
    static constexpr std::size_t kMacStateSize = 256;

private:
    SecretBytes<32> subkey_;
    std::array<std::uint8_t, 12> nonce_{};
    std::uint64_t at_ = 0;  // ciphertext bytes taken into the tag so far
    std::uint64_t ad_size_ = 0;
    bool done_ = false;
    alignas(16) std::array<std::uint8_t, kMacStateSize> mac_{};
};

}  // namespace norvex::base::crypto
