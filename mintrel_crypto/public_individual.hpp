#pragma once

// The well-known public individual: a member that every peer can act for, because its keys
// are fixed and the same in every installation. Adding it to a document opens the document
// to everyone; its keys are deliberately public and are not secrets.

#include <array>
#include <cstdint>

#include "base/crypto/ed25519.hpp"
#include "mintrel_crypto/identifier.hpp"
#include "mintrel_crypto/share_key.hpp"

namespace norvex::mintrel_crypto {

// The fixed 32-byte signing seed and share secret (wire constants).
const std::array<std::uint8_t, 32>& public_signing_seed() noexcept;
const std::array<std::uint8_t, 32>& public_share_secret_bytes() noexcept;

// The signing key built from the seed (working copies of the seed are wiped).
base::crypto::Ed25519SigningKey public_signing_key();
// Its verifying key, computed once per process.
const Identifier& public_individual_id();
// The share secret and its public key (the public individual's only prekey).
ShareSecretKey public_share_secret();
const ShareKey& public_share_key();

}  // namespace norvex::mintrel_crypto
