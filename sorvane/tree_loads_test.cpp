#include "sorvane/tree_loads.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"
#include "sorvane/snapshots.hpp"
#include "sorvane/storage.hpp"

namespace norvex::sorvane {
namespace {

using harness::hash_with_level;

CommitHash L(std::uint32_t level, std::uint64_t n) { return hash_with_level(level, n); }

LooseCommit commit(CommitHash h, std::vector<CommitHash> parents, std::uint8_t tag) {
    LooseCommit c;
    c.hash = h;
    c.parents = std::move(parents);
    c.blob.hash.bytes[0] = tag;
    c.blob.size = tag;
    return c;
}

// A host that answers from its store in issue order, refuses the puts it is told to (as one
// whose drive has another document's scope drops them), and counts the range loads it serves.
struct Host {
    harness::MemoryStore store;
    std::function<bool(const StorageKey&)> refuse;
    std::size_t range_loads = 0;

    void answer(EffectsState& state, const IoTask& job) {
        if (std::holds_alternative<io::LoadRange>(job.kind)) ++range_loads;
        if (const auto* put = std::get_if<io::Put>(&job.kind); put && refuse && refuse(put->key)) {
            state.complete_io(job.id, io::PutResult{});
            return;
        }
        state.complete_io(job.id, store.apply(job));
    }
    template <typename T>
    T run(EffectsState& state, Task<T> task) {
        while (!task.poll()) {
            auto jobs = state.gather_io();
            if (jobs.empty()) throw std::runtime_error("task waits on something no store answers");
            for (const auto& j : jobs) answer(state, j);
        }
        return task.take();
    }
};

struct Loaded {
    std::optional<Stratree> tree;
    std::optional<Stratree> minimal;
    std::optional<ByteArray<32>> digest;
    friend bool operator==(const Loaded&, const Loaded&) = default;
};

// What a kept tree gives, and what an engine that never loaded the tree reads from the same store.
Loaded warm_load(EffectsState& state, Host& host, const StorageKey& key) {
    auto t = host.run(state, load_known_tree(Effects(TaskId::for_story(1), &state), key));
    if (!t) return {};
    const auto m = minimal_of(state, key, t);
    // A tree that is minimal already is handed back itself, not as a copy.
    EXPECT_EQ(m == t, *m == *t);
    return Loaded{*t, *m, content_digest_of(state, key, t)};
}
Loaded fresh_load(Host& host, const StorageKey& key) {
    EffectsState state("fresh", harness::allow_all(), {});
    auto t = host.run(state, load_stratree(Effects(TaskId::for_story(1), &state), key));
    if (!t) return {};
    return Loaded{*t, t->minimal(), content_digest(*t)};
}

// Every change of the store between two loads of a kept tree reaches the second load, which
// reads as an engine that never saw the tree would; only a tree nothing changed is taken as kept.
TEST(KnownTree, EveryStoreChangeReachesTheNextLoad) {
    harness::Values v(7);
    const DocumentId doc = v.doc(), other = v.doc();
    const StorageKey key = StorageKey::stratree(doc, CommitCategory::Content);
    const StorageKey other_key = StorageKey::stratree(other, CommitCategory::Content);
    const CommitHash A = L(3, 1), B = L(0, 2), C = L(0, 3), D = L(2, 4);

    struct Case {
        const char* change;
        std::function<void(EffectsState&, Host&)> make;
        bool kept;  // the second load may take the kept tree
    };
    auto put_commit = [](const StorageKey& k, LooseCommit c) {
        return [k, c](EffectsState& s, Host& h) {
            h.run(s, save_loose_commit(Effects(TaskId::for_story(2), &s), k, c));
        };
    };
    const std::vector<Case> cases = {
        {"nothing", [](EffectsState&, Host&) {}, true},
        {"a loose commit put", put_commit(key, commit(C, {B}, 3)), false},
        {"a record put again with other parents", put_commit(key, commit(B, {C}, 2)), false},
        {"a stratum put that covers a loose commit",
         [&](EffectsState& s, Host& h) {
             h.run(s, save_stratum(Effects(TaskId::for_story(2), &s), key, Stratum{std::nullopt, D, {}, {B}}));
         },
         false},
        {"a put under another document's tree", put_commit(other_key, commit(C, {}, 3)), true},
        {"a put the host refused",
         [&](EffectsState& s, Host& h) {
             h.refuse = [](const StorageKey&) { return true; };
             put_commit(key, commit(C, {B}, 3))(s, h);
             h.refuse = {};
         },
         false},
        // The host hides a document's records from a drive of another document's scope.
        {"the tree hidden from the drive", [](EffectsState&, Host& h) { h.store.entries.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Host host;
        EffectsState state("a", harness::allow_all(), {});
        put_commit(key, commit(A, {}, 1))(state, host);
        put_commit(key, commit(B, {A}, 2))(state, host);
        const auto first = warm_load(state, host, key);
        ASSERT_TRUE(first.tree.has_value());
        EXPECT_EQ(first, fresh_load(host, key));

        c.make(state, host);
        const std::size_t ranges = host.range_loads;
        const auto second = warm_load(state, host, key);
        EXPECT_EQ(host.range_loads == ranges, c.kept);
        EXPECT_EQ(second, fresh_load(host, key));
    }
}

// A load made while a put under the tree still waits for the host sees that put, which the host
// may yet refuse: the tree it gives is not kept.
TEST(KnownTree, ALoadBesideAPendingPutIsNotKept) {
    harness::Values v(8);
    const DocumentId doc = v.doc();
    const StorageKey key = StorageKey::stratree(doc, CommitCategory::Content);
    Host host;
    EffectsState state("a", harness::allow_all(), {});
    host.run(state, save_loose_commit(Effects(TaskId::for_story(2), &state), key, commit(L(0, 1), {}, 1)));

    auto pending = save_loose_commit(Effects(TaskId::for_story(3), &state), key, commit(L(0, 2), {}, 2));
    ASSERT_FALSE(pending.poll());
    auto held = state.gather_io();
    ASSERT_EQ(held.size(), 1u);
    const auto beside = warm_load(state, host, key);
    ASSERT_TRUE(beside.tree.has_value());
    EXPECT_EQ(beside.tree->loose_commits.size(), 2u);  // the waiting put, as range loads overlay it

    host.refuse = [](const StorageKey&) { return true; };
    host.answer(state, held[0]);
    ASSERT_TRUE(pending.poll());
    const auto after = warm_load(state, host, key);
    EXPECT_EQ(after, fresh_load(host, key));
    EXPECT_EQ(after.tree->loose_commits.size(), 1u);
}

}  // namespace
}  // namespace norvex::sorvane
