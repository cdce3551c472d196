#pragma once

// Documents: a group of members together with the key agreement through which the member
// devices share the keys of the document's content.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "mintrel/active.hpp"
#include "mintrel/group.hpp"
#include "quorrim/application_secret.hpp"
#include "quorrim/cgka.hpp"

namespace norvex::mintrel {

struct EncryptResult {
    quorrim::EncryptedContent encrypted;
    // The key update made first, when the key agreement had no current key.
    std::optional<quorrim::SharedOperation> update_op;
    mintrel_crypto::SymmetricKey content_key;
};

struct PcsUpdateResult {
    quorrim::SharedOperation update_op;
    ShareKey share_key;
    ShareSecretKey secret;
};

// Key-agreement operations that arrived together (one sync's worth), indexed by the
// operations they follow. A device that learns a history late receives an operation of a
// since-revoked member together with the operations built on it; those are what show that it
// came before the loss.
class CgkaBatch {
public:
    // The operation is referred to, not copied: it must outlive the batch.
    void add(const quorrim::SignedOperation& op);
    void add(const quorrim::SharedOperation& op) { add(*op); }
    // The operations of the batch that name `d` among their predecessors.
    const std::vector<const quorrim::SignedOperation*>& followers(const quorrim::OperationDigest& d) const;
    // Whether the operation's signature holds; checked once per operation.
    bool genuine(const quorrim::SignedOperation& op, const quorrim::OperationDigest& digest) const;

private:
    std::unordered_map<quorrim::OperationDigest, std::vector<const quorrim::SignedOperation*>> followers_;
    mutable std::unordered_map<quorrim::OperationDigest, bool> genuine_;
};

class Document {
public:
    // A document learnt from a delegation: no key agreement until its first Add arrives.
    static Document from_group(Group group, const std::vector<ContentRef>& content_heads);
    // A new document: a fresh key is the document's identifier and signs one Admin root
    // delegation to each parent; the key agreement starts with the document itself as its
    // only member and owner, adds every individual reachable through the parents under its
    // picked prekey, and updates. Throws GenerateGroupError.
    static Document generate(const std::vector<Agent>& parents, const std::vector<ContentRef>& initial_content_heads,
                             Stores stores, const Signer& signer);
    // As archived (the group filled in by the caller).
    static Document restore(Group group, std::set<ContentRef> content_heads, std::set<ContentRef> content_state,
                            std::optional<quorrim::Cgka> cgka);

    const DocumentId& id() const noexcept { return group_.id(); }
    Group& group() noexcept { return group_; }
    const Group& group() const noexcept { return group_; }
    const std::optional<quorrim::Cgka>& cgka() const noexcept { return cgka_; }
    const std::set<ContentRef>& content_heads() const noexcept { return content_heads_; }
    const std::set<ContentRef>& content_state() const noexcept { return content_state_; }

    // A delegation in the document's group and, unless `can` is Relay, the member's
    // individuals in the key agreement. Throws DocumentAddMemberError.
    AddMemberResult add_member(const Agent& member, Access can, const Signer& signer,
                               const std::vector<std::shared_ptr<Document>>& relevant_docs);
    // Revokes in the group, then removes from the key agreement every individual of the
    // member that no remaining member still brings in. Throws RevokeMemberError.
    RevokeMemberResult revoke_member(const Identifier& member, bool reissue_dependents, const Signer& signer,
                                     const AfterContent& relevant_docs);
    // Throws CgkaError (NotInitialized without key agreement).
    std::optional<quorrim::SharedOperation> remove_cgka_member(const IndividualId& id, const Signer& signer);
    // Removes the individual's leaf and, when the individual made the document, the
    // document's own leaf as well: its secret was made on that device and stays there, so
    // keeping it would keep the device reading. Nothing for an individual without a leaf.
    // Throws CgkaError.
    std::vector<quorrim::SharedOperation> remove_from_key_agreement(const IndividualId& id, const Signer& signer);
    std::vector<quorrim::SharedOperation> add_cgka_members_from_prekeys(const std::map<IndividualId, ShareKey>& prekeys,
                                                                        const Signer& signer);

    // A fresh path for this device's leaf. Throws EncryptContentError (PcsUpdateFailed).
    PcsUpdateResult pcs_update(const Signer& signer);
    // Seals one content item under a key derived from the current epoch, updating first when
    // there is none. Throws EncryptContentError.
    EncryptResult try_encrypt_content_keyed(const ContentRef& content_ref, std::span<const std::uint8_t> content,
                                            const std::vector<ContentRef>& pred_refs, const Signer& signer);
    // Throws DecryptContentError: NoKey for any failure to find the key, DecryptFailed when
    // the sealed bytes do not open under it.
    std::vector<std::uint8_t> try_decrypt_content(const quorrim::EncryptedContent& content);
    // The key a content was sealed under, found as try_decrypt_content finds it (its ciphertext
    // is not looked at), for a content opened in pieces. Throws DecryptContentError NoKey.
    mintrel_crypto::SymmetricKey content_key_for(const quorrim::EncryptedContent& content);

    // Operations received from peers. Each is checked first: its signature, and that the
    // document's delegations let its issuer make it (Add and Remove need Edit; an added
    // member must hold a delegation to the document; an Update is for the issuer's own leaf,
    // or by an editor for the document's or the public individual's). An issuer who held that
    // access once but holds it no longer is accepted only for an operation that a current
    // holder of the same access built on, directly or through later operations of `batch`:
    // otherwise a revoked editor could go on changing who can read. Removing one's own leaf
    // (and, for the document's maker, the document's leaf) stays open to a member that left,
    // since it gives up only what that member's device held. An operation already in
    // the key agreement is not checked again. Throws VerificationError, CgkaOpNotAuthorized,
    // or CgkaError; nothing changes then.
    void check_received_cgka_op(const quorrim::SignedOperation& op, const CgkaBatch* batch = nullptr) const;
    // Adopts the key agreement as the member an Add invites, with that member's secret.
    void merge_cgka_invite_op(const quorrim::SharedOperation& op, const ShareSecretKey& secret,
                              const CgkaBatch* batch = nullptr);
    // True when the operation was new to the key agreement; a document without one takes it
    // from its initial Add.
    bool merge_cgka_op(const quorrim::SharedOperation& op, const CgkaBatch* batch = nullptr);
    // The key agreement re-owned by `owner` (after an invite of the public individual).
    void hand_cgka_to(const IndividualId& owner);

private:
    Document(Group group, std::set<ContentRef> heads) : group_(std::move(group)), content_heads_(std::move(heads)) {}
    quorrim::Cgka& require_cgka();

    std::optional<quorrim::Cgka> cgka_;
    Group group_;
    std::set<ContentRef> content_heads_;
    std::set<ContentRef> content_state_;
};

}  // namespace norvex::mintrel
