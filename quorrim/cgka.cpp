/*
 * Keeps one member's key-agreement state in step with the operation graph and derives keys from
 * it. Local changes go through add, remove and update, which change the tree, then sign and record
 * the operation. Received ones enter through merge_concurrent_operation, which applies them or
 * only records them for a later rebuild. rebuild_cgka, decryption_key_for and members_at share one
 * method: start from the initial Add, replay sorted epochs into a separate Cgka and read the
 * result.
 */
#include "quorrim/cgka.hpp"

#include <algorithm>
#include <set>

#include "base/crypto/blake3.hpp"
#include "mintrel_crypto/public_individual.hpp"
#include "quorrim/invariant.hpp"

namespace norvex::quorrim {
namespace {
using K = CgkaError::Kind;
}

// The second step of derive_application_secret uses this label too, but on the first step's
// output, so the content key and the nonce key have different inputs.
mintrel_crypto::SymmetricKey derive_nonce_key(const PcsKey& pcs_key) {
    auto k = base::crypto::Blake3::derive_key(mintrel_crypto::kPackageLabel)
                 .update(pcs_key.share_secret_key().bytes())
                 .finalize();
    mintrel_crypto::SymmetricKey out(k);
    base::crypto::secure_wipe(k.data(), k.size());
    return out;
}

// The graph starts with the Add, so a replay that meets it again finds it there and skips it. The
// owner has no secrets yet; callers that need to decrypt follow with with_new_owner.
Cgka Cgka::new_from_init_add(const DocumentId& doc_id, const MemberId& member, const ShareKey& key,
                             const SignedOperation& init_add) {
    if (!init_add.payload().is_add()) throw CgkaError(K::UnexpectedInitialOperation);
    Cgka c(doc_id);
    c.tree.push_leaf(member, NodeKey::single(key));
    c.init_add_op = std::make_shared<const SignedOperation>(init_add);
    c.ops_graph.add_op(c.init_add_op);
    c.owner_id = member;
    c.init_member_id = member;
    c.init_share_key = key;
    return c;
}

Cgka Cgka::with_new_owner(const MemberId& id, SecretKeyMap secret_keys) const {
    Cgka c = *this;
    c.owner_id = id;
    c.owner_secret_keys = std::move(secret_keys);
    return c;
}

void Cgka::apply_operation(const SharedOperation& op) {
    if (ops_graph.contains(op->digest())) return;
    const CgkaOperation& p = op->payload();
    if (const auto* a = std::get_if<CgkaAdd>(&p.op)) {
        // Two members may add the same id concurrently; a second leaf for it would survive
        // the id's removal and keep reading the tree, so the id keeps its one leaf.
        if (!tree.is_member(a->member_id)) tree.push_leaf(a->member_id, NodeKey::single(a->share_key));
    } else if (const auto* r = std::get_if<CgkaRemove>(&p.op)) {
        tree.remove_id(r->member_id);
    } else {
        tree.apply_path_change(std::get<CgkaUpdate>(p.op).path_change);
    }
    // Recorded last: if the tree change throws, the operation stays out of the graph and the check
    // at the top does not take it for applied.
    ops_graph.add_op(op, operation_predecessors(*op));
}

void Cgka::apply_epochs(const std::vector<Epoch>& epochs) {
    // Two members may remove the same id (or the last two members each other) concurrently.
    // The later Remove finds nothing to do; failing on it would make every future replay of
    // this graph fail, so it is recorded without effect.
    auto apply_in_replay = [this](const SharedOperation& op) {
        if (const auto* r = std::get_if<CgkaRemove>(&op->payload().op);
            r != nullptr && (!tree.is_member(r->member_id) || tree.member_count() == 1)) {
            if (!ops_graph.contains(op->digest())) ops_graph.add_op(op, operation_predecessors(*op));
            return;
        }
        apply_operation(op);
    };
    for (const Epoch& epoch : epochs) {
        // A single operation has nothing concurrent to be ordered against, and Updates add or
        // remove no member, so neither case needs the leaf work below.
        const bool simple = epoch.size() == 1 || std::all_of(epoch.begin(), epoch.end(), [](const auto& op) {
                                return op->payload().is_update();
                            });
        if (simple) {
            for (const auto& op : epoch) apply_in_replay(op);
            continue;
        }
        std::set<MemberId> added;
        std::set<std::pair<MemberId, std::uint32_t>> removed;
        for (const auto& op : epoch) {
            apply_in_replay(op);
            if (const auto* a = std::get_if<CgkaAdd>(&op->payload().op)) added.insert(a->member_id);
            if (const auto* r = std::get_if<CgkaRemove>(&op->payload().op)) {
                removed.emplace(r->member_id, r->leaf_index);
            }
        }
        // Checked for every entry before anything is blanked, because the index comes from the
        // operation itself and addresses leaves() directly below.
        for (const auto& [id, leaf] : removed) {
            if (leaf >= tree.leaves().size()) throw CgkaError(K::InvalidOperation);
        }
        // Blank again whatever a concurrent operation of this epoch wrote at or above a
        // removed leaf. A leaf that a live member occupies by now keeps its occupant (only
        // its path is blanked): dropping it would leave the member listed without a leaf.
        for (const auto& [id, leaf] : removed) {
            // An id that was also removed is no longer a target of the downward search, which
            // could otherwise run to leaf 0 looking for a leaf that is gone.
            added.erase(id);
            const auto& occupant = tree.leaves()[leaf];
            // Live means occupied, by a listed member, whose listed position is this very leaf.
            // The order matters: at() is reached only for an id that is a member.
            const bool live = occupant && tree.is_member(occupant->id) &&
                              tree.id_to_leaf_idx().at(occupant->id) == leaf;
            if (live) {
                tree.blank_path(parent_inner_index(false, leaf));
            } else {
                tree.blank_leaf_and_path(leaf);
            }
        }
        if (added.empty()) continue;
        // Lift every leaf from the top down to the lowest concurrently added one and push them
        // back in id order, so every member derives the same positions whatever order the
        // epoch's Adds were applied in.
        std::vector<LeafNode> kept;
        // Example: the next index is 5, D was added at leaf 3 and B at leaf 4. pos 4 lifts B, pos
        // 3 lifts D, then `added` is empty and leaf 2 stays untouched. Sorted by id, B goes back
        // in at leaf 3 and D at leaf 4. Leaves of older members met on the way down are lifted and
        // sorted too.
        for (std::uint32_t pos = tree.next_leaf_idx(); pos-- > 0 && !added.empty();) {
            if (const auto& leaf = tree.leaves()[pos]) {
                kept.push_back(*leaf);
                added.erase(leaf->id);
            }
            // The leaf was copied before this, since blanking clears it. Lowering the next index
            // lets the pushes below reuse these positions.
            tree.blank_leaf_and_path(pos);
            tree.set_next_leaf_idx(pos);
        }
        std::stable_sort(kept.begin(), kept.end(), [](const LeafNode& a, const LeafNode& b) { return a.id < b.id; });
        for (const auto& leaf : kept) tree.push_leaf(leaf.id, leaf.key);
    }
}

// The replay works on `fresh`, and this object is written only after it succeeds, so a failed
// replay leaves the state as it was. The graph is not taken over, as the replay brings in no new
// operation. The key maps are merged, not replaced, so keys of earlier epochs that the replay did
// not derive stay available for old content.
void Cgka::rebuild_cgka() {
    const auto epochs = ops_graph.topsort_epochs(ops_graph.heads());
    Cgka fresh = new_from_init_add(doc_id, init_member_id, init_share_key, *init_add_op)
                     .with_new_owner(owner_id, owner_secret_keys);
    fresh.apply_epochs(epochs);
    if (fresh.tree.has_root_key() && fresh.ops_graph.heads().size() == 1 && fresh.ops_graph.add_heads().size() <= 1) {
        const ShareSecretKey s = fresh.tree_secret();
        // With one head, all other operations precede it, so the front of the last epoch is that
        // head, and the key is recorded under it.
        fresh.insert_pcs_key(PcsKey(s), epochs.back().front()->digest());
    }
    tree = std::move(fresh.tree);
    for (auto& [k, v] : fresh.owner_secret_keys) owner_secret_keys.insert_or_assign(k, v);
    for (auto& [k, v] : fresh.pcs_keys) pcs_keys.insert_or_assign(k, v);
    for (auto& [k, v] : fresh.pcs_key_ops) pcs_key_ops.insert_or_assign(k, v);
    pending_rebuild = false;
}

// Both maps are written under the same digest because new_app_secret_for looks up the operation of
// a key recorded here; filling only pcs_keys would trip its invariant.
void Cgka::insert_pcs_key(const PcsKey& key, const OperationDigest& op) {
    const auto h = key.digest();
    pcs_key_ops.insert_or_assign(h, op);
    pcs_keys.insert_or_assign(h, std::make_shared<const PcsKey>(key));
}

ShareSecretKey Cgka::tree_secret() {
    try {
        return tree.decrypt_tree_secret(owner_id, owner_secret_keys);
    } catch (const CgkaError&) {
        const auto& pub = mintrel_crypto::public_individual_id();
        // The public individual's leaf is tried with the same secret map. When there is no such
        // leaf to try, the owner's own error is passed on.
        if (owner_id != pub && tree.is_member(pub)) return tree.decrypt_tree_secret(pub, owner_secret_keys);
        throw;
    }
}

bool Cgka::has_current_pcs_key() const {
    return tree.has_root_key() && ops_graph.heads().size() == 1 && ops_graph.add_heads().size() < 2;
}

void Cgka::rebuild_if_needed() {
    const auto n = ops_graph.heads().size();
    if (n > 1 || (n == 1 && pending_rebuild)) rebuild_cgka();
}

// Callers read the heads into the payload before this call, because adding the operation to the
// graph changes them.
SharedOperation Cgka::sign_and_add(CgkaOperation op, const Signer& signer) {
    auto shared = std::make_shared<const SignedOperation>(mintrel_crypto::sign_record(signer, std::move(op)));
    ops_graph.add_op(shared);
    return shared;
}

std::optional<SharedOperation> Cgka::add(const MemberId& id, const ShareKey& key, const Signer& signer) {
    if (tree.is_member(id)) return std::nullopt;
    rebuild_if_needed();
    const std::uint32_t leaf = tree.push_leaf(id, NodeKey::single(key));
    CgkaAdd a{id, key, leaf, CgkaOpGraph::heads_list(ops_graph.heads()),
              CgkaOpGraph::heads_list(ops_graph.add_heads()), doc_id};
    return sign_and_add(CgkaOperation{std::move(a)}, signer);
}

std::optional<SharedOperation> Cgka::remove(const MemberId& id, const Signer& signer) {
    if (!tree.is_member(id)) return std::nullopt;
    rebuild_if_needed();
    // Counted after the rebuild, since replayed operations can change how many members are left.
    if (tree.member_count() == 1) throw CgkaError(K::RemoveLastMember);
    auto [leaf, removed_keys] = tree.remove_id(id);
    CgkaRemove r{id, leaf, std::move(removed_keys), CgkaOpGraph::heads_list(ops_graph.heads()), doc_id};
    return sign_and_add(CgkaOperation{std::move(r)}, signer);
}

std::pair<PcsKey, SharedOperation> Cgka::update(const ShareKey& new_key, const ShareSecretKey& new_secret,
                                                const Signer& signer) {
    rebuild_if_needed();
    MemberId who = owner_id;
    ShareKey leaf_key = new_key;
    if (tree.is_member(owner_id)) {
        owner_secret_keys.insert_or_assign(new_key, new_secret);
    } else {
        who = mintrel_crypto::public_individual_id();
        const NodeKey current = tree.leaf_key_for_id(who);
        // The conflict test comes first: keys()[0] stands for the leaf's key only when it is the
        // sole one. Its secret must be held, because this path keeps the existing leaf key and
        // leaves `new_key` and `new_secret` unused.
        if (current.is_conflict() || owner_secret_keys.count(current.keys()[0]) == 0) {
            throw CgkaError(K::ShareKeyNotFound);
        }
        leaf_key = current.keys()[0];
    }
    auto [root, change] = tree.encrypt_path(who, leaf_key, owner_secret_keys);
    CgkaUpdate u{who, std::move(change), CgkaOpGraph::heads_list(ops_graph.heads()), doc_id};
    auto op = sign_and_add(CgkaOperation{std::move(u)}, signer);
    PcsKey pcs(std::move(root));
    insert_pcs_key(pcs, op->digest());
    return {std::move(pcs), std::move(op)};
}

std::pair<ApplicationSecret, std::optional<SharedOperation>> Cgka::new_app_secret_for(
    const ContentRef& content_ref, std::span<const std::uint8_t> content, const std::vector<ContentRef>& pred_refs,
    const Signer& signer) {
    std::optional<SharedOperation> produced;
    std::optional<PcsKey> pcs;
    if (has_current_pcs_key()) {
        pcs.emplace(tree_secret());
        // has_current_pcs_key has established that there is exactly one head, so begin() is valid
        // and names it. A key already known keeps the operation recorded with it.
        if (pcs_keys.count(pcs->digest()) == 0) insert_pcs_key(*pcs, *ops_graph.heads().begin());
    } else {
        const ShareSecretKey fresh = ShareSecretKey::generate();
        auto [key, op] = update(fresh.share_key(), fresh, signer);
        pcs.emplace(std::move(key));
        produced = std::move(op);
    }
    const auto pcs_key_hash = pcs->digest();
    // The nonce is derived from the PCS key, the content and the document id, not drawn at random.
    const auto nonce = mintrel_crypto::derive_siv(derive_nonce_key(*pcs), content, doc_id);
    const auto pred = PredRefsDigest::hash(pred_refs);
    auto op_hash = pcs_key_ops.find(pcs_key_hash);
    if (op_hash == pcs_key_ops.end()) detail::invariant_failed("PcsKey hash should be present because we derived it above");
    return {derive_application_secret(*pcs, nonce, content_ref, pred, op_hash->second), std::move(produced)};
}

// Tries the cheapest source first: recorded keys, then the current root, then a replay of just the
// named operation and its ancestors. The replay runs on a separate state given the owner's
// secrets, so the live tree stays as it is.
PcsKey Cgka::decryption_key_for(const EncryptedContent& content) {
    if (auto it = pcs_keys.find(content.pcs_key_hash); it != pcs_keys.end()) return *it->second;
    if (has_current_pcs_key()) {
        PcsKey current(tree_secret());
        if (current.digest() == content.pcs_key_hash) return current;
    }
    if (!ops_graph.contains(content.pcs_update_op_hash)) throw CgkaError(K::UnknownPcsKey);
    const auto epochs = ops_graph.topsort_epochs(DigestSet{content.pcs_update_op_hash});
    Cgka fresh = new_from_init_add(doc_id, init_member_id, init_share_key, *init_add_op)
                     .with_new_owner(owner_id, owner_secret_keys);
    fresh.apply_epochs(epochs);
    PcsKey key(fresh.tree_secret());
    insert_pcs_key(key, epochs.back().front()->digest());
    return key;
}

std::set<MemberId> Cgka::members_at(const DigestSet& heads) const {
    const auto epochs = ops_graph.topsort_epochs(heads);
    // Only membership is read from the result, so this replay needs none of the owner's secrets.
    Cgka fresh = new_from_init_add(doc_id, init_member_id, init_share_key, *init_add_op);
    fresh.apply_epochs(epochs);
    std::set<MemberId> out;
    for (const auto& [id, leaf] : fresh.tree.id_to_leaf_idx()) out.insert(id);
    return out;
}

bool merge_concurrent_operation(std::optional<Cgka>& slot, const DocumentId& doc_id, const SharedOperation& op) {
    const CgkaOperation& p = op->payload();
    if (!slot) {
        const auto* a = std::get_if<CgkaAdd>(&p.op);
        if (a == nullptr) throw CgkaError(K::UnexpectedInitialOperation);
        if (!a->predecessors.empty()) throw CgkaError(K::OutOfOrderOperation);
        slot = Cgka::new_from_init_add(doc_id, a->member_id, a->share_key, *op);
        return true;
    }
    Cgka& c = *slot;
    if (c.ops_graph.contains(op->digest())) return false;
    const DigestSet preds = operation_predecessors(*op);
    for (const auto& d : preds) {
        if (!c.ops_graph.contains(d)) throw CgkaError(K::OutOfOrderOperation);
    }
    const DigestSet& heads = c.ops_graph.heads();
    if (heads.empty()) {
        c.apply_operation(op);
        return true;
    }
    // Example: with heads A and B, an operation naming both as predecessors follows all; one
    // naming only A is concurrent with B.
    const bool follows_all =
        std::all_of(heads.begin(), heads.end(), [&](const OperationDigest& h) { return preds.count(h) != 0; });
    if (follows_all) {
        // An operation that follows several heads was made against their merged tree, so the
        // replay has to come before it is applied.
        if (heads.size() > 1 || c.pending_rebuild) c.rebuild_cgka();
        c.apply_operation(op);
    } else if (!c.pending_rebuild && p.is_update()) {
        c.apply_operation(op);
    } else {
        // A concurrent Add or Remove, or anything concurrent that arrives while a replay is
        // pending, goes into the graph only. Leaf positions depend on the ordering done in
        // apply_epochs, so the tree waits for the next rebuild.
        if (!p.is_update()) c.pending_rebuild = true;
        c.ops_graph.add_op(op, preds);
    }
    return true;
}

}  // namespace norvex::quorrim
