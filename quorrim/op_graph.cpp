/*
 * Records signed operations with their causal predecessors and sorts the ones reachable from given
 * heads into epochs. add_op() keeps four members in step: the operations, their predecessor sets,
 * the current heads and the current add heads. topsort_epochs() reads the first two, walks back
 * from the heads, then places operations in passes, predecessors first. An epoch ends where a
 * single placed operation is left open, since everything later must then follow it.
 */
#include "quorrim/op_graph.hpp"

#include <algorithm>
#include <deque>

namespace norvex::quorrim {

DigestSet operation_predecessors(const SignedOperation& op) {
    const auto& p = op.payload().predecessors();
    return DigestSet(p.begin(), p.end());
}

void CgkaOpGraph::add_op(const SignedOperation& op, const std::optional<DigestSet>& predecessors) {
    add_op(std::make_shared<const SignedOperation>(op), predecessors);
}

// The edges come from the argument, or from the current heads when it is absent; the operation's
// own predecessor list is not consulted here. The predecessor map gets an entry even when the set
// is empty, because topsort_epochs() takes a missing entry for an unknown operation.
void CgkaOpGraph::add_op(const SharedOperation& shared, const std::optional<DigestSet>& predecessors) {
    const SignedOperation& op = *shared;
    const OperationDigest d = op.digest();
    ops_[d] = shared;
    const bool add = op.payload().is_add();
    DigestSet p;
    if (predecessors) {
        p = *predecessors;
        for (const auto& x : p) heads_.erase(x);
        if (add) {
            // Add heads are replaced by what the Add itself names in add_predecessors, not by the
            // `predecessors` argument.
            for (const auto& x : std::get<CgkaAdd>(op.payload().op).add_predecessors) add_heads_.erase(x);
        }
    } else {
        // The heads must be copied before they are cleared, as they become this operation's
        // predecessors.
        p = heads_;
        heads_.clear();
        if (add) add_heads_.clear();
    }
    heads_.insert(d);
    if (add) add_heads_.insert(d);
    predecessor_map_[d] = std::move(p);
}

bool CgkaOpGraph::is_add(const OperationDigest& d) const {
    auto it = ops_.find(d);
    return it != ops_.end() && it->second->payload().is_add();
}

SharedOperation CgkaOpGraph::get(const OperationDigest& d) const {
    auto it = ops_.find(d);
    return it == ops_.end() ? nullptr : it->second;
}

std::vector<OperationDigest> CgkaOpGraph::heads_list(const DigestSet& set) {
    return {set.begin(), set.end()};
}

// Takes the parts as they are, without checking that they agree; a gap surfaces later as
// OperationNotFound from topsort_epochs().
CgkaOpGraph CgkaOpGraph::from_parts(std::unordered_map<OperationDigest, SharedOperation> ops,
                                    std::unordered_map<OperationDigest, DigestSet> predecessor_map,
                                    DigestSet heads, DigestSet add_heads) {
    CgkaOpGraph g;
    g.ops_ = std::move(ops);
    g.predecessor_map_ = std::move(predecessor_map);
    g.heads_ = std::move(heads);
    g.add_heads_ = std::move(add_heads);
    return g;
}

std::vector<Epoch> CgkaOpGraph::topsort_epochs(const DigestSet& heads) const {
    struct Node {
        std::vector<OperationDigest> successors;
        DigestSet unplaced_preds;
        DigestSet open_successors;
        bool placed = false;
    };
    std::unordered_map<OperationDigest, Node> nodes;

    // Discovery, backwards and breadth-first from the heads.
    std::deque<OperationDigest> queue;
    for (const auto& h : heads) {
        // The emplace succeeds once per digest, so an operation reached over two branches is
        // queued once.
        if (nodes.emplace(h, Node{}).second) queue.push_back(h);
    }
    while (!queue.empty()) {
        const OperationDigest x = queue.front();
        queue.pop_front();
        auto pm = predecessor_map_.find(x);
        if (pm == predecessor_map_.end()) throw CgkaError(CgkaError::Kind::OperationNotFound);
        for (const auto& p : pm->second) {
            if (nodes.emplace(p, Node{}).second) queue.push_back(p);
        }
    }
    // Successors are linked among discovered nodes only. Sorting from o2 in a chain o1, o2, o3
    // therefore leaves o2 without successors, which makes it a head.
    for (auto& [x, node] : nodes) {
        const auto& preds = predecessor_map_.at(x);
        node.unplaced_preds = preds;
        for (const auto& p : preds) {
            Node& pn = nodes.at(p);
            pn.successors.push_back(x);
            pn.open_successors.insert(x);
        }
    }

    std::vector<Epoch> epochs;
    Epoch current;
    // An empty group is skipped, so closing twice in a row adds no empty epoch.
    auto close = [&] {
        if (!current.empty()) {
            epochs.push_back(std::move(current));
            current.clear();
        }
    };
    std::vector<OperationDigest> frontier;
    std::vector<OperationDigest> sources;
    for (const auto& [x, node] : nodes) {
        if (node.unplaced_preds.empty()) sources.push_back(x);
    }
    std::size_t unplaced = nodes.size();
    while (unplaced > 0) {
        // A pass without a source can only come from a cycle, which digests rule out; end
        // it rather than loop.
        if (sources.empty()) throw CgkaError(CgkaError::Kind::OperationNotFound);
        std::vector<OperationDigest> next;
        for (const auto& s : sources) {
            Node& sn = nodes.at(s);
            sn.placed = true;
            --unplaced;
            for (const auto& t : sn.successors) {
                Node& tn = nodes.at(t);
                // An operation becomes a source when its last predecessor is placed: with j after
                // a and b, placing a leaves {b}, and placing b puts j into the next pass.
                if (tn.unplaced_preds.erase(s) != 0 && tn.unplaced_preds.empty()) next.push_back(t);
            }
        }
        // Sources arrive in hash-table order; sorting by digest makes the result independent of
        // it.
        std::sort(sources.begin(), sources.end());
        for (const auto& s : sources) {
            Node& sn = nodes.at(s);
            if (sn.open_successors.empty()) sn.open_successors.insert(s);  // a head stays open
            frontier.push_back(s);
        }
        // Placing a source settles it for the operations it follows. The q != s test spares the
        // entry a head holds on itself.
        for (const auto& s : sources) {
            for (const auto& q : frontier) {
                if (q != s) nodes.at(q).open_successors.erase(s);
            }
        }
        std::erase_if(frontier, [&](const OperationDigest& q) { return nodes.at(q).open_successors.empty(); });
        // One open operation means that the earlier group is complete. For o1, then a and b, then
        // j: a and b leave two open and share a group; j leaves one, so {a, b} closes before j is
        // added and {j} closes right after.
        if (frontier.size() <= 1) close();
        for (const auto& s : sources) {
            auto it = ops_.find(s);
            if (it == ops_.end()) throw CgkaError(CgkaError::Kind::OperationNotFound);
            current.push_back(it->second);
        }
        if (frontier.size() <= 1) close();
        sources = std::move(next);
    }
    // With several heads the last group is still open when the passes end.
    close();
    return epochs;
}

}  // namespace norvex::quorrim
