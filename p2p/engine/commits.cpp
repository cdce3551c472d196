#include "p2p/engine/commits.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "base/crash_point.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/error.hpp"
#include "sorvane/commit_dag.hpp"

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
// `take(s)` gives change s for the result. A long history's refresh orders thousands of
// changes, so the graph is held in flat arrays rather than a node per change.
template <typename Placed, typename Take>
std::vector<automerge::Change> by_generation(std::vector<const automerge::Change*> changes, Placed placed,
                                             bool unknown_is_placed, Take take) {
    const std::size_t n = changes.size();
    sorvane::IdTable<automerge::ChangeHash, std::uint32_t> slot_of;
    slot_of.reserve(n);
    for (std::size_t s = 0; s < n; ++s) slot_of.try_emplace(changes[s]->hash(), static_cast<std::uint32_t>(s));
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (dependency, dependent)
    for (std::size_t s = 0; s < n; ++s) {
        for (const auto& dep : changes[s]->deps()) {
            if (placed(dep)) continue;
            const auto* at = slot_of.find(dep);
            if (!at) {
                if (!unknown_is_placed) ++waiting[s];  // never placed
                continue;
            }
            ++waiting[s];
            edges.emplace_back(*at, static_cast<std::uint32_t>(s));
        }
    }
    const auto dependents = sorvane::group_edges(n, edges);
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
        for (std::uint32_t e = dependents.starts[s]; e < dependents.starts[s + 1]; ++e) {
            const std::size_t d = dependents.ends[e];
            generation[d] = std::max(generation[d], generation[s] + 1);
            generations = std::max(generations, generation[d] + 1);
            if (--waiting[d] == 0) ready.push_back(d);
        }
    }
    if (ready.size() != n) throw P2pError("change dependency cycle or unmapped dep");
    // A stable counting sort by generation keeps the given order inside each one.
    std::vector<std::size_t> place(generations + 1, 0);
    for (std::size_t s = 0; s < n; ++s) ++place[generation[s] + 1];
    for (std::size_t g = 1; g <= generations; ++g) place[g] += place[g - 1];
    std::vector<automerge::Change> out(n);
    for (std::size_t s = 0; s < n; ++s) out[place[generation[s]]++] = take(s);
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
        fresh, [&](const automerge::ChangeHash& h) { return change_commits.contains(h); }, false,
        [&](std::size_t s) { return *fresh[s]; });
}

std::vector<automerge::Change> order_changes_for_apply(std::vector<automerge::Change> changes) {
    std::vector<const automerge::Change*> all;
    all.reserve(changes.size());
    for (const auto& c : changes) all.push_back(&c);
    // The changes are the caller's: each moves to its place.
    return by_generation(
        all, [](const automerge::ChangeHash&) { return false; }, true,
        [&](std::size_t s) { return std::move(changes[s]); });
}

std::vector<sorvane::CommitHash> map_deps_to_commits(const std::vector<automerge::ChangeHash>& deps,
                                                     const ChangeCommits& change_commits) {
    std::vector<sorvane::CommitHash> out;
    out.reserve(deps.size());
    for (const auto& dep : deps) {
        const auto* commit = change_commits.find(dep);
        if (!commit) throw P2pError("change dep " + dep.hex() + " has no commit mapping");
        out.push_back(*commit);
    }
    return out;
}

