#pragma once

// The key-agreement state of one shared document as one member sees it: the tree, the
// causal graph of every operation made or received, the PCS keys learnt so far and the
// member's own secrets. Every member holding the same set of operations replays them into
// the same tree. A plain value: copy it whole; the owner serialises all access.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "quorrim/application_secret.hpp"
#include "quorrim/error.hpp"
#include "quorrim/op_graph.hpp"
#include "quorrim/operation.hpp"
#include "quorrim/tree.hpp"

namespace norvex::quorrim {

using Signer = base::crypto::Ed25519SigningKey;

class Cgka {
public:
    // An empty state for `doc_id`; new_from_init_add makes a usable one, and an archive
    // reader fills the fields.
    explicit Cgka(const DocumentId& doc) : doc_id(doc), tree(doc) {}

    DocumentId doc_id;
    MemberId owner_id;
    SecretKeyMap owner_secret_keys;
    CgkaTree tree;
    CgkaOpGraph ops_graph;
    SharedOperation init_add_op;
    MemberId init_member_id;
    ShareKey init_share_key;
    std::unordered_map<Digest<PcsKey>, std::shared_ptr<const PcsKey>> pcs_keys;
    std::unordered_map<Digest<PcsKey>, OperationDigest> pcs_key_ops;
    // An Add or Remove is in the graph but not yet in the tree.
    bool pending_rebuild = false;

    // A tree holding just the Add's member at leaf 0, owned by that member with no secrets,
    // and a graph holding just the Add.
    static Cgka new_from_init_add(const DocumentId& doc_id, const MemberId& member, const ShareKey& key,
                                  const SignedOperation& init_add);

    // A copy acting for another member with exactly these secrets.
    Cgka with_new_owner(const MemberId& id, SecretKeyMap secret_keys) const;

    // Applies one operation at most once. A failing Remove or Update is not recorded.
    void apply_operation(const SharedOperation& op);
    // Applies ordered epochs; members added concurrently end up in leaves ordered by id.
    // Stops at the first error (what was applied before it stays applied).
    void apply_epochs(const std::vector<Epoch>& epochs);
    // Replays the whole graph into a fresh tree and takes its results; changes nothing on
    // error.
    void rebuild_cgka();
    void insert_pcs_key(const PcsKey& key, const OperationDigest& op);

    // The current root secret as the owner, or else as the public individual when it is a
    // member. Decrypted node secrets are cached in owner_secret_keys.
    ShareSecretKey tree_secret();

    // A root secret that is not in conflict, one graph head and fewer than two add heads.
    bool has_current_pcs_key() const;

    // Local changes, each signed with `signer` and added to the graph. Each first replays the
    // graph when it has several heads or a replay is pending.
    // Nothing (and no change) when `id` already has a leaf.
    std::optional<SharedOperation> add(const MemberId& id, const ShareKey& key, const Signer& signer);
    // Nothing (and no change) when `id` has no leaf; RemoveLastMember for the only member.
    std::optional<SharedOperation> remove(const MemberId& id, const Signer& signer);
    // A fresh path for the owner (or, when the owner has no leaf, for the public individual
    // with its own key pair); records the new PCS key under the operation's digest.
    std::pair<PcsKey, SharedOperation> update(const ShareKey& new_key, const ShareSecretKey& new_secret,
                                              const Signer& signer);

    // The content key for one item, updating first when there is no current PCS key.
    std::pair<ApplicationSecret, std::optional<SharedOperation>> new_app_secret_for(
        const ContentRef& content_ref, std::span<const std::uint8_t> content,
        const std::vector<ContentRef>& pred_refs, const Signer& signer);
    // The PCS key a record was sealed under, rebuilding the state at the named operation
    // when it was never recorded. UnknownPcsKey when that operation is unknown.
    PcsKey decryption_key_for(const EncryptedContent& content);

    // The members holding a leaf once the operations up to `heads` (and their ancestors) are
    // replayed: exactly who can open what was sealed under the key made there, since a key is
    // only ever made for a tree whose path reaches every leaf. The graph only grows, so the
    // answer for given heads never changes. OperationNotFound for a head the graph lacks.
    std::set<MemberId> members_at(const DigestSet& heads) const;

private:
    void rebuild_if_needed();
    SharedOperation sign_and_add(CgkaOperation op, const Signer& signer);
};

// The predecessors-first merge of an operation received from a peer into a document's
// key-agreement slot (empty until its first Add). True when the operation was new.
// Throws OutOfOrderOperation when a predecessor is unknown, UnexpectedInitialOperation when
// the first operation is not an Add, and whatever applying or rebuilding reports.
bool merge_concurrent_operation(std::optional<Cgka>& slot, const DocumentId& doc_id, const SharedOperation& op);

// The nonce key of content encryption: BLAKE3 key derivation of the PCS key under the
// package label.
mintrel_crypto::SymmetricKey derive_nonce_key(const PcsKey& pcs_key);

}  // namespace norvex::quorrim
