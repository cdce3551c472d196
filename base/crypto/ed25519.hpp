#pragma once

// Ed25519 signatures (RFC 8032, pure Ed25519).

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/secret.hpp"

namespace norvex::base::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A signing key made from a 32-byte seed. Every copy wipes its secret when it goes away.
class Ed25519SigningKey {
public:
    static Ed25519SigningKey generate();
    static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

    const Ed25519PublicKey& public_key() const noexcept { return public_; }
    // The 32-byte seed the key was made from (what key files store).
    SecretBytes<32> seed() const noexcept;

    // Deterministic: the same key and message always give the same signature.
    Ed25519Signature sign(std::span<const std::uint8_t> message) const noexcept;

private:
    Ed25519SigningKey() = default;
    SecretBytes<64> expanded_;  // seed followed by the public key
    Ed25519PublicKey public_{};
};

Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, 32> seed);

// Strict verification: the signature's scalar must be canonical, and neither the key nor the
// signature's point may be of small order or non-canonically encoded.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept;

// Whether 32 bytes decode to a point of the curve (RFC 8032 decoding: canonical y, x
// recoverable). Says nothing about the point's order; verification checks that.
bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> public_key) noexcept;

}  // namespace norvex::base::crypto
