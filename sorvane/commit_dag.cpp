/*
 * Builds a graph of loose commits and uses it to work out which strata and commits a tree can do
 * without, and to walk back through its history. from_refs turns commits into nodes, a hash index
 * and linked edges; boundary_runs then walks from the heads and groups commits under the boundary
 * commits it meets. minimal_selection combines those runs with the strata it keeps, and
 * Stratree::reduced copies out what was selected. Where a hash repeats, results are kept on one
 * canonical node and read through it.
 */
#include "sorvane/commit_dag.hpp"

#include <algorithm>

namespace norvex::sorvane {

// A counting sort that keeps the given order within a node; each start must be below n. With n = 3
// and edges (0,1), (2,0), (0,2), the counts 0,2,0,1 add up to starts 0,2,2,3, and ends becomes
// 1,2,0.
EdgeLists group_edges(std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> edges) {
    EdgeLists out;
    out.starts.assign(n + 1, 0);
    for (const auto& e : edges) ++out.starts[e.first + 1];
    for (std::size_t s = 0; s < n; ++s) out.starts[s + 1] += out.starts[s];
    out.ends.resize(edges.size());
    // Write positions are a copy, so starts stays intact while each node's cursor moves on. The
    // last start is left out because it only marks the end.
    std::vector<std::uint32_t> at(out.starts.begin(), out.starts.end() - 1);
    for (const auto& e : edges) out.ends[at[e.first]++] = e.second;
    return out;
}

// The pointers serve only during the call; the graph keeps hashes, so the commits may go away
// afterwards.
CommitDag CommitDag::from_commits(const std::vector<LooseCommit>& commits) {
    std::vector<const LooseCommit*> refs;
    refs.reserve(commits.size());
    for (const auto& c : commits) refs.push_back(&c);
    return from_refs(refs);
}

// Nodes and index are complete before the first edge is added, so a child may stand before its
// parent in the list. Parents that are not among the commits get no edge.
CommitDag CommitDag::from_refs(std::span<const LooseCommit* const> commits) {
    CommitDag g;
    g.nodes_.reserve(commits.size());
    for (const auto* c : commits) {
        Node n;
        n.hash = c->hash;
        g.nodes_.push_back(n);
    }
    // A power of two, so that the mask can wrap positions, and at least twice the number of
    // commits, so that a probe for an absent hash reaches an empty slot. Eight commits use 16
    // slots, nine use 32.
    std::size_t cap = 16;
    while (cap < 2 * commits.size()) cap <<= 1;
    g.index_.assign(cap, IndexSlot{0, kNone});
    g.index_mask_ = cap - 1;
    for (std::size_t i = 0; i < g.nodes_.size(); ++i) g.index_insert(static_cast<std::uint32_t>(i));
    g.canon_.resize(commits.size());
    // This waits for the whole index, because a later copy of a hash replaces the earlier one:
    // hashes A, B, A give 2, 1, 2.
    for (std::size_t i = 0; i < commits.size(); ++i) g.canon_[i] = g.find(commits[i]->hash);
    for (std::size_t i = 0; i < commits.size(); ++i) {
        // Links of all copies of a commit go to its canonical node, so the other copies have no
        // edges and count as heads.
        std::uint32_t child = g.canon_[i];
        for (const auto& p : commits[i]->parents) {
            std::uint32_t parent = g.find(p);
            if (parent != kNone) g.add_edge(parent, child);
        }
    }
    return g;
}

std::uint32_t CommitDag::find(const CommitHash& h) const {
    // A default-made graph has no slots to probe.
    if (index_.empty()) return kNone;
    std::uint64_t k = keyed_hash(h.view());
    // The low bits pick the slot and the high 32 bits are the tag, so the full hash is compared
    // only when the tag already agrees.
    auto tag = static_cast<std::uint32_t>(k >> 32);
    for (std::size_t pos = k & index_mask_;; pos = (pos + 1) & index_mask_) {
        const IndexSlot& s = index_[pos];
        if (s.node == kNone) return kNone;
        if (s.tag == tag && nodes_[s.node].hash == h) return s.node;
    }
}

void CommitDag::index_insert(std::uint32_t node) {
    const CommitHash& h = nodes_[node].hash;
    std::uint64_t k = keyed_hash(h.view());
    auto tag = static_cast<std::uint32_t>(k >> 32);
    for (std::size_t pos = k & index_mask_;; pos = (pos + 1) & index_mask_) {
        IndexSlot& s = index_[pos];
        // Stops at the first empty slot or at the same hash. Slots are not emptied again, so find
        // can take an empty one as proof of absence.
        if (s.node == kNone || (s.tag == tag && nodes_[s.node].hash == h)) {
            s = IndexSlot{tag, node};
            return;
        }
    }
}

// Each link takes two records, because a record has one next field and sits in one list: record n
// is in the child's list of parents, n + 1 in the parent's list of children. The first link uses
// records 0 and 1, the second 2 and 3.
void CommitDag::add_edge(std::size_t parent, std::size_t child) {
    auto n = static_cast<std::uint32_t>(edges_.size());
    auto p32 = static_cast<std::uint32_t>(parent), c32 = static_cast<std::uint32_t>(child);
    edges_.push_back(Edge{kNone, p32, c32});
    Node& c = nodes_[child];
    if (c.last_parent != kNone) edges_[c.last_parent].next = n;
    else c.first_parent = n;
    c.last_parent = n;

    edges_.push_back(Edge{kNone, p32, c32});
    Node& p = nodes_[parent];
    if (p.last_child != kNone) edges_[p.last_child].next = n + 1;
    else p.first_child = n + 1;
    p.last_child = n + 1;
}

std::vector<std::size_t> CommitDag::parents(std::size_t node) const {
    std::vector<std::size_t> out;
    for (auto e = nodes_[node].first_parent; e != kNone; e = edges_[e].next) out.push_back(edges_[e].parent);
    return out;
}

std::vector<std::size_t> CommitDag::heads() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].first_child == kNone) out.push_back(i);
    }
    // Sorting by hash makes the walk order independent of the order in which distinct commits were
    // listed.
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return nodes_[a].hash < nodes_[b].hash; });
    return out;
}

