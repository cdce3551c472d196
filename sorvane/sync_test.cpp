/*
 * Runs whole syncs between engines joined by a harness network, then compares what each side
 * loads, stores and has sent. A test fills its nodes with seeded histories, starts a sync from one
 * node through `sync`, and judges it by `load`, by the entries and counters of the nodes' stores
 * and by the number of requests of each kind. Frames pass through the network's tamper hook, which
 * some tests use to count, drop or rewrite them, and scripted peers can answer in place of an
 * engine. The counters keep adding up over a test, so one that measures a later sync first clears
 * the requests and notes the puts so far.
 */
#include "sorvane/sync_docs.hpp"

#include <gtest/gtest.h>

#include "sorvane/engine.hpp"
#include "sorvane/harness/host.hpp"
#include "sorvane/harness/values.hpp"
#include "sorvane/records.hpp"

namespace norvex::sorvane {
namespace {

using harness::hash_with_level;
using harness::Network;

// A random history: each commit names up to two earlier ones; about one in eight is a boundary.
std::vector<NewCommit> random_history(harness::Values& v, std::size_t n) {
    std::vector<NewCommit> out;
    for (std::size_t i = 0; i < n; ++i) {
        NewCommit c;
        c.hash = v.below(8) == 0 ? hash_with_level(2 + static_cast<std::uint32_t>(v.below(2)), v.u64() >> 8)
                                 : v.commit();
        // The first commit draws no parent, since there is nothing in `out` to pick from yet.
        // Later ones draw once or twice among the commits already made, so the result lists
        // parents before children, and any prefix of it holds all the parents its commits name.
        for (std::uint64_t k = i == 0 ? 0 : 1 + v.below(2); k > 0; --k) {
            const CommitHash& p = out[v.below(out.size())].hash;
            // Two draws can hit the same commit. The repeat is dropped, which leaves that commit
            // with one parent.
            if (std::find(c.parents.begin(), c.parents.end(), p) == c.parents.end()) c.parents.push_back(p);
        }
        c.contents = v.bytes(1 + v.below(200));
        out.push_back(std::move(c));
    }
    return out;
}

// Keeps the order of the history, so a boundary at a lower index was made earlier. TwoSides relies
// on this when it picks the starts and ends of its bundles.
std::vector<CommitHash> boundaries_of(const std::vector<NewCommit>& h) {
    std::vector<CommitHash> out;
    for (const auto& c : h) {
        if (is_boundary(c.hash)) out.push_back(c.hash);
    }
    return out;
}

// The inner optional is empty when the node has no records of the document, even if blobs fetched
// for it are in the store. Tests use this to tell an unknown document from a loaded one.
std::optional<std::vector<LoadedItem>> load(Network& net, const PeerId& at, const DocumentId& d) {
    auto r = net.run(at, load_doc(d));
    EXPECT_TRUE(r.has_value());
    return std::get<DocLoaded>(*r).items;
}

// Here `at` drives the sync and `peer` answers. A reconciliation that fails gives an error and no
// outcome, while a single document that fails is listed in an outcome that is present; `failure()`
// reports both kinds, so tests that expect success check that alone.
DocSynced sync(Network& net, const PeerId& at, const PeerId& peer, const DocumentId& root) {
    auto r = net.run(at, sync_doc(peer, root));
    EXPECT_TRUE(r.has_value());
    return std::get<DocSynced>(*r);
}

// Every stored record names a stored blob, and every blob sits under its own hash.
void expect_storage_sound(const harness::MemoryStore& store) {
    for (const auto& [k, v] : store.entries) {
        if (k.ns == StorageNamespace::blobs()) {
            // The hash is worked out again from the stored bytes, so a blob whose content was
            // changed on its way in would be caught here.
            EXPECT_EQ(BlobMeta::for_content(v).hash.to_hex(), k.components.at(0));
            continue;
        }
        std::optional<BlobMeta> blob;
        // The third part of a record's key gives its kind: "strata", or else a loose commit. Each
        // kind has its own decoder, but both lead to the blob the record names.
        if (k.components.at(2) == "strata") {
            auto s = decode_stored_stratum(v);
            // A failed ASSERT leaves this helper, not the test that called it.
            ASSERT_TRUE(s.has_value());
            blob = s->blob;
        } else {
            auto c = decode_stored_loose_commit(v);
            ASSERT_TRUE(c.has_value());
            blob = c->blob;
        }
        // The check goes from record to blob. A blob that no record names passes, as it must: a
        // download that was cut short, or commits covered by a local stratum, leave such blobs
        // behind.
        auto it = store.entries.find(StorageKey::blob(blob->hash));
        ASSERT_NE(it, store.entries.end()) << k.debug();
        EXPECT_EQ(it->second.size(), blob->size);
    }
}

struct TwoSides {
    Network net;
    harness::Values v;
    DocumentId root, only_a, only_b;
    explicit TwoSides(std::uint64_t seed) : v(seed) {
        net.add("a");
        net.add("b");
        root = v.doc();
        only_a = v.doc();
        only_b = v.doc();
        // Both sides edited the root; each linked a document of its own under it.
        auto shared = random_history(v, 40);
        auto on_a = shared, on_b = shared;
        auto more_a = random_history(v, 30), more_b = random_history(v, 25);
        // random_history gives its first commit no parents, so each extension would be a history
        // apart. Giving both first commits the last shared commit as parent makes the two sides
        // fork from the same point.
        more_a[0].parents = {shared.back().hash};
        more_b[0].parents = {shared.back().hash};
        on_a.insert(on_a.end(), more_a.begin(), more_a.end());
        on_b.insert(on_b.end(), more_b.begin(), more_b.end());
        net.run("a", add_commits(root, on_a));
        net.run("b", add_commits(root, on_b));
        // A document is reconciled because it is linked under the root; without these links the
        // sync of the root would not find only_a or only_b.
        net.run("a", add_link(root, only_a));
        net.run("b", add_link(root, only_b));

        auto a_doc = random_history(v, 120);
        net.run("a", add_commits(only_a, a_doc));
        // Strata over a's own document, one covering another.
        auto bs = boundaries_of(a_doc);
        if (bs.size() >= 3) {
            // The fields are content, checkpoints, end and start. This stratum runs from bs[0] to
            // bs[2] with a checkpoint at bs[1], and the next one, from bs[0] to bs[1], lies inside
            // it.
            net.run("a", add_bundle(only_a, LoadedBundle{v.bytes(64), {bs[1]}, bs[2], bs[0]}));
            net.run("a", add_bundle(only_a, LoadedBundle{v.bytes(32), {}, bs[1], bs[0]}));
        }
        net.run("a", add_bundle(only_a, LoadedBundle{v.bytes(16), {}, a_doc.back().hash, std::nullopt}));
        net.run("b", add_commits(only_b, random_history(v, 60)));
    }
};

TEST(TwoEngines, SyncDocMakesBothSidesLoadTheSame) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        TwoSides t(seed);
        auto result = sync(t.net, "a", "b", t.root);
        ASSERT_FALSE(result.failure().has_value()) << *result.failure();
        // The root differs on both sides, so it is decoded both as a local and as a remote symbol
        // and the set merges the two. only_a is found as local only and only_b as remote only, yet
        // one sync started from a settles all three, since each document is synced in both
        // directions.
        EXPECT_EQ(result.outcome->synced_docs, (std::set<DocumentId>{t.root, t.only_a, t.only_b}));
        EXPECT_TRUE(result.outcome->found);
        // These are a's fetches from b. What b lacks travels the other way inside UploadCommits
        // with its bytes inline and adds nothing to this count.
        EXPECT_GT(t.net.requests_sent["FetchBlobPart"], 0u);
        for (const auto& d : {t.root, t.only_a, t.only_b}) {
            auto on_a = load(t.net, "a", d);
            auto on_b = load(t.net, "b", d);
            ASSERT_TRUE(on_a.has_value() && on_b.has_value());
            // Equality takes in the checkpoints of bundles as well. They survive here because a's
            // strata reach b by upload, whose tree part carries checkpoints, unlike the metadata a
            // fetch works from.
            EXPECT_EQ(*on_a, *on_b) << d.to_base58();
        }
        expect_storage_sound(t.net.node("a").store);
        expect_storage_sound(t.net.node("b").store);

