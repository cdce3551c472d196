/*
 * Works out what an agent can reach by asking each held group and document whether the agent is
 * among its transitive members. The reachable documents supply the key-agreement operations, and
 * the reachable groups and documents supply the heads from which membership records are followed
 * back through their proofs. Prekey operations are first collected per identifier over the shared
 * memberships, then put in order by order_prekey_ops.
 */
#include "mintrel/reachability.hpp"

#include <unordered_set>

namespace norvex::mintrel {

namespace {

// The access found is the one that holds through nesting: an Admin of a group that only reads a
// document gets Read on the document.
std::optional<Access> access_in(const Group& g, const Identifier& who) {
    const MemberAccess members = g.transitive_members();
    auto it = members.find(who);
    if (it == members.end()) return std::nullopt;
    return it->second.access;
}

}  // namespace

ReachableDocs docs_reachable_by_agent(const Principals& p, const Agent& agent) {
    ReachableDocs out;
    for (const auto& [id, doc] : p.docs) {
        // The result is an ordered map, so callers see documents by identifier although p.docs has
        // no fixed order; cgka_ops_reachable_by_agent relies on this.
        if (auto a = access_in(doc->group(), agent.id())) out.insert_or_assign(id, ReachableDoc{doc, *a});
    }
    return out;
}

ReachableDocs reachable_docs(const Principals& p) { return docs_reachable_by_agent(p, p.active_agent()); }

MemberedMap membered_reachable_by_agent(const Principals& p, const Agent& agent) {
    MemberedMap out;
    for (const auto& [id, g] : p.groups) {
        if (auto a = access_in(*g, agent.id())) {
            out.insert_or_assign(MemberedId{Membered::Kind::Group, id}, ReachableMembered{Membered::group(id, g), *a});
        }
    }
    for (const auto& [id, d] : p.docs) {
        if (auto a = access_in(d->group(), agent.id())) {
            out.insert_or_assign(MemberedId{Membered::Kind::Document, id},
                                 ReachableMembered{Membered::document(id, d), *a});
        }
    }
    return out;
}

std::vector<quorrim::SharedOperation> cgka_ops_reachable_by_agent(const Principals& p, const Agent& agent) {
    std::vector<quorrim::SharedOperation> out;
    for (const auto& [id, reach] : docs_reachable_by_agent(p, agent)) {
        const auto& cgka = reach.doc->cgka();
        // A document learnt only from a delegation has no key agreement yet; it is reachable but
        // adds no operations.
        if (!cgka) continue;
        std::vector<quorrim::Epoch> epochs;
        try {
            epochs = cgka->ops_graph.topsort_epochs(cgka->ops_graph.heads());
        } catch (const CgkaError&) {
            // A graph that cannot be ordered contributes nothing.
            continue;
        }
        for (const auto& epoch : epochs) out.insert(out.end(), epoch.begin(), epoch.end());
    }
    return out;
}

std::vector<KeyOp> order_prekey_ops(const PrekeyOps& ops) {
    // The stack and the index point into ops and copies are made only for the output, so ops must
    // stay unchanged during the walk.
    std::vector<const KeyOp*> stack;
    std::map<ShareKey, std::vector<const KeyOp*>> rotations_from;
    for (const auto& [d, op] : ops) {
        if (op.is_add()) {
            stack.push_back(&op);
        } else {
            // Indexed by the key being replaced, and as a list because one key may have been
            // rotated more than once.
            rotations_from[op.as_rotate()->payload().old_key].push_back(&op);
        }
    }
    std::vector<KeyOp> out;
    std::set<const KeyOp*> listed;
    while (!stack.empty()) {
        const KeyOp* op = stack.back();
        stack.pop_back();
        // Rotations may lead back to a key brought in before (K to L, L to K): each operation
        // is listed once, so the walk ends.
        if (!listed.insert(op).second) continue;
        // Rotations are found through the key just introduced. With add A, A to B and B to C, the
        // add leads to the first rotation and that to the second, whatever their order in ops. A
        // rotation of a key that nothing introduced is never reached and is left out.
        if (auto it = rotations_from.find(op->introduced_key()); it != rotations_from.end()) {
            for (const KeyOp* r : it->second) {
                if (listed.count(r) == 0) stack.push_back(r);
            }
        }
        out.push_back(*op);
    }
    return out;
}

std::unordered_map<Identifier, std::vector<KeyOp>> reachable_prekey_ops_for_agent(const Principals& p,
                                                                                  const Agent& agent) {
    std::unordered_map<Identifier, PrekeyOps> collected;
    // The active agent and the asking agent are included before any membership is looked at, so an
    // agent that belongs to nothing still gets these two entries.
    merge_prekey_ops(collected, p.active->id(), p.active->individual()->prekey_ops());
    merge_prekey_ops(collected, agent.id(), key_ops(agent));
    auto take_membered = [&](const Membered& m) {
        const MemberAccess members = m.transitive_members();
        if (members.count(agent.id()) == 0) return;
        merge_prekey_ops(collected, m.id(), key_ops(m.agent()));
        for (const auto& [id, entry] : members) {
            // An individual met through an earlier group or document is already collected, so its
            // operations are not merged again.
            if (collected.count(id) != 0) continue;
            merge_prekey_ops(collected, id, key_ops(entry.agent));
        }
        // Members since revoked too: their delegations and revocations are part of the history
        // the agent receives, and a delegation is only taken in once its delegate is known. A
        // member admitted after a revocation would otherwise never place its own delegation.
        for (const auto& [id, entry] : m.members_group().historic_transitive_members()) {
            if (collected.count(id) != 0) continue;
            merge_prekey_ops(collected, id, key_ops(entry.agent));
        }
    };
    for (const auto& [id, g] : p.groups) take_membered(Membered::group(id, g));
    for (const auto& [id, d] : p.docs) take_membered(Membered::document(id, d));
    std::unordered_map<Identifier, std::vector<KeyOp>> out;
    // Ordering waits until collection is complete, since a rotation can be placed only when the
    // operation that introduced its old key is there too.
    for (const auto& [id, ops] : collected) out.emplace(id, order_prekey_ops(ops));
    return out;
}

std::unordered_map<Bytes32, MembershipOperation, Bytes32Hash> membership_ops_for_agent(const Principals& p,
                                                                                       const Agent& agent) {
    std::unordered_map<Bytes32, MembershipOperation, Bytes32Hash> out;
    std::unordered_set<Bytes32, Bytes32Hash> visited;
    std::vector<MembershipOperation> stack;
    for (const auto& [key, reach] : membered_reachable_by_agent(p, agent)) {
        const Group& g = reach.membered.members_group();
        for (const auto& [d, del] : g.state().delegation_heads()) stack.emplace_back(del);
        for (const auto& [d, rev] : g.state().revocation_heads().by_digest()) stack.emplace_back(rev);
    }
    // An agent that was removed may no longer reach the group or document concerned, so
    // revocations naming it are added directly and not only through the heads.
    for (const auto& rev : p.stores.revocations->by_revoked(agent.agent_id())) stack.emplace_back(rev);
    while (!stack.empty()) {
        MembershipOperation op = std::move(stack.back());
        stack.pop_back();
        const Bytes32 digest = op.digest();
        // A record can be both a head and the proof of another; the digest check lists it once and
        // ends the walk.
        if (!visited.insert(digest).second) continue;
        out.insert_or_assign(digest, op);
        if (!op.is_delegation()) {
            const Revocation& r = op.revocation()->payload();
            if (r.proof) stack.emplace_back(r.proof);
            // The revoked delegation goes along with its revocation, and its own proofs are then
            // followed like those of any other delegation.
            stack.emplace_back(r.revoke);
            continue;
        }
        const Delegation& d = op.delegation()->payload();
        // A root delegation has no proof, which is where a chain ends.
        if (d.proof) stack.emplace_back(d.proof);
        for (const auto& r : d.after_revocations) stack.emplace_back(r);
        // A delegation to a group brings that group's history; one to a document does not.
        if (d.delegate.kind() == Agent::Kind::Group) {
            if (auto g = d.delegate.as_group()) {
                for (const auto& [hd, head] : g->state().delegation_heads()) {
                    // This only spares the stack some entries; the check after popping is what
                    // prevents duplicates. For a document granted to H with Ivy as H's member, the
                    // walk yields three records: the grant to H, its proof and Ivy's delegation in
                    // H.
                    if (visited.count(hd.raw) == 0) stack.emplace_back(head);
                }
            }
        }
    }
    return out;
}

}  // namespace norvex::mintrel