std::optional<std::size_t> CommitDag::node_of(const CommitHash& h) const {
    std::uint32_t n = find(h);
    if (n == kNone) return std::nullopt;
    return n;
}

// Walks depth-first from each head. A boundary commit opens a run, and the commits popped after it
// join until the next boundary closes it. For a chain a, B, c, D, e with boundaries B and D, a is
// uncovered, B and c are recorded under B, and D and e under D as the run left open. Runs follow
// pop order, so a run can go on into another branch. Visited marks last for one head, while
// recorded entries last for all.
CommitDag::BoundaryRuns CommitDag::boundary_runs() const {
    const std::size_t n = nodes_.size();
    BoundaryRuns out;
    out.uncovered.assign(n, 0);
    std::vector<char> has_entry(n, 0);  // the commit has a covered-map entry
    std::vector<char> boundary(n, 0);
    for (std::size_t i = 0; i < n; ++i) boundary[i] = is_boundary(nodes_[i].hash) ? 1 : 0;

    std::vector<char> visited(n, 0);
    std::vector<std::uint32_t> touched;  // reset only what the previous head's walk marked
    std::vector<std::uint32_t> stack;
    std::vector<std::uint32_t> run;  // commits of the open run; run[0] is its boundary
    // Needs a non-empty run. Closing one also clears the uncovered marks that an earlier head may
    // have left on its commits.
    auto record = [&](bool close) {
        const std::uint32_t b = run.front();
        for (std::uint32_t c : run) {
            if (close) out.uncovered[c] = 0;
            out.covered.emplace_back(c, b);
            has_entry[c] = 1;
        }
    };
    for (std::size_t head : heads()) {
        for (std::uint32_t t : touched) visited[t] = 0;
        touched.clear();
        stack.assign(1, static_cast<std::uint32_t>(head));
        run.clear();
        while (!stack.empty()) {
            std::uint32_t node = stack.back();
            stack.pop_back();
            // A commit reachable by several paths can be on the stack more than once.
            if (visited[node]) continue;
            visited[node] = 1;
            touched.push_back(node);
            // Parents in ascending hash order on top of the stack: the greatest is popped first.
            std::size_t from = stack.size();
            for (auto e = nodes_[node].first_parent; e != kNone; e = edges_[e].next) {
                stack.push_back(edges_[e].parent);
            }
            std::stable_sort(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].hash < nodes_[b].hash; });
            // Tables are per commit hash, so duplicates of a hash share the canonical node.
            std::uint32_t c = canon_[node];
            if (boundary[node]) {
                // The old run is recorded before the new one replaces it, so the boundary that
                // closes a run belongs only to the run it opens.
                if (!run.empty()) record(true);
                run.assign(1, c);
            } else if (!run.empty()) {
                run.push_back(c);
            } else if (!has_entry[c]) {
                // A commit already recorded under a run, by this or an earlier head, is not marked
                // uncovered again.
                out.uncovered[c] = 1;
            }
        }
        // The last run of a walk has no closing boundary: record it, leave `uncovered`.
        if (!run.empty()) record(false);
    }
    return out;
}

