/*
 * Generates X25519 secrets, steps them forward and derives symmetric keys from an agreement.
 * Ratchet and agreement both hash under kPackageLabel but take different input: the stored secret
 * or the shared one.
 */
#include "mintrel_crypto/share_key.hpp"

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/x25519.hpp"

namespace norvex::mintrel_crypto {

std::string ShareKey::to_hex(bool alternate) const {
    return (alternate ? "0x" : "") + base::codec::encode_hex(bytes);
}

ShareSecretKey ShareSecretKey::generate() {
    base::crypto::SecretBytes<32> b;
    base::crypto::random_bytes(b.span());
    return ShareSecretKey(b.span());
}

ShareKey ShareSecretKey::share_key() const {
    return ShareKey{base::crypto::x25519_public_key(bytes_.span())};
}

ShareSecretKey ShareSecretKey::ratchet_forward() const {
    // Hashes the stored bytes unclamped. The derivation is one-way, so a later key does not reveal
    // an earlier one.
    auto next = base::crypto::Blake3::derive_key(kPackageLabel).update(bytes_.span()).finalize();
    ShareSecretKey k(next);
    // The key object has its own copy by now, so the plain array can be wiped.
    base::crypto::secure_wipe(next.data(), next.size());
    return k;
}

ShareSecretKey ShareSecretKey::ratchet_n_forward(std::uint64_t n) const {
    ShareSecretKey k = *this;
    // Costs one hash per step, so time grows linearly with n.
    for (std::uint64_t i = 0; i < n; ++i) k = k.ratchet_forward();
    return k;
}

SymmetricKey ShareSecretKey::derive_symmetric_key(const ShareKey& other) const {
    const auto shared = base::crypto::x25519(bytes_.span(), other.bytes);
    auto key = base::crypto::Blake3::derive_key(kPackageLabel).update(shared.span()).finalize();
    SymmetricKey out(key);
    base::crypto::secure_wipe(key.data(), key.size());
    return out;
}

}  // namespace norvex::mintrel_crypto