        // Nothing differs any more: one round trip, nothing fetched, nothing written.
        t.net.requests_sent.clear();
        // Comparing the number of puts, not the entries, also catches a rewrite of bytes that are
        // already there.
        std::size_t puts_a = t.net.node("a").store.puts, puts_b = t.net.node("b").store.puts;
        auto second = sync(t.net, "a", "b", t.root);
        ASSERT_FALSE(second.failure().has_value());
        EXPECT_TRUE(second.outcome->synced_docs.empty());
        EXPECT_EQ(t.net.requests_sent["FetchBlobPart"], 0u);
        // With equal sides the symbols that come with the CreateSnapshot answer are enough to
        // decode an empty difference, so no further round is asked for.
        EXPECT_EQ(t.net.requests_sent["SnapshotSymbols"], 0u);
        EXPECT_EQ(t.net.node("a").store.puts, puts_a);
        EXPECT_EQ(t.net.node("b").store.puts, puts_b);
    }
}

TEST(TwoEngines, AnEmptySideFetchesEverythingAndRestartsFromItsKeys) {
    harness::Values v(11);
    Network net;
    net.add("a");
    net.add("b");
    DocumentId root = v.doc();
    net.run("a", add_commits(root, random_history(v, 150)));
    // Shuffled completions let a child's blob arrive before its parent's, so the download has to
    // hold commits back and release them when the parent is stored.
    net.set_order(harness::CompletionOrder::Shuffled, 5);
    auto result = sync(net, "b", "a", root);
    ASSERT_FALSE(result.failure().has_value()) << *result.failure();
    EXPECT_EQ(result.outcome->synced_docs, std::set<DocumentId>{root});
    // b had no root of its own when it took its snapshot, so `found` is true here because the root
    // turned up among the documents only the peer has.
    EXPECT_TRUE(result.outcome->found);
    auto before = load(net, "b", root);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before, load(net, "a", root));

    // Persist b's keys as text lists, as a host does, and start a fresh engine over them.
    std::vector<std::pair<std::vector<std::string>, Bytes>> disk;
    // Copied out before b is added again, because the fresh node starts with a store of its own
    // that has to be filled from this list.
    for (const auto& [k, val] : net.node("b").store.entries) disk.emplace_back(k.to_text_list(), val);
    auto& fresh = net.add("b");
    for (const auto& [texts, val] : disk) fresh.store.entries.emplace(*StorageKey::from_text_list(texts), val);
    EXPECT_EQ(load(net, "b", root), before);
    net.requests_sent.clear();
    auto again = sync(net, "b", "a", root);
    ASSERT_FALSE(again.failure().has_value());
    // This also tests the keys. If one came back from its text form changed, b's snapshot would no
    // longer match a's and the root would be listed as differing.
    EXPECT_TRUE(again.outcome->synced_docs.empty());
    EXPECT_EQ(net.requests_sent["FetchBlobPart"], 0u);
}