// Takes strata from the highest level down and drops one that repeats or is covered by a stratum
// already kept. Then it selects the loose commits that still have to stay. The result holds
// indices into strata and one flag per loose commit, in input order.
MinimalSelection minimal_selection(std::span<const Stratum* const> strata,
                                   std::span<const LooseCommit* const> loose_commits) {
    std::vector<std::size_t> sorted(strata.size());
    for (std::size_t i = 0; i < strata.size(); ++i) sorted[i] = i;
    // Levels are worked out once here, since the sort compares each of them many times.
    std::vector<std::uint32_t> levels(strata.size());
    for (std::size_t i = 0; i < strata.size(); ++i) levels[i] = strata[i]->min_level();
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return levels[a] > levels[b]; });
    MinimalSelection out;
    std::vector<const Stratum*> kept;
    for (std::size_t i : sorted) {
        const Stratum* s = strata[i];
        bool drop = false;
        for (const auto* k : kept) {
            // Of equal strata the first one listed survives, because the sort is stable.
            if ((k->start == s->start && k->end == s->end && k->blob == s->blob) || k->covers_stratum(*s)) {
                drop = true;
                break;
            }
        }
        if (!drop) {
            kept.push_back(s);
            out.strata.push_back(i);
        }
    }

    CommitDag dag = CommitDag::from_refs(loose_commits);
    auto runs = dag.boundary_runs();
    // A boundary keeps its run's commits loose when no kept stratum covers it; memo per node.
    std::vector<signed char> open(dag.node_count(), -1);
    // Holds -1 until a boundary is first asked about, hence signed char: plain char may be
    // unsigned.
    auto boundary_open = [&](std::uint32_t b) {
        if (open[b] < 0) {
            const CommitHash& h = dag.hash(b);
            open[b] = std::none_of(kept.begin(), kept.end(), [&](const Stratum* k) { return k->covers_commit(h); }) ? 1 : 0;
        }
        return open[b] == 1;
    };
    std::vector<char> selected = std::move(runs.uncovered);
    for (const auto& [c, b] : runs.covered) {
        // A commit may be listed under several boundaries, from different heads; one open boundary
        // is enough to keep it.
        if (!selected[c] && boundary_open(b)) selected[c] = 1;
    }
    out.loose.resize(loose_commits.size());
    // Read through the canonical node, so copies of a commit are kept or dropped together.
    for (std::size_t i = 0; i < loose_commits.size(); ++i) out.loose[i] = selected[dag.canonical(i)];
    return out;
}

