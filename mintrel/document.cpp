/*
 * Ties a membership group to a quorrim key agreement (Cgka), so that the individuals behind the
 * group's members have leaves in the tree from which content keys are derived. Membership calls
 * change the group first and then the tree, and return the signed operations for both. Operations
 * made elsewhere come in through the merge methods, which test the issuer's access against the
 * group's current and historic members before touching the tree. Until a document has a key
 * agreement, whatever needs one fails, while its group can still be used. CgkaBatch indexes
 * operations received together, so that one can be judged by what was built on it.
 */
#include "mintrel/document.hpp"

#include <unordered_set>

#include "mintrel/membered.hpp"

namespace norvex::mintrel {

using quorrim::Cgka;
using quorrim::CgkaAdd;
using quorrim::CgkaOperation;
using quorrim::SharedOperation;
using K = CgkaError::Kind;

// No key agreement is set here. It arrives later through merge_cgka_op, whose first operation must
// be the initial add.
Document Document::from_group(Group group, const std::vector<ContentRef>& content_heads) {
    group.rebuild();
    return Document(std::move(group), std::set<ContentRef>(content_heads.begin(), content_heads.end()));
}

// Takes the saved parts as they are. Unlike from_group it does not rebuild the group, so the
// caller passes one that is already complete.
Document Document::restore(Group group, std::set<ContentRef> content_heads, std::set<ContentRef> content_state,
                           std::optional<Cgka> cgka) {
    Document d(std::move(group), std::move(content_heads));
    d.content_state_ = std::move(content_state);
    d.cgka_ = std::move(cgka);
    return d;
}

// A fresh key pair names the document: its public half is the identifier. That key goes to the
// group, while the key-agreement operations are signed by the caller's signer, which makes that
// signer the document's maker for later removals and leave operations.
Document Document::generate(const std::vector<Agent>& parents, const std::vector<ContentRef>& initial_content_heads,
                            Stores stores, const Signer& signer) {
    const Signer doc_key = Signer::generate();
    const DocumentId doc_id{doc_key.public_key()};
    AfterContent after_content;
    // The document's entry in after_content is keyed by its own new identifier, so the first
    // delegations are placed after the initial content.
    after_content.emplace(doc_id, initial_content_heads);
    Group group = Group::generate_after_content(parents, doc_key, std::move(stores), after_content);

    // The document's own leaf: the first member and the owner of its key agreement.
    const ShareSecretKey doc_secret = ShareSecretKey::generate();
    const ShareKey doc_share_key = doc_secret.share_key();

    // Every individual behind every member, whatever its level, under its picked prekey; the
    // public individual only where it is a member, under its well-known key.
    std::map<IndividualId, ShareKey> prekeys;
    for (const auto& [id, entry] : group.transitive_members()) {
        if (id == public_id()) {
            prekeys.insert_or_assign(id, public_share_key());
            continue;
        }
        // An individual reached through several members, say directly and through a group, still
        // gets one entry here and so is added once.
        for (const auto& [ind, key] : pick_individual_prekeys(entry.agent, doc_id)) prekeys.insert_or_assign(ind, key);
    }
    // The document already receives its leaf from the initial add below, under doc_share_key. An
    // entry left here would add it a second time under another key.
    prekeys.erase(doc_id);

    try {
        // This add has no predecessors and names the document itself, which is the one shape
        // merge_cgka_op accepts as a first operation on the receiving side.
        const auto init = mintrel_crypto::sign_record(signer, CgkaOperation{CgkaAdd{doc_id, doc_share_key, 0, {}, {}, doc_id}});
        Cgka base = Cgka::new_from_init_add(doc_id, doc_id, doc_share_key, init);
        base.owner_secret_keys.insert_or_assign(public_share_key(), public_share_secret());
        quorrim::SecretKeyMap own;
        own.insert_or_assign(doc_share_key, doc_secret);
        Cgka cgka = public_cgka_owner(base, doc_id, std::move(own));
        for (const auto& [ind, key] : prekeys) cgka.add(ind, key, signer);
        // The update comes after the adds so that it is made over a tree that already holds the
        // other individuals.
        cgka.update(doc_share_key, doc_secret, signer);
        Document d(std::move(group), std::set<ContentRef>(initial_content_heads.begin(), initial_content_heads.end()));
        d.cgka_ = std::move(cgka);
        return d;
    } catch (const CgkaError& e) {
        throw GenerateGroupError(e);
    }
}

// Callers turn NotInitialized into their own error type or let it through. The reference points
// into cgka_, so it must not be used once cgka_ has been replaced.
Cgka& Document::require_cgka() {
    if (!cgka_) throw CgkaError(K::NotInitialized);
    return *cgka_;
}

// Delegates first, then gives a leaf to each individual behind the new member. With a relay the
// result carries no key-agreement operations, and a missing key agreement does not matter.
AddMemberResult Document::add_member(const Agent& member, Access can, const Signer& signer,
                                     const std::vector<std::shared_ptr<Document>>& relevant_docs) {
    AfterContent after_content;
    for (const auto& doc : relevant_docs) {
        if (doc.get() == this) continue;
        after_content.insert_or_assign(doc->id(),
                                       std::vector<ContentRef>(doc->content_heads().begin(), doc->content_heads().end()));
    }
    // This document is recorded by its content_state_, whereas the others are recorded by their
    // content heads. Being written last, this entry wins over one for the same identifier that
    // came from relevant_docs.
    after_content.insert_or_assign(id(), std::vector<ContentRef>(content_state_.begin(), content_state_.end()));
    AddMemberResult result;
    try {
        result = group_.delegate_member(member, can, signer, after_content);
    } catch (const AddMemberError& e) {
        throw DocumentAddMemberError(e);
    }
    // A relay member carries the document's data without reading it: no key.
    if (can == Access::Relay) return result;
    try {
        auto ops = add_cgka_members_from_prekeys(pick_individual_prekeys(member, id()), signer);
        result.cgka_ops.insert(result.cgka_ops.end(), ops.begin(), ops.end());
    } catch (const CgkaError& e) {
        throw DocumentAddMemberError(e);
    }
    return result;
}

std::vector<SharedOperation> Document::add_cgka_members_from_prekeys(const std::map<IndividualId, ShareKey>& prekeys,
                                                                     const Signer& signer) {
    std::vector<SharedOperation> ops;
    for (const auto& [ind, key] : prekeys) {
        // An add may yield no operation, in which case nothing is appended. The list can therefore
        // be shorter than the map of prekeys.
        if (auto op = require_cgka().add(ind, key, signer)) ops.push_back(std::move(*op));
    }
    return ops;
}

// Only individuals who lose their last path into the document lose their leaf. If a group of B and
// C is revoked while C is also a direct member, the candidates start as B and C, C is struck out
// by the second pass, and only B is removed from the key agreement.
RevokeMemberResult Document::revoke_member(const Identifier& member, bool reissue_dependents, const Signer& signer,
                                           const AfterContent& relevant_docs) {
    std::set<IndividualId> candidates;
    // The candidates must be collected before the revocation, because afterwards the member's
    // delegations can be gone from the group's member list.
    if (auto it = group_.members().find(member); it != group_.members().end()) {
        for (const auto& d : it->second) {
            const auto behind = individuals_behind(d->payload().delegate);
            candidates.insert(behind.begin(), behind.end());
        }
    }
    RevokeMemberResult result = group_.revoke_member(member, reissue_dependents, signer, relevant_docs);
    // Reads the member list as the revocation left it, so delegations that were reissued or that
    // survived count as remaining paths.
    for (const auto& [who, list] : group_.members()) {
        for (const auto& d : list) {
            for (const auto& still : individuals_behind(d->payload().delegate)) candidates.erase(still);
        }
    }
    for (const auto& ind : candidates) {
        try {
            auto ops = remove_from_key_agreement(ind, signer);
            result.cgka_ops.insert(result.cgka_ops.end(), ops.begin(), ops.end());
        } catch (const CgkaError& e) {
            throw RevokeMemberError(e);
        }
    }
    return result;
}

std::optional<SharedOperation> Document::remove_cgka_member(const IndividualId& ind, const Signer& signer) {
    return require_cgka().remove(ind, signer);
}

std::vector<SharedOperation> Document::remove_from_key_agreement(const IndividualId& ind, const Signer& signer) {
    std::vector<SharedOperation> ops;
    Cgka& cgka = require_cgka();
    // The individual's own leaf goes first, because the member count tested below must no longer
    // include it.
    if (auto op = cgka.remove(ind, signer)) ops.push_back(std::move(*op));
    // The document's leaf goes with its maker, unless nobody else would be left.
    const bool maker = cgka.init_add_op && cgka.init_add_op->issuer() == ind;
    // With leaves for the document, its maker and B, removing the maker leaves two and the
    // document's leaf goes too. With only the document and its maker, one is left and it stays.
    if (maker && cgka.tree.is_member(id()) && cgka.tree.member_count() > 1) {
        if (auto op = cgka.remove(id(), signer)) ops.push_back(std::move(*op));
    }
    return ops;
}

// Replaces the key of the owner's leaf with a fresh one. The new secret is returned beside the
// operation so that the caller can keep it, and the share key is computed before the secret is
// moved away.
PcsUpdateResult Document::pcs_update(const Signer& signer) {
    ShareSecretKey secret = ShareSecretKey::generate();
    const ShareKey key = secret.share_key();
    try {
        auto [pcs, op] = require_cgka().update(key, secret, signer);
        return PcsUpdateResult{std::move(op), key, std::move(secret)};
    } catch (const CgkaError& e) {
        throw EncryptContentError::pcs_update_failed(e);
    }
}

EncryptResult Document::try_encrypt_content_keyed(const ContentRef& content_ref, std::span<const std::uint8_t> content,
                                                  const std::vector<ContentRef>& pred_refs, const Signer& signer) {
    // Held in an optional so that the secret outlives the first try block. Deriving the secret and
    // encrypting then report different errors, and the bindings below refer into this object, so
    // the move takes the update operation out of it.
    std::optional<std::pair<quorrim::ApplicationSecret, std::optional<SharedOperation>>> made;
    try {
        made.emplace(require_cgka().new_app_secret_for(content_ref, content, pred_refs, signer));
    } catch (const CgkaError& e) {
        throw EncryptContentError::app_secret_failed(e);
    }
    auto& [secret, update] = *made;
    try {
        auto encrypted = secret.try_encrypt(content);
        return EncryptResult{std::move(encrypted), std::move(update), secret.key};
    } catch (const mintrel_crypto::AeadError& e) {
        throw EncryptContentError::encrypt_failed(e);
    }
}

namespace {

// Finds the PCS key for a piece of content and remembers it in the key agreement, which is why
// cgka is taken by mutable reference. A missing key agreement and a failed lookup give the same
// error.
quorrim::PcsKey pcs_key_for(std::optional<quorrim::Cgka>& cgka, const quorrim::EncryptedContent& content) {
    if (!cgka) throw DecryptContentError::no_key();
    std::optional<quorrim::PcsKey> key;
    try {
        key.emplace(cgka->decryption_key_for(content));
    } catch (const std::exception&) {
        // Why no key was found is not told.
        throw DecryptContentError::no_key();
    }
    // Stored only when no key is known under this hash, so decrypting more content under the same
    // key leaves the map unchanged.
    if (cgka->pcs_keys.count(content.pcs_key_hash) == 0) cgka->insert_pcs_key(*key, content.pcs_update_op_hash);
    return std::move(*key);
}

}  // namespace

// Derives the key from the content's own nonce, references and update hash without opening the
// ciphertext. A result here therefore does not show that the content decrypts; try_decrypt_content
// finds that out.
mintrel_crypto::SymmetricKey Document::content_key_for(const quorrim::EncryptedContent& content) {
    const auto key = pcs_key_for(cgka_, content);
    return quorrim::derive_application_secret(key, content.nonce, content.content_ref, content.pred_refs,
                                              content.pcs_update_op_hash)
        .key;
}

std::vector<std::uint8_t> Document::try_decrypt_content(const quorrim::EncryptedContent& content) {
    const auto key = pcs_key_for(cgka_, content);
    try {
        return quorrim::decrypt_content(key, content);
    } catch (const mintrel_crypto::AeadError& e) {
        throw DecryptContentError::decrypt_failed(e);
    }
}

// Reverses the predecessor links: if Y names X as predecessor, Y is listed under X. Only the
// address of the operation is kept, so the operations must stay alive and in place for as long as
// the batch is used.
void CgkaBatch::add(const quorrim::SignedOperation& op) {
    for (const auto& pred : op.payload().predecessors()) followers_[pred].push_back(&op);
}

// An unknown digest gives a shared empty list, so the returned reference is valid in either case.
const std::vector<const quorrim::SignedOperation*>& CgkaBatch::followers(const quorrim::OperationDigest& d) const {
    static const std::vector<const quorrim::SignedOperation*> none;
    auto it = followers_.find(d);
    return it == followers_.end() ? none : it->second;
}

// Checks each signature once and remembers the answer by digest, even though the method is const.
// The digest must be that of the operation passed with it.
bool CgkaBatch::genuine(const quorrim::SignedOperation& op, const quorrim::OperationDigest& digest) const {
    auto [it, fresh] = genuine_.try_emplace(digest, false);
    if (fresh) it->second = op.signature_is_valid();
    return it->second;
}

namespace {

// An empty result means not a member, which differs from a member with a low level.
std::optional<Access> level_in(const MemberAccess& members, const Identifier& who) {
    auto it = members.find(who);
    if (it == members.end()) return std::nullopt;
    return it->second.access;
}

// What an operation asks of its issuer: Edit, or (for an update of its own leaf) being a
// member at all.
bool holds(const MemberAccess& members, const Identifier& who, bool needs_edit) {
    // A member with Read passes when needs_edit is false and fails when it is true. Someone who is
    // not a member fails both.
    const auto level = level_in(members, who);
    return level && (!needs_edit || at_least(*level, Access::Edit));
}

// Whether a current holder of the access `op` needs signed an operation of `batch` that
// follows it. Only the holder's signature vouches: a member who lost access cannot vouch for
// itself, and one with less access cannot lend what it lacks.
bool followed_by_holder(const quorrim::SignedOperation& op, bool needs_edit, const MemberAccess& current,
                        const DocumentId& doc, const CgkaBatch& batch) {
    // Walks forward from the operation through its followers in the batch. If X is followed by Y
    // from the same former member, and Y by Z from a current editor, the walk passes through Y and
    // Z vouches for X.
    std::vector<quorrim::OperationDigest> frontier{op.digest()};
    std::unordered_set<quorrim::OperationDigest> seen{op.digest()};
    while (!frontier.empty()) {
        const auto d = frontier.back();
        frontier.pop_back();
        for (const auto* next : batch.followers(d)) {
            if (next->payload().doc_id() != doc) continue;
            const auto digest = next->digest();
            // Marking the digest as seen first means no operation is visited twice. One with a bad
            // signature neither vouches nor leads on to its own followers.
            if (!seen.insert(digest).second || !batch.genuine(*next, digest)) continue;
            if (holds(current, next->issuer(), needs_edit)) return true;
            frontier.push_back(digest);
        }
    }
    return false;
}

}  // namespace

// Returns when the operation is acceptable and throws otherwise. The signature comes first, since
// the rules after it rest on who the issuer is. The group's current members settle most of it, and
// the historic members and the batch are consulted only when they do not.
void Document::check_received_cgka_op(const quorrim::SignedOperation& op, const CgkaBatch* batch) const {
    op.try_verify();
    const CgkaOperation& p = op.payload();
    if (p.doc_id() != id()) throw CgkaOpNotAuthorized("it belongs to another document");
    const auto* add = std::get_if<CgkaAdd>(&p.op);
    const auto* remove = std::get_if<quorrim::CgkaRemove>(&p.op);
    // An update of the issuer's own leaf needs membership only. The document's leaf and the public
    // individual's belong to no single member, so updating them needs Edit, as adding and removing
    // do.
    const bool own_leaf = !add && !remove && p.member_id() == op.issuer();
    const bool shared_leaf = !add && !remove && (p.member_id() == id() || p.member_id() == public_id());
    const bool needs_edit = !own_leaf;

    // A current holder of the access needed: the usual case, decided on the members alone.
    const MemberAccess current = group_.transitive_members();
    // The document's own leaf may be added without membership, but only by an add with no
    // predecessors, which is the initial one. Operations that are not adds pass this test
    // trivially.
    const bool added_is_member = !add || (add->member_id == id() && add->predecessors.empty()) ||
                                 current.count(add->member_id) != 0;
    if ((own_leaf || shared_leaf || add || remove) && holds(current, op.issuer(), needs_edit) && added_is_member) return;

    // Otherwise the issuer must at least have held that access once: a device that learns the
    // history late must still accept what members did while they were members.
    const MemberAccess held = group_.historic_transitive_members();
    const bool editor = holds(held, op.issuer(), true);
    if (add) {
        if (!editor) throw CgkaOpNotAuthorized("adding needs Edit or Admin");
        if (!added_is_member && held.count(add->member_id) == 0) {
            throw CgkaOpNotAuthorized("the added member holds no delegation to the document");
        }
        // Reached by a current editor when the added member is no longer in the group but once
        // was. The issuer's access still stands, so no vouching is needed.
        if (holds(current, op.issuer(), true)) return;
    } else if (remove) {
        if (!editor) throw CgkaOpNotAuthorized("removing needs Edit or Admin");
        // Leaving gives up only what the leaver's device holds: its own leaf and, for the
        // document's maker, the document's leaf that was made there. That takes nothing from
        // anyone else, so it stands even after the leaver's access is gone.
        const bool maker = cgka_ && cgka_->init_add_op && cgka_->init_add_op->issuer() == op.issuer();
        if (remove->member_id == op.issuer() || (remove->member_id == id() && maker)) return;
    } else {
        const bool own = own_leaf && held.count(op.issuer()) != 0;
        // A former member may update its own leaf, and a former editor a shared leaf. An update of
        // another individual's leaf is refused here whatever the issuer's level.
        if (!own && !(shared_leaf && editor)) throw CgkaOpNotAuthorized("an update is for the issuer's own leaf");
    }
    // The access is gone: accepted only for an operation that came before the loss. Its own
    // predecessors cannot show that (its issuer picks them), and nothing held follows it yet;
    // what follows it in the same batch can, signed by someone who holds that access now.
    // Every member holding the same records decides alike, whatever order they came in.
    if (batch != nullptr && followed_by_holder(op, needs_edit, current, id(), *batch)) return;
    throw CgkaOpNotAuthorized(needs_edit
                                  ? "its issuer no longer holds Edit or Admin and no current editor built on it"
                                  : "its issuer is no longer a member and no current member built on it");
}

// Takes the add that brought this device in, together with the secret for the key it names, and
// makes the added member the owner of the key agreement. A key agreement holding the add's
// predecessors must already be present.
void Document::merge_cgka_invite_op(const SharedOperation& op, const ShareSecretKey& secret, const CgkaBatch* batch) {
    const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
    if (add == nullptr) throw CgkaError(K::UnexpectedInviteOperation);
    Cgka& current = require_cgka();
    for (const auto& pred : op->payload().predecessors()) {
        // Checked before anything is changed: an add that arrives ahead of its predecessors is
        // refused as out of order and can be tried again once they are merged.
        if (!current.ops_graph.contains(pred)) throw CgkaError(K::OutOfOrderOperation);
    }
    check_received_cgka_op(*op, batch);
    quorrim::SecretKeyMap secrets = current.owner_secret_keys;
    secrets.insert_or_assign(add->share_key, secret);
    std::optional<Cgka> slot = public_cgka_owner(current, add->member_id, std::move(secrets));
    // The merge works on a separate slot, and cgka_ is replaced only after it returns, so an error
    // thrown by the merge does not install a half-merged state.
    quorrim::merge_concurrent_operation(slot, id(), op);
    cgka_ = std::move(slot);
}

// Returns false for an operation that is already in the graph, before any access check. Repeated
// delivery is thus harmless even if the issuer has since lost access.
bool Document::merge_cgka_op(const SharedOperation& op, const CgkaBatch* batch) {
    if (!cgka_) {
        const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
        if (add == nullptr) throw CgkaError(K::UnexpectedInitialOperation);
        // An add that names predecessors cannot start a key agreement; the initial add has to be
        // merged first.
        if (!add->predecessors.empty()) throw CgkaError(K::OutOfOrderOperation);
        check_received_cgka_op(*op, batch);
        std::optional<Cgka> slot;
        quorrim::merge_concurrent_operation(slot, id(), op);
        // The initial add brings no secrets with it, so the public individual's well-known one is
        // put in here, as generate does for a new document.
        slot->owner_secret_keys.insert_or_assign(public_share_key(), public_share_secret());
        cgka_ = std::move(slot);
        return true;
    }
    if (cgka_->ops_graph.contains(op->digest())) return false;
    check_received_cgka_op(*op, batch);
    return quorrim::merge_concurrent_operation(cgka_, id(), op);
}

// Changes whose leaf the key agreement acts for, carrying over the secrets already held. It throws
// NotInitialized when there is no key agreement.
void Document::hand_cgka_to(const IndividualId& owner) {
    Cgka& current = require_cgka();
    cgka_ = public_cgka_owner(current, owner, current.owner_secret_keys);
}

}  // namespace norvex::mintrel