TEST(TwoEngines, RootStoredNowhere) {
    Network net;
    net.add("a");
    net.add("b");
    harness::Values v(12);
    auto r = sync(net, "a", "b", v.doc());
    ASSERT_TRUE(r.outcome.has_value());
    // Neither source of `found` applies: the peer has no document that a lacks, and a's snapshot
    // has no root. This is still a reconciliation that succeeded, so there is an outcome and no
    // error.
    EXPECT_FALSE(r.outcome->found);
    EXPECT_TRUE(r.outcome->synced_docs.empty());
    EXPECT_NE(r.outcome->remote_snapshot_id, r.outcome->local_snapshot_id);
}

TEST(TwoEngines, LargeDifferencesAskForMoreSymbols) {
    harness::Values v(13);
    Network net;
    net.add("a");
    net.add("b");
    DocumentId root = v.doc();
    net.run("b", add_commits(root, random_history(v, 3)));
    for (int i = 0; i < 40; ++i) {
        DocumentId d = v.doc();
        net.run("b", add_commits(d, random_history(v, 2)));
        net.run("b", add_link(root, d));
    }
    auto r = sync(net, "a", "b", root);
    ASSERT_FALSE(r.failure().has_value()) << *r.failure();
    // The root and the 40 documents linked under it, none of which a holds.
    EXPECT_EQ(r.outcome->synced_docs.size(), 41u);
    EXPECT_GE(net.requests_sent["SnapshotSymbols"], 1u);
}

