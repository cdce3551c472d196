#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// Edges (from, to) over nodes 0..n-1 grouped by where they start, in the order given: the ends
// of node s's edges are ends[starts[s]] up to ends[starts[s + 1]]. Flat, for graphs of thousands
// of nodes that a node-based list per node would spend more on than on the edges.
struct EdgeLists {
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ends;
};
EdgeLists group_edges(std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> edges);

// The graph of a stratree's loose commits. Links are kept in insertion order on both sides.
class CommitDag {
public:
    static CommitDag from_commits(const std::vector<LooseCommit>& commits);
    // The same over commits held elsewhere (node i is commits[i]); nothing is copied but hashes.
    static CommitDag from_refs(std::span<const LooseCommit* const> commits);

    std::size_t node_count() const { return nodes_.size(); }
    const CommitHash& hash(std::size_t node) const { return nodes_[node].hash; }
    void add_edge(std::size_t parent, std::size_t child);
    std::vector<std::size_t> parents(std::size_t node) const;
    bool has_children(std::size_t node) const { return nodes_[node].first_child != kNone; }
    // Nodes without children, ordered by hash.
    std::vector<std::size_t> heads() const;
    bool contains(const CommitHash& h) const { return find(h) != kNone; }
    std::optional<std::size_t> node_of(const CommitHash& h) const;
    // The node the index holds for this node's hash (the later one when hashes repeat).
    std::size_t canonical(std::size_t node) const { return canon_[node]; }

    // What the walks from the heads recorded, per canonical node (so per commit hash).
    struct BoundaryRuns {
        // (commit, boundary): the commit was recorded under the boundary's run.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
        // Reached from a head before any boundary, and never closed into a run since.
        std::vector<char> uncovered;
    };
    BoundaryRuns boundary_runs() const;

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    struct Node {
        std::uint32_t first_parent = kNone;
        std::uint32_t first_child = kNone;
        std::uint32_t last_parent = kNone;  // tails, so appending never walks a list
        std::uint32_t last_child = kNone;
        CommitHash hash;
    };
    struct Edge {
        std::uint32_t next;
        std::uint32_t parent;
        std::uint32_t child;
    };
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> canon_;

    // Hash → node, open addressing over (hash tag, node) slots: one probe run per lookup and no
    // allocation per commit. Positions come from the per-process keyed hash.
    std::uint32_t find(const CommitHash& h) const;
    void index_insert(std::uint32_t node);  // a later node with the same hash replaces the entry
    struct IndexSlot {
        std::uint32_t tag;
        std::uint32_t node;
    };
    std::vector<IndexSlot> index_;
    std::size_t index_mask_ = 0;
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
