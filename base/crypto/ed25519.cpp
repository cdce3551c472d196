/*
 * Creates Ed25519 keys, signs and verifies through libsodium, and leaves the point decoding check
 * to the field25519 code. Both ways of making a key go through from_seed(), which fills the
 * expanded secret and the public key together.
 */
#include "base/crypto/ed25519.hpp"

#include <sodium.h>

#include "base/crypto/field25519.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {

Ed25519SigningKey Ed25519SigningKey::generate() {
    SecretBytes<32> seed;
    random_bytes(seed.span());
    return from_seed(seed.span());
}

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    detail::sodium_ready();
    Ed25519SigningKey k;
    crypto_sign_ed25519_seed_keypair(k.public_.data(), k.expanded_.data(), seed.data());
    return k;
}

SecretBytes<32> Ed25519SigningKey::seed() const noexcept {
    // The expanded secret starts with the seed, so its first 32 of 64 bytes are returned.
    return SecretBytes<32>(std::span<const std::uint8_t, 32>(expanded_.data(), 32));
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const noexcept {
    Ed25519Signature sig;
    // No sodium_ready() call is needed here, because a key can only originate in from_seed(),
    // which has already made it. The length output is null since a signature is always 64 bytes.
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                                 expanded_.data());
    return sig;
}

Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, 32> seed) {
    return Ed25519SigningKey::from_seed(seed).public_key();
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept {
    detail::sodium_ready();
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> public_key) noexcept {
    return detail::edwards_point_decodes(public_key.data());
}

}  // namespace norvex::base::crypto
