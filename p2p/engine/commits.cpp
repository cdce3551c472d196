#include "p2p/engine/commits.hpp"

#include <unordered_map>

#include "base/crash_point.hpp"
#include "base/crypto/blake3.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

struct ChangeHashKey {
    std::size_t operator()(const automerge::ChangeHash& h) const noexcept {
        std::size_t v = 0;
        for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes[i];
        return v;
    }
};

// The changes grouped by generation, in their given order inside each. A dependency for which
// `placed` holds is already in place; with `unknown_is_placed` so is one that is not among the
// changes, else such a dependency keeps its change (and what depends on it) from being placed.
template <typename Placed>
std::vector<automerge::Change> by_generation(std::vector<const automerge::Change*> changes, Placed placed,
                                             bool unknown_is_placed) {
    const std::size_t n = changes.size();
    std::unordered_map<automerge::ChangeHash, std::size_t, ChangeHashKey> slot_of;
    slot_of.reserve(n);
    for (std::size_t s = 0; s < n; ++s) slot_of.emplace(changes[s]->hash(), s);
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::vector<std::size_t>> dependents(n);
    for (std::size_t s = 0; s < n; ++s) {
        for (const auto& dep : changes[s]->deps()) {
            if (placed(dep)) continue;
            auto it = slot_of.find(dep);
            if (it == slot_of.end()) {
                if (!unknown_is_placed) ++waiting[s];  // never placed
                continue;
            }
            ++waiting[s];
            dependents[it->second].push_back(s);
        }
    }
    // Each change's generation is one past its latest new dependency's; a change is final once
    // all its dependencies are.
    std::vector<std::size_t> generation(n, 0);
    std::vector<std::size_t> ready;
    ready.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
        if (waiting[s] == 0) ready.push_back(s);
    }
    std::size_t generations = n ? 1 : 0;
    for (std::size_t k = 0; k < ready.size(); ++k) {
        const std::size_t s = ready[k];
        for (std::size_t d : dependents[s]) {
            generation[d] = std::max(generation[d], generation[s] + 1);
            generations = std::max(generations, generation[d] + 1);
            if (--waiting[d] == 0) ready.push_back(d);
        }
    }
    if (ready.size() != n) throw P2pError("change dependency cycle or unmapped dep");
    // A stable counting sort by generation keeps the given order inside each one.
    std::vector<std::size_t> starts(generations + 1, 0);
    for (std::size_t s = 0; s < n; ++s) ++starts[generation[s] + 1];
    for (std::size_t g = 1; g <= generations; ++g) starts[g] += starts[g - 1];
    std::vector<automerge::Change> out(n);
    for (std::size_t s = 0; s < n; ++s) out[starts[generation[s]]++] = *changes[s];
    return out;
}

}  // namespace

std::vector<automerge::Change> order_changes_by_deps(const automerge::Document& doc,
                                                     const ChangeCommits& change_commits) {
    std::vector<const automerge::Change*> fresh;  // the changes without a commit
    for (const auto& c : doc.changes()) {
        if (!change_commits.contains(c.hash())) fresh.push_back(&c);
    }
    return by_generation(
        std::move(fresh), [&](const automerge::ChangeHash& h) { return change_commits.contains(h); }, false);
}

std::vector<automerge::Change> order_changes_for_apply(std::vector<automerge::Change> changes) {
    std::vector<const automerge::Change*> all;
    all.reserve(changes.size());
    for (const auto& c : changes) all.push_back(&c);
    return by_generation(
        std::move(all), [](const automerge::ChangeHash&) { return false; }, true);
}

std::vector<sorvane::CommitHash> map_deps_to_commits(const std::vector<automerge::ChangeHash>& deps,
                                                     const ChangeCommits& change_commits) {
    std::vector<sorvane::CommitHash> out;
    out.reserve(deps.size());
    for (const auto& dep : deps) {
        auto it = change_commits.find(dep);
        if (it == change_commits.end()) throw P2pError("change dep " + dep.hex() + " has no commit mapping");
        out.push_back(it->second);
    }
    return out;
}

asio::awaitable<void> add_commits_to_doc(EngineNode& node, std::string project_id, bool re_add_all) {
    auto held = co_await lock_engine(node);

    auto plan = [project_id, re_add_all](EngineCore& core) {
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("unknown project " + project_id);
        if (it->second.refresh_failed) {
            throw P2pError("project " + project_id + " failed its last refresh; sync it before flushing");
        }
        return order_changes_by_deps(it->second.doc, re_add_all ? ChangeCommits{} : it->second.change_commits);
    };
    auto changes = co_await with_core(node, held, std::move(plan));
    if (changes.empty()) co_return;

    std::vector<Bytes> plaintexts;
    plaintexts.reserve(changes.size());
    for (const auto& c : changes) plaintexts.push_back(c.bytes());
    // The engine lock comes before the membership state's locks, so this wait is allowed here.
    auto sealed = co_await encrypt_contents_for_doc(node.membership, project_id, std::move(plaintexts));

    auto add = [project_id, changes = std::move(changes), sealed = std::move(sealed),
                re_add_all](EngineCore& core) mutable {
        auto& record = core.registry.at(project_id);
        // New mappings are staged and only made the record's once the engine holds the commits,
        // so a failed flush leaves every change to be offered again.
        ChangeCommits staged = re_add_all ? ChangeCommits{} : record.change_commits;
        std::vector<sorvane::NewCommit> batch;
        batch.reserve(changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            sorvane::NewCommit commit;
            commit.parents = map_deps_to_commits(changes[i].deps(), staged);
            commit.hash.bytes = base::crypto::blake3(sealed[i]);
            commit.contents = std::move(sealed[i]);
            staged.insert_or_assign(changes[i].hash(), commit.hash);
            batch.push_back(std::move(commit));
        }
        std::vector<sorvane::CommitHash> hashes;
        hashes.reserve(batch.size());
        for (const auto& c : batch) hashes.push_back(c.hash);
        run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(record.engine_doc, std::move(batch)),
                                            record.engine_doc, "add_commits");
        record.change_commits = std::move(staged);
        record.applied_commits.insert(hashes.begin(), hashes.end());
    };
    KvTicket published;
    co_await with_core(node, held, std::move(add), &published);
    held->unlock();
    held.reset();
    // A re-key's commits are the engine's now, and the key/value file may not hold them yet.
    if (re_add_all) base::crash_point("rekey:commits-live");
    co_await wait_durable(published);
}

}  // namespace norvex::p2p
