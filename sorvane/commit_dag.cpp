#include "sorvane/commit_dag.hpp"

#include <algorithm>

namespace norvex::sorvane {

CommitDag CommitDag::from_commits(const std::vector<LooseCommit>& commits) {
    CommitDag g;
    g.nodes_.reserve(commits.size());
    for (const auto& c : commits) g.nodes_.push_back(Node{{}, {}, {}, {}, c.hash});
    g.index_.reserve(commits.size());
    for (std::size_t i = 0; i < g.nodes_.size(); ++i) g.index_[g.nodes_[i].hash] = i;
    for (const auto& c : commits) {
        std::size_t child = g.index_.at(c.hash);
        for (const auto& p : c.parents) {
            auto it = g.index_.find(p);
            if (it != g.index_.end()) g.add_edge(it->second, child);
        }
    }
    return g;
}

void CommitDag::add_edge(std::size_t parent, std::size_t child) {
    std::size_t n = edges_.size();
    edges_.push_back(Edge{{}, parent, child});
    Node& c = nodes_[child];
    if (c.last_parent) edges_[*c.last_parent].next = n;
    else c.first_parent = n;
    c.last_parent = n;

    edges_.push_back(Edge{{}, parent, child});
    Node& p = nodes_[parent];
    if (p.last_child) edges_[*p.last_child].next = n + 1;
    else p.first_child = n + 1;
    p.last_child = n + 1;
}

std::vector<std::size_t> CommitDag::parents(std::size_t node) const {
    std::vector<std::size_t> out;
    for (auto e = nodes_[node].first_parent; e; e = edges_[*e].next) out.push_back(edges_[*e].parent);
    return out;
}

std::vector<std::size_t> CommitDag::heads() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i].first_child) out.push_back(i);
    }
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return nodes_[a].hash < nodes_[b].hash; });
    return out;
}

std::optional<std::size_t> CommitDag::node_of(const CommitHash& h) const {
    auto it = index_.find(h);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

CommitDag::BoundaryRuns CommitDag::boundary_runs() const {
    BoundaryRuns out;
    struct Run {
        CommitHash boundary;
        std::vector<CommitHash> commits;
    };
    std::vector<char> visited(nodes_.size(), 0);
    std::vector<std::size_t> touched;  // reset only what the previous head's walk marked
    for (std::size_t head : heads()) {
        for (std::size_t t : touched) visited[t] = 0;
        touched.clear();
        std::vector<std::size_t> stack{head};
        std::optional<Run> run;
        auto close = [&](Run& r) {
            for (const auto& c : r.commits) {
                out.uncovered.erase(c);
                out.covered[c].push_back(r.boundary);
            }
        };
        while (!stack.empty()) {
            std::size_t n = stack.back();
            stack.pop_back();
            if (visited[n]) continue;
            visited[n] = 1;
            touched.push_back(n);
            auto ps = parents(n);
            std::stable_sort(ps.begin(), ps.end(), [&](std::size_t a, std::size_t b) {
                return nodes_[a].hash < nodes_[b].hash;
            });
            stack.insert(stack.end(), ps.begin(), ps.end());
            const CommitHash& h = nodes_[n].hash;
            if (is_boundary(h)) {
                if (run) close(*run);
                run = Run{h, {h}};
            } else if (run) {
                run->commits.push_back(h);
            } else if (out.covered.count(h) == 0) {
                out.uncovered.insert(h);
            }
        }
        if (run) {
            // The last run of a walk has no closing boundary: record it, leave `uncovered`.
            for (const auto& c : run->commits) out.covered[c].push_back(run->boundary);
        }
    }
    return out;
}

Stratree Stratree::minimal() const {
    std::vector<const Stratum*> sorted;
    sorted.reserve(strata.size());
    for (const auto& s : strata) sorted.push_back(&s);
    std::unordered_map<const Stratum*, std::uint32_t> level_of;
    for (const auto* s : sorted) level_of[s] = s->min_level();
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Stratum* a, const Stratum* b) {
        return level_of[a] > level_of[b];
    });
    std::vector<const Stratum*> kept;
    for (const auto* s : sorted) {
        bool drop = false;
        for (const auto* k : kept) {
            if ((k->start == s->start && k->end == s->end && k->blob == s->blob) ||
                k->covers_stratum(*s)) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(s);
    }

    CommitDag dag = CommitDag::from_commits(loose_commits);
    auto runs = dag.boundary_runs();
    std::unordered_map<CommitHash, bool, IdHash> boundary_open;  // memo: covered by no kept stratum
    auto uncovered_boundary = [&](const CommitHash& b) {
        auto it = boundary_open.find(b);
        if (it != boundary_open.end()) return it->second;
        bool open = std::none_of(kept.begin(), kept.end(),
                                 [&](const Stratum* k) { return k->covers_commit(b); });
        boundary_open.emplace(b, open);
        return open;
    };
    std::unordered_set<CommitHash, IdHash> selected = runs.uncovered;
    for (const auto& [c, bs] : runs.covered) {
        if (std::any_of(bs.begin(), bs.end(), uncovered_boundary)) selected.insert(c);
    }

    Stratree out;
    out.strata.reserve(kept.size());
    for (const auto* k : kept) out.strata.push_back(*k);
    for (const auto& c : loose_commits) {
        if (selected.count(c.hash) != 0) out.loose_commits.push_back(c);
    }
    return out;
}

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
        if (auto node = dag_.node_of(h)) {
            std::vector<CommitHash> ps;
            for (std::size_t p : dag_.parents(*node)) ps.push_back(dag_.hash(p));
            std::stable_sort(ps.begin(), ps.end());
            stack_.insert(stack_.end(), ps.begin(), ps.end());
        } else if (auto it = stratum_by_end_.find(h); it != stratum_by_end_.end()) {
            const Stratum& s = strata_[it->second];
            stack_.insert(stack_.end(), s.checkpoints.begin(), s.checkpoints.end());
            if (s.start) stack_.push_back(*s.start);
        }
        return h;
    }
}

}  // namespace norvex::sorvane
