#pragma once

// The causal graph of every signed key-agreement operation a document's state has seen, and
// its ordering into epochs: groups of mutually concurrent operations, each group causally
// after the ones before it. Every peer holding the same operations computes the same epochs,
// because ties are broken by digest.

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorrim/error.hpp"
#include "quorrim/operation.hpp"

namespace norvex::quorrim {

using DigestSet = std::unordered_set<OperationDigest>;
using Epoch = std::vector<SharedOperation>;

class CgkaOpGraph {
public:
    // Without `predecessors` the operation follows everything known (all heads, and for an
    // Add all add heads, are replaced by it); with them, only the named heads are replaced,
    // and heads it does not name stay as concurrent branches.
    void add_op(const SignedOperation& op, const std::optional<DigestSet>& predecessors = std::nullopt);
    void add_op(const SharedOperation& op, const std::optional<DigestSet>& predecessors = std::nullopt);

    bool contains(const OperationDigest& d) const { return ops_.count(d) != 0; }
    // Whether the stored operation is an Add; the operation must be stored.
    bool is_add(const OperationDigest& d) const;
    SharedOperation get(const OperationDigest& d) const;

    const DigestSet& heads() const noexcept { return heads_; }
    const DigestSet& add_heads() const noexcept { return add_heads_; }
    // The set's members in its iteration order (not sorted).
    static std::vector<OperationDigest> heads_list(const DigestSet& set);

    // Epochs of the operations reachable from `heads` (non-empty). Throws CgkaError
    // OperationNotFound when a reachable digest is missing; never changes the graph.
    std::vector<Epoch> topsort_epochs(const DigestSet& heads) const;

    const std::unordered_map<OperationDigest, SharedOperation>& ops() const noexcept { return ops_; }
    const std::unordered_map<OperationDigest, DigestSet>& predecessor_map() const noexcept {
        return predecessor_map_;
    }

    // For restoring an archived graph as it was stored.
    static CgkaOpGraph from_parts(std::unordered_map<OperationDigest, SharedOperation> ops,
                                  std::unordered_map<OperationDigest, DigestSet> predecessor_map,
                                  DigestSet heads, DigestSet add_heads);

private:
    std::unordered_map<OperationDigest, SharedOperation> ops_;
    std::unordered_map<OperationDigest, DigestSet> predecessor_map_;
    DigestSet heads_;
    DigestSet add_heads_;
};

// The operation's predecessors as a set, for every variant.
DigestSet operation_predecessors(const SignedOperation& op);

}  // namespace norvex::quorrim
