/*
 * Seals, opens and derives nonces with one package label bound into all three, so data sealed
 * under another label does not open.
 */
#include "mintrel_crypto/symmetric.hpp"

#include "base/crypto/aead.hpp"
#include "base/crypto/blake3.hpp"

namespace norvex::mintrel_crypto {
namespace {
std::span<const std::uint8_t> label_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(kPackageLabel.data()), kPackageLabel.size()};
}
}  // namespace

void try_encrypt(const SymmetricKey& key, const Siv& nonce, std::vector<std::uint8_t>& data) {
    if (!base::crypto::xchacha20poly1305_seal(key.bytes(), nonce.bytes, label_bytes(), data)) {
        throw AeadError();
    }
}

void try_decrypt(const SymmetricKey& key, const Siv& nonce, std::vector<std::uint8_t>& data) {
    if (!base::crypto::xchacha20poly1305_open(key.bytes(), nonce.bytes, label_bytes(), data)) {
        throw AeadError();
    }
}

Siv derive_siv(const SymmetricKey& key, std::span<const std::uint8_t> plaintext,
               const Identifier& doc_id) {
    base::crypto::Blake3 h;
    // The order is part of the result: the 9-byte label, 32-byte document id and 32-byte key have
    // fixed widths, so the plaintext starts at offset 73 and no two fields can run into each
    // other.
    h.update(kPackageLabel).update(doc_id.bytes).update(key.bytes()).update(plaintext);
    Siv siv;
    h.finalize_xof(siv.bytes);
    return siv;
}

}  // namespace norvex::mintrel_crypto