TEST(TwoEngines, AFetchedStratumIsBuiltFromThePeersMetadata) {
    harness::Values v(14);
    Network net;
    net.add("a");
    net.add("b");
    DocumentId root = v.doc();
    // The three hashes share a level and differ in the second argument, so start, checkpoint and
    // end cannot be mistaken for one another in the loaded bundle.
    CommitHash start = hash_with_level(3, 1), cp = hash_with_level(3, 2), end = hash_with_level(3, 3);
    Bytes content = v.bytes(40);
    net.run("b", add_bundle(root, LoadedBundle{content, {cp}, end, start}));
    auto r = sync(net, "a", "b", root);
    ASSERT_FALSE(r.failure().has_value()) << *r.failure();
    auto items = load(net, "a", root);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    // The summary carries no checkpoints, so the fetched stratum has none.
    EXPECT_EQ(std::get<LoadedBundle>(items->at(0)), (LoadedBundle{content, {}, end, start}));
    expect_storage_sound(net.node("a").store);
}

TEST(TwoEngines, BlobFetchesInFlightAreBounded) {
    harness::Values v(15);
    Network net;
    // The third limit is the cap on blob fetches in flight, which the test expects to see reached
    // at 3.
    net.add("a", harness::allow_all(), EngineLimits{1000, 16, 3});
    net.add("b");
    DocumentId root = v.doc();
    net.run("b", add_commits(root, random_history(v, 40)));
    std::size_t in_flight = 0, most = 0;
    // The hook sees frames in both directions. A request from a raises the count and b's answer
    // lowers it, so `most` ends as the largest number of fetches open at once.
    net.tamper = [&](const PeerId& from, const PeerId&, Bytes frame) -> std::optional<Bytes> {
        auto msg = decode_message(frame);
        const auto& rpc = std::get<RpcMessage>(msg.value());
        if (const auto* req = std::get_if<RequestMessage>(&rpc);
            req && from == "a" && std::holds_alternative<request::FetchBlobPart>(req->request)) {
            most = std::max(most, ++in_flight);
        }
        if (const auto* resp = std::get_if<ResponseMessage>(&rpc);
            resp && from == "b" && std::holds_alternative<response::FetchBlobPart>(resp->response)) {
            --in_flight;
        }
        return frame;
    };
    auto r = sync(net, "a", "b", root);
    ASSERT_FALSE(r.failure().has_value());
    EXPECT_EQ(net.requests_sent["FetchBlobPart"], 40u);
    // Exactly 3, not merely at most 3: with 40 blobs to fetch, a smaller peak would mean that the
    // download leaves allowed slots idle.
    EXPECT_EQ(most, 3u);
    EXPECT_EQ(load(net, "a", root), load(net, "b", root));
}

// A side that holds the start of a history takes in just the rest: the records it holds are
// neither fetched nor written again, however many there are and in whatever order they sort.
TEST(TwoEngines, ASideBehindStoresOnlyWhatItLacks) {
    harness::Values v(21);
    Network net;
    net.add("a");
    net.add("b");
    DocumentId root = v.doc();
    auto history = random_history(v, 90);
    // The first 60 commits name no parent outside themselves, so a holds a complete earlier state
    // of the history and lacks exactly the last 30.
    net.run("a", add_commits(root, std::vector<NewCommit>(history.begin(), history.begin() + 60)));
    net.run("b", add_commits(root, history));
    const std::size_t puts = net.node("a").store.puts;
    auto r = sync(net, "a", "b", root);
    ASSERT_FALSE(r.failure().has_value());
    EXPECT_EQ(net.requests_sent["FetchBlobPart"], 30u);
    EXPECT_EQ(net.node("a").store.puts - puts, 2 * 30u);  // a blob and a record each
    EXPECT_EQ(load(net, "a", root), load(net, "b", root));
}

