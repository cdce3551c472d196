#pragma once

// The stores of signed delegations and revocations that the groups of one engine share, and
// the causal order in which a group replays them.

#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mintrel/records.hpp"

namespace norvex::mintrel {

using DelegationMap = std::unordered_map<DelegationDigest, SharedDelegation>;
using RevocationMap = std::unordered_map<RevocationDigest, SharedRevocation>;

// Revocations by digest, and by the agent whose delegation they withdraw.
class RevocationIndex {
public:
    // Replaces an earlier entry under the same digest.
    RevocationDigest insert(const SharedRevocation& r);
    SharedRevocation remove(const RevocationDigest& d);

    const RevocationMap& by_digest() const noexcept { return by_digest_; }
    // The revocations withdrawing a delegation to `agent` (empty when none).
    const std::vector<SharedRevocation>& by_revoked(const AgentId& agent) const;
    SharedRevocation find(const RevocationDigest& d) const;
    bool contains(const RevocationDigest& d) const { return by_digest_.count(d) != 0; }
    std::size_t size() const noexcept { return by_digest_.size(); }
    bool empty() const noexcept { return by_digest_.empty(); }

private:
    RevocationMap by_digest_;
    std::unordered_map<AgentId, std::vector<SharedRevocation>, AgentIdHash> by_revoked_;
};

// Every delegation and every revocation the engine knows, shared by all of its groups and
// documents. The owner of the engine serialises access.
using DelegationStore = std::shared_ptr<DelegationMap>;
using RevocationStore = std::shared_ptr<RevocationIndex>;

struct Stores {
    DelegationStore delegations = std::make_shared<DelegationMap>();
    RevocationStore revocations = std::make_shared<RevocationIndex>();
};

class MembershipOperation {
public:
    explicit MembershipOperation(SharedDelegation d) : op_(std::move(d)) {}
    explicit MembershipOperation(SharedRevocation r) : op_(std::move(r)) {}

    bool is_delegation() const noexcept { return op_.index() == 0; }
    const SharedDelegation& delegation() const { return std::get<0>(op_); }
    const SharedRevocation& revocation() const { return std::get<1>(op_); }
    // The digest of the signed record held.
    Bytes32 digest() const { return is_delegation() ? delegation()->digest().raw : revocation()->digest().raw; }

private:
    std::variant<SharedDelegation, SharedRevocation> op_;
};

// Every operation reachable from the given ones, each before everything it depends on (the
// given heads first, the roots last). Ties are broken by digest, so the same operations give
// the same order on every device. A delegation whose proof was revoked is placed after that
// revocation in the replay, unless that would close a cycle (the revocation's own chain
// depends on the delegation), in which case that one edge is left out.
std::vector<MembershipOperation> reverse_topsort(const DelegationMap& delegation_heads,
                                                 const RevocationMap& revocation_heads);

}  // namespace norvex::mintrel
