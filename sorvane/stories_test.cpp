/*
 * Runs the commit, load and link stories against in-memory stores and checks both their results
 * and the reads and writes they ask for. Most steps go through a Network, where run_as drives a
 * story to its end and unpacks the result. Where a test must count tasks, pick the order of
 * answers or refuse a put, it feeds the engine by hand instead: it takes the io tasks an event
 * returns, applies them to the store, hands the completions back, and repeats until no task is
 * left and the story's result has appeared.
 */
#include "sorvane/stories.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "sorvane/engine.hpp"
#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"

namespace norvex::sorvane {
namespace {

using harness::hash_with_level;
using harness::Network;

// Level first, then a number that keeps hashes of one level apart. In these tests commits of level
// 0 and 1 cut no stratum, while those of level 2 and 3 can.
CommitHash L(std::uint32_t level, std::uint64_t n) { return hash_with_level(level, n); }

NewCommit new_commit(CommitHash h, std::vector<CommitHash> parents, std::string content) {
    return NewCommit{h, std::move(parents), Bytes(content.begin(), content.end())};
}

template <typename R>
R run_as(Network& net, const PeerId& at, std::pair<StoryId, Event> story) {
    auto r = net.run(at, std::move(story));
    EXPECT_TRUE(r.has_value());
    // std::get throws when the story left another kind of result, so the type argument is itself a
    // check.
    return std::get<R>(*r);
}

// For a tree's records components[2] is "strata" or "loose_commits", after document and category.
// Blob keys have a single component, so they are counted with an empty `third`, which takes the
// whole namespace.
std::size_t count_keys(const harness::MemoryStore& s, std::string_view ns, std::string_view third) {
    std::size_t n = 0;
    for (const auto& [k, v] : s.entries) {
        if (k.ns.word() == ns && (third.empty() || (k.components.size() > 2 && k.components[2] == third))) ++n;
    }
    return n;
}

TEST(AddCommitsStory, CutsStrataAlongTheWalk) {
    // Newest first: e (2) ← x (0) ← c (3) ← d (2) ← y (0) ← r (2).
    CommitHash e = L(2, 1), x = L(0, 2), c = L(3, 3), d = L(2, 4), y = L(0, 5), r = L(2, 6);
    std::vector<NewCommit> chain = {new_commit(e, {x}, "e"), new_commit(x, {c}, "x"),
                                    new_commit(c, {d}, "c"),  new_commit(d, {y}, "d"),
                                    new_commit(y, {r}, "y"),  new_commit(r, {}, "r")};
    harness::Values v(1);
    DocumentId doc = v.doc();
    Network net;
    net.add("a");
    auto added = run_as<CommitsAdded>(net, "a", add_commits(doc, chain));
    // Fields are document, start, end, checkpoints, and the order of the list counts. The first
    // stratum runs from d to e and has c, the level 3 commit between them, as its checkpoint; the
    // other two have no start.
    EXPECT_EQ(added.strata, (std::vector<NewStratum>{{doc, d, e, {c}},
                                                     {doc, std::nullopt, r, {}},
                                                     {doc, std::nullopt, c, {}}}));
    auto& store = net.node("a").store;
    EXPECT_EQ(count_keys(store, "stratrees", "loose_commits"), 6u);
    // The six contents differ, so there are six blobs; equal contents would fall on the same key.
    EXPECT_EQ(count_keys(store, "blobs", ""), 6u);
    EXPECT_EQ(net.node("a").engine.state().change_log_length(), 6u);

    // Re-adding writes and logs nothing, but still searches the stored tree.
    std::size_t puts = store.puts;
    auto again = run_as<CommitsAdded>(net, "a", add_commits(doc, chain));
    EXPECT_EQ(store.puts, puts);
    EXPECT_EQ(net.node("a").engine.state().change_log_length(), 6u);
    // The same strata are reported once more: the story only names them to the host, and no bundle
    // has been added that would cover them.
    EXPECT_EQ(again.strata.size(), 3u);

    // A stored stratum that already covers d: closing level 2 at d yields nothing.
    DocumentId doc2 = v.doc();
    Network net2;
    net2.add("a");
    // LoadedBundle lists end before start, the reverse of NewStratum: this stratum ends at d and
    // starts at y.
    run_as<BundleAdded>(net2, "a", add_bundle(doc2, LoadedBundle{{9}, {}, d, y}));
    auto with_stratum = run_as<CommitsAdded>(net2, "a", add_commits(doc2, chain));
    // Compared with the first run just the stratum from d to e is gone; the two without a start
    // are unaffected by the stored one.
    EXPECT_EQ(with_stratum.strata, (std::vector<NewStratum>{{doc2, std::nullopt, r, {}},
                                                            {doc2, std::nullopt, c, {}}}));
}

TEST(AddCommitsStory, OrdinaryBatchesLoadNoTree) {
    harness::Values v(2);
    DocumentId doc = v.doc();
    Network net;
    net.add("a");
    CommitHash p = L(0, 1), q = L(1, 2);
    run_as<CommitsAdded>(net, "a", add_commits(doc, {}));
    EXPECT_TRUE(net.node("a").store.entries.empty());
    net.requests_sent.clear();
    std::size_t before = net.events_handled;
    auto added = run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(p, {}, "p"), new_commit(q, {p}, "q")}));
    EXPECT_TRUE(added.strata.empty());
    // One call to start, then one completion per load, blob put and commit put.
    EXPECT_EQ(net.events_handled - before, 1u + 2 * 3);
    const auto& log = net.node("a").engine.state().change_log();
    ASSERT_EQ(log.size(), 2u);
    // Commits made locally are logged under the node's own peer id.
    EXPECT_EQ(log[0].from_peer, "a");
    EXPECT_EQ(log[0].category, CommitCategory::Content);
    const auto& blob_key = StorageKey::blob(BlobMeta::for_content(Bytes{'q'}).hash);
    EXPECT_EQ(net.node("a").store.entries.at(blob_key), Bytes{'q'});
}

