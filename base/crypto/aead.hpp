#pragma once

// XChaCha20-Poly1305 (the extended-nonce construction over RFC 8439), sealing in place: the
// 16-byte tag follows the ciphertext.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace norvex::base::crypto