// What a download stores is the tree it leads to, reduced: loose commits that a stratum the
// side already holds covers are fetched (their blobs stay, as for any fetch) but get no record.
TEST(TwoEngines, FetchedCommitsALocalStratumCoversGetNoRecord) {
    harness::Values v(23);
    Network net;
    net.add("a");
    net.add("b");
    DocumentId root = v.doc();
    const CommitHash p = v.commit(), e = hash_with_level(2, 7), h = v.commit();
    // Random hashes may come out as boundaries by chance, and this case needs e to be the one
    // boundary on the line.
    ASSERT_FALSE(is_boundary(p) || is_boundary(h));
    // b holds one line p <- e <- h, all loose; a holds only a stratum that ends at e.
    net.run("b", add_commits(root, {NewCommit{p, {}, v.bytes(20)}, NewCommit{e, {p}, v.bytes(20)},
                                    NewCommit{h, {e}, v.bytes(20)}}));
    net.run("a", add_bundle(root, LoadedBundle{v.bytes(30), {}, e, std::nullopt}));
    auto r = sync(net, "a", "b", root);
    ASSERT_FALSE(r.failure().has_value()) << *r.failure();
    // The comparison lists all three commits as lacking, so all are fetched; the reduction then
    // decides which get a record. The stratum has no start and ends at e, so it covers p and e.
    // Since e is not going to be stored, h does not count it as an awaited parent and is stored
    // without waiting.
    EXPECT_EQ(net.requests_sent["FetchBlobPart"], 3u);
    std::vector<CommitHash> filed;
    for (const auto& [k, value] : net.node("a").store.entries) {
        if (k.ns == StorageNamespace::stratrees() && k.components.at(2) == "loose_commits") {
            filed.push_back(decode_stored_loose_commit(value)->hash);
        }
    }
    EXPECT_EQ(filed, std::vector<CommitHash>{h});
    expect_storage_sound(net.node("a").store);
}