// No reduced form means the tree is already minimal, and the result is a copy of it.
Stratree Stratree::minimal() const {
    auto r = reduced();
    return r ? std::move(*r) : *this;
}

std::optional<Stratree> Stratree::reduced() const {
    std::vector<const Stratum*> s;
    s.reserve(strata.size());
    for (const auto& x : strata) s.push_back(&x);
    std::vector<const LooseCommit*> c;
    c.reserve(loose_commits.size());
    for (const auto& x : loose_commits) c.push_back(&x);
    const auto keep = minimal_selection(s, c);
    const auto loose_kept = static_cast<std::size_t>(std::count(keep.loose.begin(), keep.loose.end(), 1));
    // The kept strata are listed highest level first: the tree is its own minimal form only when
    // every stratum stays where it stands, and every loose commit stays.
    bool strata_stand = keep.strata.size() == strata.size();
    // Two strata of levels 1 and 2 that are both kept come back as 1, 0, so a reordered tree is
    // still built although nothing is dropped.
    for (std::size_t i = 0; strata_stand && i < keep.strata.size(); ++i) strata_stand = keep.strata[i] == i;
    if (strata_stand && loose_kept == loose_commits.size()) return std::nullopt;
    Stratree out;
    out.strata.reserve(keep.strata.size());
    for (std::size_t i : keep.strata) out.strata.push_back(strata[i]);
    out.loose_commits.reserve(loose_kept);
    for (std::size_t i = 0; i < loose_commits.size(); ++i) {
        if (keep.loose[i]) out.loose_commits.push_back(loose_commits[i]);
    }
    return out;
}

// Both references must outlive the walk. The levels matter only while the map is built; afterwards
// an end leads straight to its stratum's index.
AncestryWalk::AncestryWalk(const CommitDag& dag, const std::vector<Stratum>& strata,
                           const CommitHash& start)
    : dag_(dag), strata_(strata), stack_{start} {
    // For each end, the stratum of the highest level, the first in the list among equals.
    std::unordered_map<CommitHash, std::uint32_t, IdHash> best_level;
    for (std::size_t i = 0; i < strata_.size(); ++i) {
        std::uint32_t lv = strata_[i].min_level();
        auto it = stratum_by_end_.find(strata_[i].end);
        if (it == stratum_by_end_.end()) {
            stratum_by_end_.emplace(strata_[i].end, i);
            best_level.emplace(strata_[i].end, lv);
        } else if (lv > best_level[strata_[i].end]) {
            it->second = i;
            best_level[strata_[i].end] = lv;
        }
    }
}

// A hash is expanded before it is returned, so the stack is ready for the next call. One found
// neither in the graph nor as a stratum's end is still returned, and the walk goes no further
// there.
std::optional<CommitHash> AncestryWalk::next() {
    if (finished_) return std::nullopt;
    for (;;) {
        if (stack_.empty()) {
            stack_ = {};
            visited_ = {};
            finished_ = true;
            return std::nullopt;
        }
        CommitHash h = stack_.back();
        stack_.pop_back();
        if (!visited_.insert(h).second) continue;
        // A loose commit takes precedence: if its hash is also the end of a stratum, only its
        // parents are followed.
        if (auto node = dag_.node_of(h)) {
            std::vector<CommitHash> ps;
            for (std::size_t p : dag_.parents(*node)) ps.push_back(dag_.hash(p));
            // Ascending order puts the greatest hash on top, the same choice boundary_runs makes.
            std::stable_sort(ps.begin(), ps.end());
            stack_.insert(stack_.end(), ps.begin(), ps.end());
        } else if (auto it = stratum_by_end_.find(h); it != stratum_by_end_.end()) {
            const Stratum& s = strata_[it->second];
            stack_.insert(stack_.end(), s.checkpoints.begin(), s.checkpoints.end());
            // Pushed last, so the start is followed before the checkpoints.
            if (s.start) stack_.push_back(*s.start);
        }
        return h;
    }
}

}  // namespace norvex::sorvane