TEST(LoadDocStory, BundlesFirstMinimalOnlyAndOrderIndependent) {
    harness::Values v(3);
    DocumentId doc = v.doc();
    CommitHash A = L(3, 1), Z = L(3, 2), B = L(2, 3), X = L(0, 4), W = L(0, 5);
    std::vector<LoadedItem> expected;
    // The same document and hashes go through three orders of completion. The first pass checks
    // the items one by one and keeps them; the later passes must give the same list in the same
    // order.
    for (auto order : {harness::CompletionOrder::Fifo, harness::CompletionOrder::Reversed,
                       harness::CompletionOrder::Shuffled}) {
        Network net;
        net.add("a");
        net.set_order(order, 42);
        // Covered by the next bundle, which also starts at A and has B as a checkpoint on its way
        // to Z, so the minimal tree drops this one.
        run_as<BundleAdded>(net, "a", add_bundle(doc, LoadedBundle{{1}, {}, B, A}));   // covered
        run_as<BundleAdded>(net, "a", add_bundle(doc, LoadedBundle{{2}, {B}, Z, A}));  // level 3
        // W is covered by the stratum's checkpoint B; X above B stays loose.
        run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(X, {B}, "x"), new_commit(B, {W}, "b"),
                                                         new_commit(W, {}, "w")}));
        auto loaded = run_as<DocLoaded>(net, "a", load_doc(doc));
        ASSERT_TRUE(loaded.items.has_value());
        if (expected.empty()) {
            expected = *loaded.items;
            // Stops the test before the two elements are indexed, and makes sure that `expected`
            // is no longer empty on the next pass.
            ASSERT_EQ(expected.size(), 2u);
            EXPECT_EQ(std::get<LoadedBundle>(expected[0]), (LoadedBundle{{2}, {B}, Z, A}));
            EXPECT_EQ(std::get<LoadedCommit>(expected[1]), (LoadedCommit{X, {B}, {'x'}}));
        } else {
            EXPECT_EQ(*loaded.items, expected);
        }
    }
}

