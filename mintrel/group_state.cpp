/*
 * The revocation index holds each revocation in two maps, by digest and by the agent whose
 * delegation it withdraws, and insert and remove must change both together. reverse_topsort walks
 * from the heads to everything they rest on, numbers the records by digest and turns their
 * references into edges. It then adds edges from delegations to the revocations of their proofs,
 * and emits records in waves, dependents before dependencies. Sorting by digest takes the hash
 * maps' iteration order out of the result.
 */
#include "mintrel/group_state.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace norvex::mintrel {

RevocationDigest RevocationIndex::insert(const SharedRevocation& r) {
    const RevocationDigest d = r->digest();
    // A digest already present leaves both maps first. Otherwise emplace would keep the old record
    // and the agent's list would gain a second entry for the same digest.
    if (auto old = by_digest_.find(d); old != by_digest_.end()) remove(d);
    by_digest_.emplace(d, r);
    by_revoked_[r->payload().revoke->payload().delegate.agent_id()].push_back(r);
    return d;
}

SharedRevocation RevocationIndex::remove(const RevocationDigest& d) {
    auto it = by_digest_.find(d);
    if (it == by_digest_.end()) return nullptr;
    // Copied out before the erase invalidates the iterator; the payload is still needed to find
    // the agent's list. An unknown digest has already returned null.
    SharedRevocation r = it->second;
    by_digest_.erase(it);
    const AgentId key = r->payload().revoke->payload().delegate.agent_id();
    if (auto set = by_revoked_.find(key); set != by_revoked_.end()) {
        auto& v = set->second;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const SharedRevocation& x) { return same_record(x, r); }),
                v.end());
        if (v.empty()) by_revoked_.erase(set);
    }
    return r;
}

// The reference points into the index, so a later insert or remove for this agent changes the list
// under the caller, and removing its last entry destroys it.
const std::vector<SharedRevocation>& RevocationIndex::by_revoked(const AgentId& agent) const {
    static const std::vector<SharedRevocation> kNone;
    auto it = by_revoked_.find(agent);
    return it == by_revoked_.end() ? kNone : it->second;
}

SharedRevocation RevocationIndex::find(const RevocationDigest& d) const {
    auto it = by_digest_.find(d);
    return it == by_digest_.end() ? nullptr : it->second;
}

namespace {

// Dependencies stay as digests because final numbers exist only once the whole collection is
// sorted. A digest can occur twice, as when a revocation's proof is the very delegation it
// revokes.
struct Collected {
    MembershipOperation op;
    std::vector<Bytes32> deps;  // in the order the record names them
};

}  // namespace

