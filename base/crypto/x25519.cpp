#include "base/crypto/x25519.hpp"

#include <sodium.h>

#include "base/crypto/field25519.hpp"
#include "base/crypto/sodium.hpp"

namespace norvex::base::crypto {

X25519PublicKey x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept {
    detail::sodium_ready();
    X25519PublicKey pk;
    crypto_scalarmult_curve25519_base(pk.data(), secret.data());
    return pk;
}

SecretBytes<32> x25519(std::span<const std::uint8_t, 32> secret,
                       std::span<const std::uint8_t, 32> peer_public) noexcept {
    detail::sodium_ready();
    SecretBytes<32> out;
    if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer_public.data()) != 0) {
        // The library refuses small-order inputs (sometimes before computing anything); the
        // ladder gives the defined result for them.
        auto r = detail::x25519_ladder(secret.data(), peer_public.data());
        for (std::size_t i = 0; i < 32; ++i) out.data()[i] = r[i];
        secure_wipe(r.data(), r.size());
    }
    return out;
}

}  // namespace norvex::base::crypto