namespace {

// Sealed changes on their way into the engine. A flush's join the change map (`map_new`; from
// an empty one with `start_empty`); a re-seal leaves the changes mapped where they were. Its
// copies hang off the copies of their dependencies sealed with them, else off the dependency's
// mapped commit, and skip a dependency that has neither: a change applied ahead of a
// dependency must not stop the copy.
struct SealedBatch {
    std::vector<automerge::Change> changes;
    std::vector<Bytes> sealed;
    bool map_new = true;
    bool start_empty = false;
};

// The batches added as commits in one use of the engine lock, so that one kv.bin generation
// holds them all. A seal that is already a commit here (the same content under the same key
// and reference) adds nothing. A flush's mapping becomes the record's once the engine holds its
// commits, so a failed add leaves every change to be offered again.
asio::awaitable<void> add_sealed(EngineNode& node, const EngineGuard& held, std::string project_id,
                                 std::vector<SealedBatch> batches, KvTicket* published) {
    auto add = [project_id, batches = std::move(batches)](EngineCore& core) mutable {
        auto& record = core.registry.at(project_id);
        // The commits added here carry changes the document holds: a document in step with the
        // engine stays so.
        const bool in_step = !engine_ahead_of(core, record);
        for (auto& b : batches) {
            if (b.changes.empty()) continue;
            ChangeCommits staged = b.start_empty ? ChangeCommits{} : record.change_commits;
            std::vector<sorvane::NewCommit> batch;
            std::vector<std::optional<SealMark>> marks;
            std::vector<automerge::ChangeHash> carried;
            batch.reserve(b.changes.size());
            // A commit's hash is its sealed bytes' alone, so every copy is known before any is
            // chained. Were a copy a child of the older seals, each copy would be a head of
            // its own, and the engine walks the ancestry of every head after an add.
            std::vector<sorvane::CommitHash> ids(b.changes.size());
            std::unordered_map<automerge::ChangeHash, std::vector<sorvane::CommitHash>, ChangeHashKey> copies;
            for (std::size_t i = 0; i < b.changes.size(); ++i) {
                ids[i].bytes = base::crypto::blake3(b.sealed[i]);
                if (!b.map_new) copies[b.changes[i].hash()].push_back(ids[i]);
            }
            for (std::size_t i = 0; i < b.changes.size(); ++i) {
                const auto& change = b.changes[i];
                sorvane::NewCommit commit;
                if (b.map_new) {
                    commit.parents = map_deps_to_commits(change.deps(), staged);
                } else {
                    for (const auto& dep : change.deps()) {
                        if (auto c = copies.find(dep); c != copies.end()) {
                            commit.parents.insert(commit.parents.end(), c->second.begin(), c->second.end());
                        } else if (const auto* mapped = staged.find(dep)) {
                            commit.parents.push_back(*mapped);
                        }
                    }
                }
                commit.hash = ids[i];
                if (b.map_new) staged.insert_or_assign(change.hash(), commit.hash);
                if (record.applied_commits.contains(commit.hash)) continue;
                marks.push_back(read_seal_mark(b.sealed[i]));
                carried.push_back(change.hash());
                commit.contents = std::move(b.sealed[i]);
                batch.push_back(std::move(commit));
            }
            std::vector<sorvane::CommitHash> hashes;
            hashes.reserve(batch.size());
            for (const auto& c : batch) hashes.push_back(c.hash);
            if (!batch.empty()) {
                run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(record.engine_doc, std::move(batch)),
                                                    record.engine_doc, "add_commits");
            }
            if (b.map_new) record.change_commits = std::move(staged);
            for (std::size_t i = 0; i < hashes.size(); ++i) {
                record.applied_commits.try_emplace(hashes[i]);
                if (marks[i]) record.seals.insert_or_assign(hashes[i], ProjectRecord::Seal{*marks[i], carried[i]});
            }
        }
        if (in_step) record.refreshed_at = core.stored;
    };
    co_await with_core(node, held, std::move(add), published);
}

// The content references of the project's history with the key operations of the commits
// carrying each, and one change each carries.
struct SealedHistory {
    struct Content {
        std::vector<SealRef> key_ops;
        automerge::ChangeHash change;
    };
    std::map<SealRef, Content> contents;
    std::set<SealRef> key_ops;
};

struct ResealPlan {
    std::vector<automerge::Change> changes;
    std::vector<SealRef> refs;
};

