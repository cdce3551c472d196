/*
 * Derives the content key for one item and seals or opens that item with it. Both directions go
 * through derive_application_secret: the sender calls try_encrypt on its result, while
 * decrypt_content runs it again on the fields of the received record. Both sides must therefore
 * build the same bytes in the same order, or opening fails.
 */
#include "quorrim/application_secret.hpp"

#include <string>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"

namespace norvex::quorrim {

using mintrel_crypto::kPackageLabel;

ApplicationSecret derive_application_secret(const PcsKey& pcs_key, const Siv& nonce,
                                            const ContentRef& content_ref,
                                            const PredRefsDigest& pred_refs,
                                            const OperationDigest& pcs_update_op_hash) {
    const auto pcs_key_hash = pcs_key.digest();
    const auto content_hash = Digest<ContentRef>::hash(content_ref);

    // 32 secret bytes, then 213 characters of text: labels of 6, 6 and 9 plus three digests of 64
    // hexadecimal characters, 21 + 192 = 213. The copies are unchecked, so a changed label or
    // digest form needs a new size here.
    base::crypto::SecretBuffer material(32 + 213);
    std::uint8_t* p = material.data();
    const auto secret = pcs_key.share_secret_key().bytes();
    std::copy(secret.begin(), secret.end(), p);
    std::string refs;
    refs.reserve(213);
    refs += kEpochRefLabel;
    refs += pcs_key_hash.to_string();
    refs += kPredRefsLabel;
    refs += pred_refs.to_string();
    refs += kContentRefLabel;
    refs += content_hash.to_string();
    std::copy(refs.begin(), refs.end(), p + 32);

    auto first = base::crypto::Blake3::derive_key(kApplicationSecretLabel).update(material.span()).finalize();
    auto key = base::crypto::Blake3::derive_key(kPackageLabel).update(first).finalize();
    ApplicationSecret out{SymmetricKey(key), pcs_key_hash, pcs_update_op_hash, content_ref, pred_refs, nonce};
    // `out` holds the key by now, so the intermediate values are cleared rather than left in
    // memory.
    base::crypto::secure_wipe(first.data(), first.size());
    base::crypto::secure_wipe(key.data(), key.size());
    return out;
}

EncryptedContent ApplicationSecret::try_encrypt(std::span<const std::uint8_t> plaintext) const {
    std::vector<std::uint8_t> buf(plaintext.begin(), plaintext.end());
    mintrel_crypto::try_encrypt(key, nonce, buf);
    return EncryptedContent{nonce, std::move(buf), pcs_key_hash, pcs_update_op_hash, content_ref, pred_refs};
}

std::vector<std::uint8_t> decrypt_content(const PcsKey& pcs_key, const EncryptedContent& content) {
    const auto secret = derive_application_secret(pcs_key, content.nonce, content.content_ref,
                                                  content.pred_refs, content.pcs_update_op_hash);
    std::vector<std::uint8_t> buf = content.ciphertext;
    mintrel_crypto::try_decrypt(secret.key, secret.nonce, buf);
    return buf;
}

}  // namespace norvex::quorrim