// A caller that holds most of the document reads only the rest: no bundle, none of the named
// commits, and no blob load for them.
TEST(LoadDocStory, ExceptReadsOnlyTheCommitsNotNamed) {
    harness::Values v(5);
    DocumentId doc = v.doc();
    const CommitHash A = L(3, 1), B = L(2, 3), X = L(0, 4), Y = L(0, 5), Z = L(0, 6);
    Network net;
    net.add("a");
    run_as<BundleAdded>(net, "a", add_bundle(doc, LoadedBundle{{2}, {}, B, A}));
    run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(X, {B}, "x"), new_commit(Y, {X}, "y"),
                                                     new_commit(Z, {X}, "z")}));
    // The bundle and X, Y and Z make 4. Since this load finds a stratum, the engine keeps no list
    // of known commits, and the loads below go through the tree again.
    ASSERT_EQ(run_as<DocLoaded>(net, "a", load_doc(doc)).items->size(), 4u);

    struct Case {
        std::set<CommitHash> except;
        std::set<CommitHash> loaded;
    };
    // The empty set is not the same as no `except` at all: it still leaves the bundle out, so
    // three items come back rather than four.
    for (const auto& c : {Case{{}, {X, Y, Z}}, Case{{X}, {Y, Z}}, Case{{X, Z}, {Y}}, Case{{X, Y, Z}, {}}}) {
        Engine& e = net.node("a").engine;
        auto [id, ev] = load_doc_except(doc, CommitSet(c.except));
        auto first = e.handle_event(std::move(ev));
        // The content tree's range loads, answered from the node's store, then the blob loads.
        std::size_t blob_loads = 0;
        std::vector<IoTask> tasks = first.io_tasks;
        std::optional<StoryResult> result;
        while (!tasks.empty()) {
            std::vector<IoTask> next;
            for (const auto& t : tasks) {
                // The tree is read with range loads, so a single-key load here is a blob. Were the
                // commits read back one by one from a known list, their records would be counted
                // too and the total would be too high.
                if (std::holds_alternative<io::Load>(t.kind)) ++blob_loads;
                auto out = e.handle_event(io_completion(t.id, net.node("a").store.apply(t)));
                next.insert(next.end(), out.io_tasks.begin(), out.io_tasks.end());
                // The result comes out with the completion that ends the story, which cannot be
                // told beforehand, so every answer's outputs are searched.
                if (auto it = out.story_results.find(id); it != out.story_results.end()) result = it->second;
            }
            tasks = std::move(next);
        }
        ASSERT_TRUE(result.has_value());
        const auto& items = std::get<DocLoaded>(*result).items;
        ASSERT_TRUE(items.has_value());
        std::set<CommitHash> got;
        // A bundle among the items would make std::get throw, which is how its absence is checked.
        for (const auto& item : *items) got.insert(std::get<LoadedCommit>(item).hash);
        EXPECT_EQ(got, c.loaded);
        // The set would hide a commit that was returned twice; the plain count does not.
        EXPECT_EQ(items->size(), c.loaded.size());
        EXPECT_EQ(blob_loads, c.loaded.size());
    }
}

TEST(LoadDocStory, IssuesEveryBlobLoadInOneCall) {
    harness::Values v(4);
    DocumentId doc = v.doc();
    Network net;
    net.add("a");
    std::vector<NewCommit> commits;
    // The contents carry the commit's number, "c0" to "c4", so that a loaded item can be matched
    // with its hash further down.
    for (std::uint64_t i = 0; i < 5; ++i) commits.push_back(new_commit(L(0, i), {}, "c" + std::to_string(i)));
    run_as<CommitsAdded>(net, "a", add_commits(doc, commits));

    Engine& e = net.node("a").engine;
    auto& store = net.node("a").store;
    auto [id, ev] = load_doc(doc);
    auto out = e.handle_event(std::move(ev));
    std::vector<EventOutputs> calls;
    for (const auto& t : out.io_tasks) calls.push_back(e.handle_event(io_completion(t.id, store.apply(t))));
    ASSERT_EQ(calls.size(), 2u);
    // The two range loads are joined, so the answer to the second one releases the blob loads.
    // Five fit within kLoadDocBlobsAtOnce and therefore come out together.
    EXPECT_EQ(calls[1].io_tasks.size(), 5u);
    // Answering the last load first would expose contents handed out by order of arrival instead
    // of by position.
    std::reverse(calls[1].io_tasks.begin(), calls[1].io_tasks.end());
    std::optional<StoryResult> result;
    for (const auto& t : calls[1].io_tasks) {
        auto o = e.handle_event(io_completion(t.id, store.apply(t)));
        if (o.story_results.count(id)) result = std::move(o.story_results.at(id));
    }
    ASSERT_TRUE(result.has_value());
    const auto& items = *std::get<DocLoaded>(*result).items;
    ASSERT_EQ(items.size(), 5u);
    for (const auto& item : items) {
        const auto& c = std::get<LoadedCommit>(item);
        auto idx = std::stoul(std::string(c.contents.begin() + 1, c.contents.end()));
        EXPECT_EQ(c.hash, L(0, idx));  // contents stay with their own commit
    }
}

