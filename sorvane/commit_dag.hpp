#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// The graph of a stratree's loose commits. Links are kept in insertion order on both sides.
class CommitDag {
public:
    static CommitDag from_commits(const std::vector<LooseCommit>& commits);

    std::size_t node_count() const { return nodes_.size(); }
    const CommitHash& hash(std::size_t node) const { return nodes_[node].hash; }
    void add_edge(std::size_t parent, std::size_t child);
    std::vector<std::size_t> parents(std::size_t node) const;
    bool has_children(std::size_t node) const { return nodes_[node].first_child.has_value(); }
    // Nodes without children, ordered by hash.
    std::vector<std::size_t> heads() const;
    bool contains(const CommitHash& h) const { return index_.count(h) != 0; }
    std::optional<std::size_t> node_of(const CommitHash& h) const;

    struct BoundaryRuns {
        // Commit → the boundaries under which a walk recorded it.
        std::unordered_map<CommitHash, std::vector<CommitHash>, IdHash> covered;
        // Commits reached from a head before any boundary.
        std::unordered_set<CommitHash, IdHash> uncovered;
    };
    BoundaryRuns boundary_runs() const;

private:
    struct Node {
        std::optional<std::size_t> first_parent;
        std::optional<std::size_t> first_child;
        std::optional<std::size_t> last_parent;  // tails, so appending never walks a list
        std::optional<std::size_t> last_child;
        CommitHash hash;
    };
    struct Edge {
        std::optional<std::size_t> next;
        std::size_t parent;
        std::size_t child;
    };
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::unordered_map<CommitHash, std::size_t, IdHash> index_;
};

// Depth-first from one hash back through loose-commit parents and through strata (end to
// checkpoints and start), each hash once. Borrows the graph and the strata.
class AncestryWalk {
public:
    AncestryWalk(const CommitDag& dag, const std::vector<Stratum>& strata, const CommitHash& start);
    std::optional<CommitHash> next();

private:
    const CommitDag& dag_;
    const std::vector<Stratum>& strata_;
    std::unordered_map<CommitHash, std::size_t, IdHash> stratum_by_end_;
    std::vector<CommitHash> stack_;
    std::unordered_set<CommitHash, IdHash> visited_;
    bool finished_ = false;
};

}  // namespace norvex::sorvane