// The contents of the history that no commit carries under a key every current reader holds,
// each with the reference it keeps (a change carried under several references comes once for
// each: a member may hold any one of them).
asio::awaitable<ResealPlan> plan_reseal(EngineNode& node, const EngineGuard& held, std::string project_id) {
    auto survey = [project_id](EngineCore& core) {
        SealedHistory h;
        const auto& record = core.registry.at(project_id);
        for (const auto& [commit, seal] : record.seals) {
            auto& content = h.contents[seal.mark.content_ref];
            if (content.key_ops.empty()) content.change = seal.change;
            content.key_ops.push_back(seal.mark.key_op);
            h.key_ops.insert(seal.mark.key_op);
        }
        return h;
    };
    auto history = co_await with_core(node, held, std::move(survey));
    if (history.contents.empty()) co_return ResealPlan{};
    const auto short_of = co_await keys_short_of_readers(node.membership, project_id, history.key_ops);

    std::map<automerge::ChangeHash, std::vector<SealRef>> wanted;
    for (const auto& [ref, content] : history.contents) {
        const bool whole = std::any_of(content.key_ops.begin(), content.key_ops.end(),
                                       [&](const SealRef& op) { return !short_of.contains(op); });
        if (!whole) wanted[content.change].push_back(ref);
    }
    if (wanted.empty()) co_return ResealPlan{};

    auto pick = [project_id, wanted = std::move(wanted)](EngineCore& core) {
        ResealPlan plan;
        for (const auto& c : core.registry.at(project_id).doc.changes()) {
            auto it = wanted.find(c.hash());
            if (it == wanted.end()) continue;
            for (const auto& ref : it->second) {
                plan.changes.push_back(c);
                plan.refs.push_back(ref);
            }
        }
        return plan;
    };
    co_return co_await with_core(node, held, std::move(pick));
}

std::vector<Bytes> change_bytes(const std::vector<automerge::Change>& changes) {
    std::vector<Bytes> out;
    out.reserve(changes.size());
    for (const auto& c : changes) out.push_back(c.bytes());
    return out;
}

}  // namespace