// A long history is read a few blobs at a time, answered in any order, and each item still
// comes with its own contents, in the order an unhurried load gives.
TEST(LoadDocStory, KeepsAFewBlobLoadsInFlightAndEachItemItsOwn) {
    harness::Values v(6);
    DocumentId doc = v.doc();
    Network net;
    net.add("a");
    // With kLoadDocBlobsAtOnce at 256 this is 515 commits, read in batches of 256, 256 and 3: two
    // full batches and a partial one.
    const std::uint64_t n = 2 * kLoadDocBlobsAtOnce + 3;
    std::vector<NewCommit> commits;
    for (std::uint64_t i = 0; i < n; ++i) commits.push_back(new_commit(L(0, i), {}, "c" + std::to_string(i)));
    run_as<CommitsAdded>(net, "a", add_commits(doc, commits));
    const auto expected = run_as<DocLoaded>(net, "a", load_doc(doc));
    ASSERT_EQ(expected.items->size(), n);

    Engine& e = net.node("a").engine;
    auto& store = net.node("a").store;
    auto [id, ev] = load_doc(doc);
    std::vector<IoTask> waiting = e.handle_event(std::move(ev)).io_tasks;
    std::size_t in_flight = 0, most = 0;
    std::optional<StoryResult> result;
    while (!waiting.empty()) {
        for (const auto& t : waiting) in_flight += std::holds_alternative<io::Load>(t.kind) ? 1 : 0;
        // A wave is answered in full before the next is counted, so `in_flight` is back at 0 each
        // time. The range loads count 0, the blob waves 256, 256 and 3; a load that asked for
        // everything together would give 515.
        most = std::max(most, in_flight);
        std::vector<IoTask> next;
        std::reverse(waiting.begin(), waiting.end());
        for (const auto& t : waiting) {
            if (std::holds_alternative<io::Load>(t.kind)) --in_flight;
            auto out = e.handle_event(io_completion(t.id, store.apply(t)));
            next.insert(next.end(), out.io_tasks.begin(), out.io_tasks.end());
            if (auto it = out.story_results.find(id); it != out.story_results.end()) result = it->second;
        }
        waiting = std::move(next);
    }
    EXPECT_EQ(most, kLoadDocBlobsAtOnce);
    ASSERT_TRUE(result.has_value());
    const auto& items = *std::get<DocLoaded>(*result).items;
    // The items must also keep their order, although the answers inside each wave came back
    // reversed.
    EXPECT_EQ(items, *expected.items);
    for (const auto& item : items) {
        const auto& c = std::get<LoadedCommit>(item);
        EXPECT_EQ(c.hash, L(0, std::stoul(std::string(c.contents.begin() + 1, c.contents.end()))));
    }
}

// A story run against a store by hand; `keep` decides which puts the store takes (a host may
// refuse one). Counts the range loads it asked for.
struct HandRun {
    StoryResult result;
    std::size_t range_loads = 0;
};
HandRun run_by_hand(Engine& e, harness::MemoryStore& store, std::pair<StoryId, Event> story,
                    const std::function<bool(const StorageKey&)>& keep = nullptr) {
    HandRun out;
    std::optional<StoryResult> result;
    auto first = e.handle_event(std::move(story.second));
    // A story may end without any io: a caller that already holds every commit the engine knows of
    // gets its empty answer from the first call.
    if (auto it = first.story_results.find(story.first); it != first.story_results.end()) result = it->second;
    std::vector<IoTask> tasks = std::move(first.io_tasks);
    while (!tasks.empty()) {
        std::vector<IoTask> next;
        for (const auto& t : tasks) {
            if (std::holds_alternative<io::LoadRange>(t.kind)) ++out.range_loads;
            const auto* put = std::get_if<io::Put>(&t.kind);
            // A refused put is still answered with a PutResult, but the store stays as it was. The
            // story runs on, and the engine may then know of a commit whose record is not there.
            IoResult answer = put && keep && !keep(put->key) ? IoResult{io::PutResult{}} : store.apply(t);
            auto o = e.handle_event(io_completion(t.id, std::move(answer)));
            next.insert(next.end(), o.io_tasks.begin(), o.io_tasks.end());
            if (auto it = o.story_results.find(story.first); it != o.story_results.end()) result = it->second;
        }
        // Tasks that the answers gave rise to form the next round; an empty round means nothing is
        // outstanding.
        tasks = std::move(next);
    }
    EXPECT_TRUE(result.has_value());
    out.result = std::move(*result);
    return out;
}

