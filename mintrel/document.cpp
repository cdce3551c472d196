#include "mintrel/document.hpp"

#include "mintrel/membered.hpp"

namespace norvex::mintrel {

using quorrim::Cgka;
using quorrim::CgkaAdd;
using quorrim::CgkaOperation;
using quorrim::SharedOperation;
using K = CgkaError::Kind;

Document Document::from_group(Group group, const std::vector<ContentRef>& content_heads) {
    group.rebuild();
    return Document(std::move(group), std::set<ContentRef>(content_heads.begin(), content_heads.end()));
}

Document Document::restore(Group group, std::set<ContentRef> content_heads, std::set<ContentRef> content_state,
                           std::optional<Cgka> cgka) {
    Document d(std::move(group), std::move(content_heads));
    d.content_state_ = std::move(content_state);
    d.cgka_ = std::move(cgka);
    return d;
}

Document Document::generate(const std::vector<Agent>& parents, const std::vector<ContentRef>& initial_content_heads,
                            Stores stores, const Signer& signer) {
    const Signer doc_key = Signer::generate();
    const DocumentId doc_id{doc_key.public_key()};
    AfterContent after_content;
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
        for (const auto& [ind, key] : pick_individual_prekeys(entry.agent, doc_id)) prekeys.insert_or_assign(ind, key);
    }
    prekeys.erase(doc_id);

    try {
        const auto init = mintrel_crypto::sign_record(signer, CgkaOperation{CgkaAdd{doc_id, doc_share_key, 0, {}, {}, doc_id}});
        Cgka base = Cgka::new_from_init_add(doc_id, doc_id, doc_share_key, init);
        base.owner_secret_keys.insert_or_assign(public_share_key(), public_share_secret());
        quorrim::SecretKeyMap own;
        own.insert_or_assign(doc_share_key, doc_secret);
        Cgka cgka = public_cgka_owner(base, doc_id, std::move(own));
        for (const auto& [ind, key] : prekeys) cgka.add(ind, key, signer);
        cgka.update(doc_share_key, doc_secret, signer);
        Document d(std::move(group), std::set<ContentRef>(initial_content_heads.begin(), initial_content_heads.end()));
        d.cgka_ = std::move(cgka);
        return d;
    } catch (const CgkaError& e) {
        throw GenerateGroupError(e);
    }
}

Cgka& Document::require_cgka() {
    if (!cgka_) throw CgkaError(K::NotInitialized);
    return *cgka_;
}

AddMemberResult Document::add_member(const Agent& member, Access can, const Signer& signer,
                                     const std::vector<std::shared_ptr<Document>>& relevant_docs) {
    AfterContent after_content;
    for (const auto& doc : relevant_docs) {
        if (doc.get() == this) continue;
        after_content.insert_or_assign(doc->id(),
                                       std::vector<ContentRef>(doc->content_heads().begin(), doc->content_heads().end()));
    }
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
        if (auto op = require_cgka().add(ind, key, signer)) ops.push_back(std::move(*op));
    }
    return ops;
}

RevokeMemberResult Document::revoke_member(const Identifier& member, bool reissue_dependents, const Signer& signer,
                                           const AfterContent& relevant_docs) {
    std::set<IndividualId> candidates;
    if (auto it = group_.members().find(member); it != group_.members().end()) {
        for (const auto& d : it->second) {
            const auto behind = individuals_behind(d->payload().delegate);
            candidates.insert(behind.begin(), behind.end());
        }
    }
    RevokeMemberResult result = group_.revoke_member(member, reissue_dependents, signer, relevant_docs);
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
    if (auto op = cgka.remove(ind, signer)) ops.push_back(std::move(*op));
    // The document's leaf goes with its maker, unless nobody else would be left.
    const bool maker = cgka.init_add_op && cgka.init_add_op->issuer() == ind;
    if (maker && cgka.tree.is_member(id()) && cgka.tree.member_count() > 1) {
        if (auto op = cgka.remove(id(), signer)) ops.push_back(std::move(*op));
    }
    return ops;
}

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