asio::awaitable<void> add_commits_to_doc(EngineNode& node, std::string project_id, bool re_add_all, KvTicket* later) {
    auto held = co_await lock_engine(node);

    struct Where {
        bool hosted = false;
        ProjectRecord::Flushed now;
        std::optional<ProjectRecord::Flushed> last;
    };
    auto look = [project_id](EngineCore& core) {
        auto it = core.registry.find(project_id);
        if (it == core.registry.end()) throw P2pError("unknown project " + project_id);
        if (it->second.refresh_failed) {
            throw P2pError("project " + project_id + " failed its last refresh; sync it before flushing");
        }
        const auto& record = it->second;
        Where w;
        w.hosted = record.host.kind == RegistryHost::Kind::None;
        w.now.heads = record.doc.heads();
        w.now.seals = record.seals.size();
        w.last = record.flushed;
        return w;
    };
    auto w = co_await with_core(node, held, std::move(look));
    // Read before the survey below: a reader admitted while it runs moves them, and the next
    // flush looks again.
    if (w.hosted) w.now.key_heads = co_await reader_key_heads(node.membership, project_id);
    // Every session's flush comes here, most of them with nothing new: walking the whole history
    // to find that out would cost each as much as the history is long.
    if (!re_add_all && w.last && *w.last == w.now) co_return;
    // A re-key's commits replace the seals the mark counted: the flush after it looks again.
    auto mark_flushed = [&]() -> asio::awaitable<void> {
        auto mark = [project_id, re_add_all, key_heads = w.now.key_heads](EngineCore& core) {
            auto& record = core.registry.at(project_id);
            if (re_add_all) {
                record.flushed.reset();
                return;
            }
            record.flushed = ProjectRecord::Flushed{record.doc.heads(), record.seals.size(), key_heads};
        };
        co_await with_core(node, held, std::move(mark));
    };

    struct Plan {
        std::vector<automerge::Change> changes;
        std::vector<SealRef> refs;
    };
    auto plan = [project_id, re_add_all](EngineCore& core) {
        const auto& record = core.registry.at(project_id);
        Plan p;
        p.changes = order_changes_by_deps(record.doc, re_add_all ? ChangeCommits{} : record.change_commits);
        // A content sealed again keeps its reference, so it stays one content for members that
        // hold only one of its seals; a new one gets a fresh reference.
        p.refs.reserve(p.changes.size());
        for (const auto& c : p.changes) {
            std::optional<SealRef> ref;
            if (const auto* m = record.change_commits.find(c.hash()); re_add_all && m) {
                if (auto seal = record.seals.find(*m); seal != record.seals.end()) ref = seal->second.mark.content_ref;
            }
            p.refs.push_back(ref.value_or(base::crypto::random_array<32>()));
        }
        return p;
    };
    auto p = co_await with_core(node, held, std::move(plan));
    // On the host, what members admitted since (by any admin) cannot open is sealed again in the
    // same go. The new changes need no survey: they are sealed for every current reader.
    ResealPlan again;
    if (w.hosted) again = co_await plan_reseal(node, held, project_id);
    if (re_add_all && !again.changes.empty()) {
        // Each change sealed again here keeps its reference: encrypting it a second time would
        // only give the same commit again.
        const std::set<SealRef> covered(p.refs.begin(), p.refs.end());
        ResealPlan rest;
        for (std::size_t i = 0; i < again.changes.size(); ++i) {
            if (covered.contains(again.refs[i])) continue;
            rest.changes.push_back(std::move(again.changes[i]));
            rest.refs.push_back(again.refs[i]);
        }
        again = std::move(rest);
    }
    if (p.changes.empty() && again.changes.empty()) {
        co_await mark_flushed();
        co_return;
    }

    auto plaintexts = change_bytes(p.changes);
    const std::size_t flushed = plaintexts.size();
    for (auto& b : change_bytes(again.changes)) plaintexts.push_back(std::move(b));
    auto refs = std::move(p.refs);
    refs.insert(refs.end(), again.refs.begin(), again.refs.end());
    // The engine lock comes before the membership state's locks, so this wait is allowed here.
    auto sealed = co_await encrypt_contents_for_doc(node.membership, project_id, std::move(plaintexts), std::move(refs));

    std::vector<SealedBatch> batches(2);
    batches[0].changes = std::move(p.changes);
    batches[0].sealed.assign(std::make_move_iterator(sealed.begin()), std::make_move_iterator(sealed.begin() + static_cast<std::ptrdiff_t>(flushed)));
    batches[0].start_empty = re_add_all;
    batches[1].changes = std::move(again.changes);
    batches[1].sealed.assign(std::make_move_iterator(sealed.begin() + static_cast<std::ptrdiff_t>(flushed)), std::make_move_iterator(sealed.end()));
    batches[1].map_new = false;
    KvTicket published;
    co_await add_sealed(node, held, project_id, std::move(batches), &published);
    co_await mark_flushed();
    held->unlock();
    held.reset();
    // A re-key's commits are the engine's now, and the key/value file may not hold them yet.
    if (re_add_all) base::crash_point("rekey:commits-live");
    if (later) {
        *later = std::move(published);
        co_return;
    }
    co_await wait_durable(published);
}

asio::awaitable<std::size_t> reseal_for_current_readers(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);
    auto known = [project_id](EngineCore& core) { return core.registry.contains(project_id); };
    // Awaited on a line of its own: g++ 12 miscompiles a co_await inside a condition.
    const bool registered = co_await with_core(node, held, std::move(known));
    if (!registered) throw P2pError("unknown project " + project_id);
    auto again = co_await plan_reseal(node, held, project_id);
    if (again.changes.empty()) co_return 0;
    const std::size_t n = again.changes.size();
    auto sealed = co_await encrypt_contents_for_doc(node.membership, project_id, change_bytes(again.changes),
                                                    std::move(again.refs));
    std::vector<SealedBatch> batches(1);
    batches[0].changes = std::move(again.changes);
    batches[0].sealed = std::move(sealed);
    batches[0].map_new = false;
    KvTicket published;
    co_await add_sealed(node, held, project_id, std::move(batches), &published);
    held->unlock();
    held.reset();
    co_await wait_durable(published);
    co_return n;
}

}  // namespace norvex::p2p
