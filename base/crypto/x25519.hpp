#pragma once

// X25519 Diffie-Hellman (RFC 7748).

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/secret.hpp"

namespace norvex::base::crypto {

using X25519PublicKey = std::array<std::uint8_t, 32>;

// The public key of a secret scalar (clamped as RFC 7748 says; the stored bytes are not
// changed).
X25519PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept;

// The shared secret. Every 32-byte input is accepted: a small-order peer key yields the
// all-zero secret rather than an error, exactly as the RFC function is defined.
SecretBytes<32> x25519(std::span<const std::uint8_t, 32> secret,
                       std::span<const std::uint8_t, 32> peer_public) noexcept;

}  // namespace norvex::base::crypto