// A peer that stops answering part-way (its session ended): what arrived is kept, parents
// before children, and the next sync fetches only the rest.
TEST(TwoEngines, ADownloadCutShortKeepsWhatArrivedParentsFirst) {
    // Which of b's blob answers reach a: the first `through`, or all but the one at `through`.
    struct Case {
        const char* name;
        bool only_one_lost;
    } cases[] = {{"the answers stop", false}, {"one answer is lost", true}};
    // Along a single line the fetch order is the line's own order, so answer k carries the blob of
    // line[k]. With `through` at 12, line[0] to line[11] arrive in both cases. When one answer is
    // lost, line[12] never comes while later blobs still do through the other fetch slots; their
    // commits stay held, each behind its parent.
    const std::size_t n = 40, through = 12;
    for (const auto& c : cases) {
        harness::Values v(41);
        Network net;
        net.add("a", harness::allow_all(), EngineLimits{1000, 16, 5});
        net.add("b");
        DocumentId root = v.doc();
        // One line of edits: each the child of the one before.
        std::vector<NewCommit> line;
        for (std::size_t i = 0; i < n; ++i) {
            NewCommit commit{v.commit(), {}, v.bytes(1 + v.below(60))};
            if (i > 0) commit.parents = {line.back().hash};
            line.push_back(std::move(commit));
        }
        net.run("b", add_commits(root, line));
        std::size_t answers = 0;
        net.tamper = [&](const PeerId& from, const PeerId&, Bytes frame) -> std::optional<Bytes> {
            auto msg = decode_message(frame);
            const auto* resp = std::get_if<ResponseMessage>(&std::get<RpcMessage>(msg.value()));
            if (from != "b" || !resp || !std::holds_alternative<response::FetchBlobPart>(resp->response)) return frame;
            const std::size_t k = answers++;
            // Returning nothing drops the frame. The count goes up for dropped answers too, so k
            // is the answer's place among all that b gave.
            if (c.only_one_lost ? k == through : k >= through) return std::nullopt;
            return frame;
        };
        auto story = sync_doc("b", root);
        // The id is noted first because the story is moved into `run`, and abandoning it later
        // needs the id.
        const StoryId id = story.first;
        // The lost answers leave fetches that never finish, so the story gives no result and stays
        // pending until it is abandoned. A second attempt to abandon it returns false, as the
        // engine no longer knows the id.
        EXPECT_FALSE(net.run("a", std::move(story)).has_value()) << c.name;
        EXPECT_TRUE(net.node("a").engine.abandon_story(id)) << c.name;
        EXPECT_FALSE(net.node("a").engine.abandon_story(id)) << c.name;
        EXPECT_EQ(net.node("a").engine.pending_task_count(), 0u) << c.name;
        EXPECT_EQ(net.node("a").engine.state().pending_job_count(), 0u) << c.name;

        // Kept: the first `through` edits of the line, which is all that arrived with every
        // parent before it.
        auto kept = load(net, "a", root);
        ASSERT_TRUE(kept.has_value()) << c.name;
        std::set<CommitHash> got, want;
        for (const auto& item : *kept) got.insert(std::get<LoadedCommit>(item).hash);
        for (std::size_t i = 0; i < through; ++i) want.insert(line[i].hash);
        EXPECT_EQ(got, want) << c.name;
        expect_storage_sound(net.node("a").store);

        net.tamper = nullptr;
        net.requests_sent.clear();
        auto again = sync(net, "a", "b", root);
        ASSERT_FALSE(again.failure().has_value()) << c.name << ": " << *again.failure();
        // 40 - 12 = 28 fetches in both cases. When one answer was lost, the blobs after it are
        // already in a's store, but the comparison goes by records, so they are asked for again.
        EXPECT_EQ(net.requests_sent["FetchBlobPart"], n - through) << c.name;
        EXPECT_EQ(load(net, "a", root), load(net, "b", root)) << c.name;
    }
}

// A large download asks for memory to be given back as it starts, as it ends and as the next
// sync starts, once each, also when it was cut short; a small one never does.
TEST(TwoEngines, ALargeDownloadGivesMemoryBackAsItEndsAndAsTheNextSyncStarts) {
    struct Case {
        const char* name;
        std::size_t large;     // EngineLimits::release_after_records
        bool cut_short;        // b's answers stop after the first few
        // Totals since the node was added, not counts per sync. For "large", the download of 40
        // records releases at its start and its end (2), the second sync releases once as it
        // starts (3), and the third follows a sync that downloaded nothing and adds none.
        std::size_t after_first, after_second, after_third;
    } cases[] = {
        {"large", 10, false, 2, 3, 3},
        {"small", 100, false, 0, 0, 0},
        // The second sync starts after a large download and fetches what is left, more than 10
        // again: once as the sync starts, once as its download starts and once as it ends.
        {"cut short", 10, true, 1, 4, 5},
    };
    for (const auto& c : cases) {
        harness::Values v(43);
        Network net;
        std::size_t released = 0;
        std::vector<std::size_t> loads_then;  // a's store loads at each release
        EngineLimits limits;
        limits.release_after_records = c.large;
        // Set before node a exists, which works because the callback looks the node up when it is
        // called. Noting the store's loads at that moment places each release among a's reads.
        limits.release_memory = [&] {
            ++released;
            loads_then.push_back(net.node("a").store.loads);
        };
        net.add("a", harness::allow_all(), limits);
        net.add("b");
        DocumentId root = v.doc();
        net.run("b", add_commits(root, random_history(v, 40)));
        std::size_t answers = 0;
        if (c.cut_short) {
            net.tamper = [&](const PeerId& from, const PeerId&, Bytes frame) -> std::optional<Bytes> {
                auto msg = decode_message(frame);
                const auto* resp = std::get_if<ResponseMessage>(&std::get<RpcMessage>(msg.value()));
                if (from != "b" || !resp || !std::holds_alternative<response::FetchBlobPart>(resp->response)) return frame;
                // Five answers pass, so 35 of the 40 records are left for the second sync, still
                // above the limit of 10. The abandoned download never reaches its end, which is
                // why the first count is 1 and not 2.
                return answers++ < 5 ? std::optional<Bytes>(frame) : std::nullopt;
            };
            auto story = sync_doc("b", root);
            const StoryId id = story.first;
            EXPECT_FALSE(net.run("a", std::move(story)).has_value()) << c.name;
            EXPECT_TRUE(net.node("a").engine.abandon_story(id)) << c.name;
            net.tamper = nullptr;
        } else {
            EXPECT_FALSE(sync(net, "a", "b", root).failure().has_value()) << c.name;
        }
        EXPECT_EQ(released, c.after_first) << c.name;
        const std::size_t loads_before = net.node("a").store.loads;
        EXPECT_FALSE(sync(net, "a", "b", root).failure().has_value()) << c.name;
        EXPECT_EQ(released, c.after_second) << c.name;
        // The next sync gives memory back once it has taken its own snapshot, whose scratch
        // reuses what the download left freed.
        if (c.after_second > c.after_first) {
            // `after_first` releases came before the second sync, so this index is the first
            // release made during it. A load count above `loads_before` shows that a had already
            // read its store by then.
            EXPECT_GT(loads_then.at(c.after_first), loads_before) << c.name;
        }
        EXPECT_FALSE(sync(net, "a", "b", root).failure().has_value()) << c.name;
        EXPECT_EQ(released, c.after_third) << c.name;
        EXPECT_EQ(load(net, "a", root), load(net, "b", root)) << c.name;
    }
}

