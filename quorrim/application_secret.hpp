#pragma once

// Per-content keys: every content item is sealed under a key derived from the PCS key of the
// key-agreement epoch in force and from references that pin the item to its place in the
// document's history. The receiver re-derives it from the references sent with the
// ciphertext.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mintrel_crypto/digest.hpp"
#include "mintrel_crypto/share_key.hpp"
#include "mintrel_crypto/symmetric.hpp"
#include "quorrim/operation.hpp"

namespace norvex::quorrim {

using mintrel_crypto::SymmetricKey;

// Wire constants shared by every peer: the key-derivation context of the first content-key
// step, and the three labels of the reference text (epoch, predecessor references, content).
inline constexpr std::string_view kApplicationSecretLabel = "norvex/application-secret/1";
inline constexpr std::string_view kEpochRefLabel = "epoch:";
inline constexpr std::string_view kPredRefsLabel = "preds:";
inline constexpr std::string_view kContentRefLabel = "contents:";
static_assert(kApplicationSecretLabel.size() == 27);
static_assert(kEpochRefLabel.size() == 6 && kPredRefsLabel.size() == 6 && kContentRefLabel.size() == 9);

// The secret of one key-agreement epoch (the tree's root secret). Its digest, BLAKE3 of its
// 32 bytes, names the epoch.
class PcsKey {
public:
    static constexpr const char* kRecordName = "PcsKey";
    static constexpr bool kSecretEncoding = true;

    explicit PcsKey(ShareSecretKey key) : key_(std::move(key)) {}
    const ShareSecretKey& share_secret_key() const noexcept { return key_; }
    std::string_view debug_string() const noexcept { return "PcsKey(ShareSecretKey(SECRET))"; }
    friend bool operator==(const PcsKey&, const PcsKey&) = default;

    Digest<PcsKey> digest() const { return Digest<PcsKey>::hash(*this); }

private:
    ShareSecretKey key_;
};

inline std::size_t canonical_size(const PcsKey&) { return 32; }
inline void canonical_write(base::codec::CanonicalWriter& w, const PcsKey& k) {
    w.raw(k.share_secret_key().bytes());
}

using ContentRef = mintrel_crypto::Bytes32;
using PredRefsDigest = Digest<std::vector<ContentRef>>;

// The sealed content record: everything a receiver needs, besides its own key-agreement
// state, to find the epoch's PCS key and re-derive the content key.
struct EncryptedContent {
    Siv nonce;
    std::vector<std::uint8_t> ciphertext;  // plaintext length + 16
    Digest<PcsKey> pcs_key_hash;
    OperationDigest pcs_update_op_hash;
    ContentRef content_ref{};
    PredRefsDigest pred_refs;
};

struct ApplicationSecret {
    SymmetricKey key;
    Digest<PcsKey> pcs_key_hash;
    OperationDigest pcs_update_op_hash;
    ContentRef content_ref{};
    PredRefsDigest pred_refs;
    Siv nonce;

    // Seals a copy of the plaintext under `key` and `nonce`. Throws AeadError.
    EncryptedContent try_encrypt(std::span<const std::uint8_t> plaintext) const;
};

// Only the PCS key, the content reference and `pred_refs` enter the key; `nonce` and
// `pcs_update_op_hash` are carried along so the sealed record names them.
ApplicationSecret derive_application_secret(const PcsKey& pcs_key, const Siv& nonce,
                                            const ContentRef& content_ref,
                                            const PredRefsDigest& pred_refs,
                                            const OperationDigest& pcs_update_op_hash);

// The receiving side, given the PCS key whose digest the record names: re-derives the key and
// opens the ciphertext. Throws AeadError (wrong key or altered record).
std::vector<std::uint8_t> decrypt_content(const PcsKey& pcs_key, const EncryptedContent& content);

}  // namespace norvex::quorrim