// An engine that has loaded a document whole reads later loads for what a caller lacks from
// the commits it knows of, not from the whole tree; whatever was stored since, by any route,
// it gives what an engine loading the store afresh gives.
TEST(LoadDocStory, LoadsOfWhatACallerLacksFollowEveryStoreLikeAFreshEngine) {
    harness::Values v(7);
    const DocumentId doc = v.doc(), other = v.doc();
    Network net;
    net.add("a");
    net.add("b");
    std::vector<NewCommit> base;
    for (std::uint64_t i = 0; i < 6; ++i) base.push_back(new_commit(L(0, 100 + i), {}, "c" + std::to_string(i)));
    run_as<CommitsAdded>(net, "a", add_commits(doc, base));
    std::set<CommitHash> held;
    for (const auto& c : base) held.insert(c.hash);
    // The caller holds all six, so nothing is returned. What matters is the side effect: the tree
    // has no strata, so the load leaves the engine the list of commits that the steps below build
    // on.
    ASSERT_EQ(run_as<DocLoaded>(net, "a", load_doc_except(doc, CommitSet(held))).items->size(), 0u);

    Engine& a = net.node("a").engine;
    auto& store = net.node("a").store;
    struct Step {
        const char* what;
        std::function<void()> change;
        bool reads_whole_tree;  // what the load after it must do
    };
    // The steps number their new commits from here, 200 to 208, clear of the base commits at 100
    // to 105. The lambdas capture it by reference and run later, so it must keep its value.
    std::uint64_t n = 200;
    const std::vector<Step> steps = {
        {"nothing new", [] {}, false},
        {"local commits",
         [&] { run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(L(0, n), {L(0, 100)}, "x"),
                                                               new_commit(L(0, n + 1), {L(0, n)}, "y")})); },
         false},
        {"commits fetched from a peer",
         [&] {
             run_as<CommitsAdded>(net, "b", add_commits(doc, {new_commit(L(0, n + 2), {}, "p"),
                                                               new_commit(L(0, n + 3), {L(0, n + 2)}, "q")}));
             // A failed ASSERT returns from this lambda alone, so the loads that follow the step
             // still run.
             ASSERT_FALSE(run_as<DocSynced>(net, "a", sync_doc("b", doc)).failure());
         },
         false},
        {"a commit whose record the host refused",
         [&] {
             // Only the record of commit 204 is refused; its blob and everything of 205 are
             // stored. Reading 204 back must then leave it out, as an engine that never heard of
             // it would.
             const auto refused = StorageKey::loose_commit(StorageKey::stratree(doc, CommitCategory::Content), L(0, n + 4));
             run_by_hand(a, store, add_commits(doc, {new_commit(L(0, n + 4), {}, "r"), new_commit(L(0, n + 5), {}, "s")}),
                         [&](const StorageKey& k) { return !(k == refused); });
         },
         false},
        {"another document's commits", [&] { run_as<CommitsAdded>(net, "a", add_commits(other, {new_commit(L(0, n + 6), {}, "o")})); },
         false},
        // A stratum decides which commits stay loose (here: none of those its end reaches), which
        // only the whole tree tells.
        {"a stratum over loose commits",
         [&] {
             // The stratum has no start and ends at 207, added next with parent 201. From there
             // the chain runs 201, 200, 100, so those commits are covered while 101 to 105 stay
             // loose.
             run_as<BundleAdded>(net, "a", add_bundle(doc, LoadedBundle{{9}, {L(0, n)}, L(2, n + 7), std::nullopt}));
             run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(L(2, n + 7), {L(0, n + 1)}, "e")}));
         },
         true},
        {"commits after the stratum", [&] { run_as<CommitsAdded>(net, "a", add_commits(doc, {new_commit(L(0, n + 8), {}, "t")})); },
         true},
    };
    // The steps share one engine and one store, so each builds on the ones before it and their
    // order matters. Once the stratum is stored it stays, which is why the last step reads the
    // whole tree as well.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Most of the document, nothing, and a scattered pair. In the first step 200 and 202 do
        // not exist yet, so naming unknown commits has to be harmless too.
        for (const auto& except : {held, std::set<CommitHash>{}, std::set<CommitHash>{L(0, n), L(0, n + 2)}}) {
            auto cached = run_by_hand(a, store, load_doc_except(doc, CommitSet(except)));
            // A new engine knows of no commits and must read the whole tree, which makes its
            // answer the reference. It works on a copy of the entries as they stand after this
            // step.
            Engine fresh("fresh", harness::allow_all());
            harness::MemoryStore copy;
            copy.entries = store.entries;
            auto oracle = run_by_hand(fresh, copy, load_doc_except(doc, CommitSet(except)));
            // Compares order as well as contents: both routes have to list loose commits by hash.
            EXPECT_EQ(std::get<DocLoaded>(cached.result).items, std::get<DocLoaded>(oracle.result).items);
            // A load from the known commits reads single keys and asks for no range, so the count
            // tells which route was taken.
            EXPECT_EQ(cached.range_loads > 0, step.reads_whole_tree);
        }
    }
}