// ---- peers that misbehave --------------------------------------------------------------------

struct BadPeer {
    Network net;
    // The members are initialised in the order they are declared, and both `root` and `history`
    // draw from `v`, so `v` has to stay ahead of them.
    harness::Values v{21};
    DocumentId root = v.doc();
    std::vector<NewCommit> history = random_history(v, 30);
    std::size_t puts_before = 0;
    BadPeer() {
        // The first limit is the number of symbol rounds. It is set to 5 so that peers whose
        // symbols never decode are given up on soon, and the expected error texts name that
        // number.
        net.add("a", harness::allow_all(), EngineLimits{5, 16, 32});
        net.run("a", add_commits(root, history));
        puts_before = net.node("a").store.puts;
    }
    DocSynced sync_with(const PeerId& p) { return sync(net, "a", p, root); }
};

Response snapshot_of(const std::vector<CodedSymbol>& symbols) {
    return response::CreateSnapshot{SnapshotId::random(), symbols};
}

TEST(BadPeers, RefusedOrMistypedAnswersEndTheReconciliation) {
    struct Case {
        const char* name;
        std::function<std::optional<Response>(const Request&)> answer;
        std::string error;
    } cases[] = {
        {"error", [](const Request&) -> std::optional<Response> { return response::Err{"go away"}; }, "go away"},
        {"wrong kind", [](const Request&) -> std::optional<Response> { return response::Listen{}; },
         "Incorrect response type"},
        {"empty symbol lists",
         [](const Request& r) -> std::optional<Response> {
             // Each empty list is used up at once and leads to another request. Five rounds are
             // asked for, and the need for a sixth raises the error; without the limit this peer
             // would keep the loop going for ever.
             if (std::holds_alternative<request::CreateSnapshot>(r)) return snapshot_of({});
             return response::SnapshotSymbols{};
         },
         "the difference did not decode within 5 symbol rounds"},
        {"symbols that never decode",
         [](const Request& r) -> std::optional<Response> {
             CodedSymbol junk;
             junk.count = 3;
             junk.hash_sum = 7;
             if (std::holds_alternative<request::CreateSnapshot>(r)) return snapshot_of({junk});
             return response::SnapshotSymbols{{junk}};
         },
         "the difference did not decode within 5 symbol rounds"},
        {"snapshot forgotten",
         [](const Request& r) -> std::optional<Response> {
             if (std::holds_alternative<request::CreateSnapshot>(r)) return snapshot_of({});
             return response::Err{"no such snapshot"};
         },
         "no such snapshot"},
    };
    for (const auto& c : cases) {
        BadPeer t;
        t.net.add_script("bad", [&](const Envelope& in) {
            std::vector<RpcMessage> out;
            if (const auto* req = std::get_if<RequestMessage>(&in.message)) {
                // The answer repeats the request's id, which is how a matches it to the request it
                // has open.
                if (auto a = c.answer(req->request)) out.push_back(ResponseMessage{req->id, *a});
            }
            return out;
        });
        auto r = t.sync_with("bad");
        EXPECT_FALSE(r.outcome.has_value()) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.failure(), c.error);
        // Documents are synced after the difference has been decoded, so a reconciliation that
        // fails before that must leave a's store untouched.
        EXPECT_EQ(t.net.node("a").store.puts, t.puts_before) << c.name;
    }
}