std::vector<MembershipOperation> reverse_topsort(const DelegationMap& delegation_heads,
                                                 const RevocationMap& revocation_heads) {
    // Collection: everything reachable, once each.
    std::vector<Collected> found;
    std::vector<Bytes32> found_digest;
    std::unordered_map<Bytes32, std::size_t, Bytes32Hash> seen;
    std::unordered_map<Signature, std::vector<Bytes32>, SignatureHash> revoked_by;
    std::vector<MembershipOperation> stack;
    stack.reserve(delegation_heads.size() + revocation_heads.size());
    for (const auto& [d, del] : delegation_heads) stack.emplace_back(del);
    for (const auto& [d, rev] : revocation_heads) stack.emplace_back(rev);
    while (!stack.empty()) {
        MembershipOperation op = std::move(stack.back());
        stack.pop_back();
        const Bytes32 digest = op.digest();
        // The value stored is the slot this record takes in found at the end of this pass. A
        // record reached by several paths is dropped here from its second pop on.
        if (!seen.emplace(digest, found.size()).second) continue;
        std::vector<Bytes32> deps;
        if (op.is_delegation()) {
            const Delegation& p = op.delegation()->payload();
            if (p.proof) {
                deps.push_back(p.proof->digest().raw);
                stack.emplace_back(p.proof);
            }
            for (const auto& r : p.after_revocations) {
                deps.push_back(r->digest().raw);
                stack.emplace_back(r);
            }
        } else {
            const Revocation& p = op.revocation()->payload();
            deps.push_back(p.revoke->digest().raw);
            stack.emplace_back(p.revoke);
            if (p.proof) {
                deps.push_back(p.proof->digest().raw);
                stack.emplace_back(p.proof);
            }
            // Every revocation of a delegation is kept (not just the last one met), so the
            // order does not depend on the order in which the heads were walked.
            revoked_by[p.revoke->signature()].push_back(digest);
        }
        found.push_back(Collected{std::move(op), std::move(deps)});
        found_digest.push_back(digest);
    }

    // The graph, nodes numbered in digest order.
    const std::size_t n = found.size();
    std::vector<std::size_t> by_digest(n);
    for (std::size_t i = 0; i < n; ++i) by_digest[i] = i;
    std::sort(by_digest.begin(), by_digest.end(),
              [&](std::size_t a, std::size_t b) { return found_digest[a] < found_digest[b]; });
    // The inverse of by_digest, from slot in found to rank by digest. With found digests c, a, b,
    // by_digest is 1, 2, 0 and number is 2, 0, 1.
    std::vector<std::size_t> number(n);
    for (std::size_t k = 0; k < n; ++k) number[by_digest[k]] = k;
    std::vector<const Collected*> node(n);
    for (std::size_t k = 0; k < n; ++k) node[k] = &found[by_digest[k]];
    auto index_of = [&](const Bytes32& d) -> std::optional<std::size_t> {
        auto it = seen.find(d);
        if (it == seen.end()) return std::nullopt;
        return number[it->second];
    };

    std::vector<std::vector<std::size_t>> edges(n);  // i depends on each of edges[i]
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& d : node[i]->deps) {
            if (const auto j = index_of(d)) {
                if (std::find(edges[i].begin(), edges[i].end(), *j) == edges[i].end()) edges[i].push_back(*j);
            }
        }
    }

    // depth over the records' own dependencies: 1 for a root, else 1 + the deepest one.
    std::vector<std::size_t> depth(n, 0);
    for (std::size_t start = 0; start < n; ++start) {
        if (depth[start] != 0) continue;
        std::vector<std::pair<std::size_t, std::size_t>> walk{{start, 0}};
        while (!walk.empty()) {
            // Both names refer into walk, which emplace_back below may reallocate, so next is
            // advanced before the push and neither is used after it.
            auto& [at, next] = walk.back();
            if (next < edges[at].size()) {
                const std::size_t dep = edges[at][next++];
                if (depth[dep] == 0) walk.emplace_back(dep, 0);
                continue;
            }
            std::size_t dmax = 0;
            for (std::size_t dep : edges[at]) dmax = std::max(dmax, depth[dep]);
            depth[at] = dmax + 1;
            walk.pop_back();
        }
    }

    // Whether `from` depends, through any chain of edges, on `target`.
    auto reaches = [&](std::size_t from, std::size_t target) {
        std::vector<char> visited(n, 0);
        std::vector<std::size_t> todo{from};
        while (!todo.empty()) {
            const std::size_t at = todo.back();
            todo.pop_back();
            if (at == target) return true;
            if (visited[at]) continue;
            visited[at] = 1;
            for (std::size_t dep : edges[at]) todo.push_back(dep);
        }
        return false;
    };
    // A delegation is replayed after the revocation of its proof, unless the revocation
    // itself depends on the delegation: that edge would close a cycle.
    for (std::size_t i = 0; i < n; ++i) {
        if (!node[i]->op.is_delegation()) continue;
        const auto& proof = node[i]->op.delegation()->payload().proof;
        if (!proof) continue;
        auto rb = revoked_by.find(proof->signature());
        if (rb == revoked_by.end()) continue;
        std::vector<std::size_t> revs;
        for (const auto& rd : rb->second) {
            if (const auto r = index_of(rd)) revs.push_back(*r);
        }
        // An edge accepted early can rule out a later one, so candidates are tried in digest
        // order, not in the order the walk met them.
        std::sort(revs.begin(), revs.end());
        for (std::size_t r : revs) {
            if (std::find(edges[i].begin(), edges[i].end(), r) != edges[i].end()) continue;
            if (reaches(r, i)) continue;
            edges[i].push_back(r);
        }
    }

    // Waves: emit what nothing still waiting depends on.
    std::vector<std::vector<std::size_t>> deps(edges);  // the edges plus deferral links
    std::vector<std::size_t> dependents(n, 0);
    std::vector<char> alive(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t d : deps[i]) ++dependents[d];
    }
    std::set<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
        if (dependents[i] == 0) ready.insert(i);
    }
    std::size_t remaining = n;
    std::vector<MembershipOperation> out;
    out.reserve(n);
    while (remaining > 0) {
        if (ready.empty()) {
            // Cannot happen: records name each other by digest, so their own dependencies
            // form no cycle, and no edge that would close one was added above.
            throw std::logic_error("membership operations depend on each other in a cycle");
        }
        // A snapshot, since ready is refilled while the wave is processed. The set iterates in
        // ascending number, so the wave's delegations go out in digest order.
        const std::vector<std::size_t> wave(ready.begin(), ready.end());
        ready.clear();
        for (std::size_t i : wave) {
            alive[i] = 0;
            for (std::size_t d : deps[i]) {
                if (--dependents[d] == 0 && alive[d]) ready.insert(d);
            }
        }
        std::vector<std::size_t> revs;
        for (std::size_t i : wave) {
            if (node[i]->op.is_delegation()) {
                out.push_back(node[i]->op);
                --remaining;
            } else {
                revs.push_back(i);
            }
        }
        if (revs.empty()) continue;
        std::sort(revs.begin(), revs.end(), [&](std::size_t a, std::size_t b) {
            return depth[a] != depth[b] ? depth[a] < depth[b] : a < b;
        });
        out.push_back(node[revs[0]]->op);
        --remaining;
        // One revocation per wave: the others go back with their own edges, and from the
        // third on each waits for the one before it.
        for (std::size_t k = 1; k < revs.size(); ++k) {
            const std::size_t r = revs[k];
            alive[r] = 1;
            // Going back to the record's own edges drops any deferral link from an earlier wave.
            // The loop above already took back the counts for these edges, so they are restored,
            // and a dependency that had just become ready is withdrawn; otherwise it could go out
            // before this revocation.
            deps[r] = edges[r];
            for (std::size_t d : deps[r]) {
                ++dependents[d];
                ready.erase(d);
            }
        }
        // For sorted revocations a, b, c, a has just been emitted and c now gets a link to b. That
        // gives b a dependent, so only c becomes ready, and the three go out as a, c, b.
        for (std::size_t k = 2; k < revs.size(); ++k) {
            deps[revs[k]].push_back(revs[k - 1]);
            ++dependents[revs[k - 1]];
        }
        for (std::size_t k = 1; k < revs.size(); ++k) {
            if (dependents[revs[k]] == 0) ready.insert(revs[k]);
        }
    }
    return out;
}

}  // namespace norvex::mintrel