std::vector<std::uint8_t> Document::try_decrypt_content(const quorrim::EncryptedContent& content) {
    if (!cgka_) throw DecryptContentError::no_key();
    std::optional<quorrim::PcsKey> key;
    try {
        key.emplace(cgka_->decryption_key_for(content));
    } catch (const std::exception&) {
        // Why no key was found is not told.
        throw DecryptContentError::no_key();
    }
    if (cgka_->pcs_keys.count(content.pcs_key_hash) == 0) cgka_->insert_pcs_key(*key, content.pcs_update_op_hash);
    try {
        return quorrim::decrypt_content(*key, content);
    } catch (const mintrel_crypto::AeadError& e) {
        throw DecryptContentError::decrypt_failed(e);
    }
}

void Document::check_received_cgka_op(const quorrim::SignedOperation& op) const {
    op.try_verify();
    const CgkaOperation& p = op.payload();
    if (p.doc_id() != id()) throw CgkaOpNotAuthorized("it belongs to another document");
    // Who has held access to the document: an operation made while its issuer was a member
    // stays valid after the issuer leaves, or every later device would fail to replay the
    // history that follows it.
    const MemberAccess held = group_.historic_transitive_members();
    auto level = [&](const Identifier& who) -> std::optional<Access> {
        auto it = held.find(who);
        if (it == held.end()) return std::nullopt;
        return it->second.access;
    };
    const auto issuer = level(op.issuer());
    const bool editor = issuer && at_least(*issuer, Access::Edit);
    if (const auto* a = std::get_if<CgkaAdd>(&p.op)) {
        if (!editor) throw CgkaOpNotAuthorized("adding needs Edit or Admin");
        const bool initial = a->member_id == id() && a->predecessors.empty();
        if (!initial && !level(a->member_id)) throw CgkaOpNotAuthorized("the added member holds no delegation to the document");
    } else if (p.is_remove()) {
        if (!editor) throw CgkaOpNotAuthorized("removing needs Edit or Admin");
    } else {
        const Identifier& leaf = p.member_id();
        const bool own = leaf == op.issuer() && issuer.has_value();
        const bool shared_leaf = (leaf == id() || leaf == public_id()) && editor;
        if (!own && !shared_leaf) throw CgkaOpNotAuthorized("an update is for the issuer's own leaf");
    }
}

void Document::merge_cgka_invite_op(const SharedOperation& op, const ShareSecretKey& secret) {
    const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
    if (add == nullptr) throw CgkaError(K::UnexpectedInviteOperation);
    Cgka& current = require_cgka();
    for (const auto& pred : op->payload().predecessors()) {
        if (!current.ops_graph.contains(pred)) throw CgkaError(K::OutOfOrderOperation);
    }
    check_received_cgka_op(*op);
    quorrim::SecretKeyMap secrets = current.owner_secret_keys;
    secrets.insert_or_assign(add->share_key, secret);
    std::optional<Cgka> slot = public_cgka_owner(current, add->member_id, std::move(secrets));
    quorrim::merge_concurrent_operation(slot, id(), op);
    cgka_ = std::move(slot);
}

bool Document::merge_cgka_op(const SharedOperation& op) {
    if (!cgka_) {
        const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
        if (add == nullptr) throw CgkaError(K::UnexpectedInitialOperation);
        if (!add->predecessors.empty()) throw CgkaError(K::OutOfOrderOperation);
        check_received_cgka_op(*op);
        std::optional<Cgka> slot;
        quorrim::merge_concurrent_operation(slot, id(), op);
        slot->owner_secret_keys.insert_or_assign(public_share_key(), public_share_secret());
        cgka_ = std::move(slot);
        return true;
    }
    if (cgka_->ops_graph.contains(op->digest())) return false;
    check_received_cgka_op(*op);
    return quorrim::merge_concurrent_operation(cgka_, id(), op);
}

void Document::hand_cgka_to(const IndividualId& owner) {
    Cgka& current = require_cgka();
    cgka_ = public_cgka_owner(current, owner, current.owner_secret_keys);
}

}  // namespace norvex::mintrel