TEST(BadPeers, TamperedOrRefusedFetchesStoreNothingOfTheDocument) {
    enum Mode { FlipBlobByte, RefuseBlob, RefuseSummary, AckInsteadOfBlob };
    for (Mode mode : {FlipBlobByte, RefuseBlob, RefuseSummary, AckInsteadOfBlob}) {
        harness::Values v(31);
        Network net;
        net.add("a");
        net.add("b");
        DocumentId root = v.doc();
        net.run("b", add_commits(root, random_history(v, 20)));
        net.tamper = [&](const PeerId& from, const PeerId&, Bytes frame) -> std::optional<Bytes> {
            if (from != "b") return frame;
            auto msg = decode_message(frame);
            auto& rpc = std::get<RpcMessage>(msg.value());
            auto* resp = std::get_if<ResponseMessage>(&rpc);
            if (resp == nullptr) return frame;
            if (auto* part = std::get_if<response::FetchBlobPart>(&resp->response)) {
                // The size stays right and the hash does not, so it is the comparison of the
                // content's hash that has to reject the blob.
                if (mode == FlipBlobByte && !part->bytes.empty()) part->bytes[0] ^= 0x55;
                if (mode == RefuseBlob) resp->response = response::Err{"no such blob"};
                if (mode == AckInsteadOfBlob) resp->response = response::UploadCommits{};
            }
            // This refuses the answer that lists what b has, so the document fails before a single
            // blob is asked for. The other modes fail at the blob fetches.
            if (mode == RefuseSummary && std::holds_alternative<response::FetchStratree>(resp->response)) {
                resp->response = response::Err{"not today"};
            }
            return encode_message(msg.value());
        };
        auto r = sync(net, "a", "b", root);
        // The reconciliation itself succeeds here, so there is an outcome, and the failure is
        // listed under the document with the text of the error that ended its sync.
        ASSERT_TRUE(r.outcome.has_value());
        ASSERT_EQ(r.outcome->failed_docs.count(root), 1u) << mode;
        const std::string& why = r.outcome->failed_docs.at(root);
        switch (mode) {
            case FlipBlobByte: EXPECT_NE(why.find("does not match its hash and size"), std::string::npos) << why; break;
            case RefuseBlob: EXPECT_EQ(why, "no such blob"); break;
            case RefuseSummary: EXPECT_EQ(why, "not today"); break;
            case AckInsteadOfBlob: EXPECT_EQ(why, "Incorrect response type"); break;
        }
        ASSERT_TRUE(r.failure().has_value());
        for (const auto& [k, val] : net.node("a").store.entries) {
            // Blobs are allowed to remain, but a record is stored after its own blob has passed
            // the check, and in these modes none does.
            EXPECT_EQ(k.ns, StorageNamespace::blobs()) << "a record was saved: " << k.debug();
        }
        expect_storage_sound(net.node("a").store);
        EXPECT_FALSE(load(net, "a", root).has_value());
    }
}

}  // namespace
}  // namespace norvex::sorvane
