#pragma once

// What an agent can reach: the groups and documents it is a member of (directly or through
// nested groups), the records that explain those memberships, the prekey operations of the
// individuals involved and the key-agreement operations of the reachable documents. Every
// query reads and changes nothing.

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mintrel/active.hpp"
#include "mintrel/document.hpp"
#include "mintrel/membered.hpp"

namespace norvex::mintrel {

// The principals one engine holds. The engine owns it and serialises every access.
struct Principals {
    std::shared_ptr<Active> active;
    std::unordered_map<IndividualId, std::shared_ptr<Individual>> individuals;
    std::unordered_map<GroupId, std::shared_ptr<Group>> groups;
    std::unordered_map<DocumentId, std::shared_ptr<Document>> docs;
    Stores stores;

    Agent active_agent() const { return Agent::active(active->id(), active); }
};

struct ReachableDoc {
    std::shared_ptr<Document> doc;
    Access access;
};
using ReachableDocs = std::map<DocumentId, ReachableDoc>;

struct MemberedId {
    Membered::Kind kind;
    Identifier id;
    friend bool operator==(const MemberedId&, const MemberedId&) = default;
};
struct MemberedIdHash {
    std::size_t operator()(const MemberedId& m) const noexcept {
        return mintrel_crypto::hash_32_bytes(m.id.bytes) ^ static_cast<std::size_t>(m.kind);
    }
};
struct ReachableMembered {
    Membered membered;
    Access access;
};
using MemberedMap = std::unordered_map<MemberedId, ReachableMembered, MemberedIdHash>;

// The documents the active agent can reach.
ReachableDocs reachable_docs(const Principals& p);
ReachableDocs docs_reachable_by_agent(const Principals& p, const Agent& agent);
MemberedMap membered_reachable_by_agent(const Principals& p, const Agent& agent);
// Every key-agreement operation of every reachable document: documents in identifier order,
// each one's operations in causal order.
std::vector<quorrim::SharedOperation> cgka_ops_reachable_by_agent(const Principals& p, const Agent& agent);
// Per individual, its prekey operations, each listed before the rotations that replace the
// key it brought in, and each once (also when rotations lead back to an earlier key).
std::unordered_map<Identifier, std::vector<KeyOp>> reachable_prekey_ops_for_agent(const Principals& p, const Agent& agent);
// The delegations and revocations the agent should hold, by the digest of each record.
std::unordered_map<Bytes32, MembershipOperation, Bytes32Hash> membership_ops_for_agent(const Principals& p,
                                                                                       const Agent& agent);

// An individual's operations in the order a receiver can apply them.
std::vector<KeyOp> order_prekey_ops(const PrekeyOps& ops);

}  // namespace norvex::mintrel