TEST(AddLinkStory, WritesOneLinkCommitPerNewTarget) {
    harness::Values v(5);
    DocumentId f = v.doc(), t = v.doc(), g = v.doc();
    Network net;
    net.add("a");
    auto& store = net.node("a").store;
    run_as<LinkAdded>(net, "a", add_link(f, t));
    EXPECT_EQ(count_keys(store, "blobs", ""), 1u);
    ASSERT_EQ(count_keys(store, "stratrees", "loose_commits"), 1u);
    // A link's content is the bytes of the target's document id, and the commit takes its hash
    // from that blob. The test can therefore work out the record's key without asking the story.
    Bytes t_bytes(t.bytes.begin(), t.bytes.end());
    BlobMeta first_blob = BlobMeta::for_content(t_bytes);
    EXPECT_EQ(store.entries.at(StorageKey::blob(first_blob.hash)), t_bytes);
    CommitHash first;
    first.bytes = first_blob.hash.bytes;
    auto stored = decode_stored_loose_commit(
        store.entries.at(StorageKey::loose_commit(StorageKey::stratree(f, CommitCategory::Index), first)));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->parents.empty());
    EXPECT_EQ(stored->blob, first_blob);

    std::size_t puts = store.puts;
    run_as<LinkAdded>(net, "a", add_link(f, t));
    // The target is already among f's links, so neither blob nor record is put again.
    EXPECT_EQ(store.puts, puts);

    run_as<LinkAdded>(net, "a", add_link(f, g));
    Bytes g_bytes(g.bytes.begin(), g.bytes.end());
    CommitHash second;
    second.bytes = BlobMeta::for_content(g_bytes).hash.bytes;
    auto next = decode_stored_loose_commit(
        store.entries.at(StorageKey::loose_commit(StorageKey::stratree(f, CommitCategory::Index), second)));
    ASSERT_TRUE(next.has_value());
    // The first link was the only commit without children, so it becomes the parent of the second.
    EXPECT_EQ(next->parents, (std::vector<CommitHash>{first}));

    // Only f's own links count: g → t does not stop a direct f2 → t.
    DocumentId f2 = v.doc();
    run_as<LinkAdded>(net, "a", add_link(f2, g));
    run_as<LinkAdded>(net, "a", add_link(g, t));
    puts = store.puts;
    run_as<LinkAdded>(net, "a", add_link(f2, t));
    // One put for the blob and one for the record. The blob is already stored from f's link to the
    // same target, but the story puts it without looking.
    EXPECT_EQ(store.puts, puts + 2);
}

}  // namespace
}  // namespace norvex::sorvane
