/*
 * Tests that changes come out with their dependencies first, and that flushes and re-seals carry
 * them into the engine and kv.bin without losing or repeating any. The ordering tests need only
 * bare documents and hand-made commit hashes. The flush tests share a fixture: an edit goes into
 * the fixture's own document, is merged into the project's, and reaches the engine by a flush,
 * after which the project's record is read under the engine lock. A gate around the kv.bin writer
 * holds or fails writes on demand. The last test decrypts the sealed copies as a second member and
 * checks the history they form.
 */
#include "p2p/engine/commits.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <condition_variable>
#include <set>

#include "mintrel/engine_harness.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {
namespace {

using testing::Device;
using testing::edit;
using testing::until;

// Every byte is n, so different arguments give different hashes without sealing anything; the
// ordering looks only at whether a change is mapped, not at what it maps to.
sorvane::CommitHash commit_of(std::uint8_t n) {
    sorvane::CommitHash h;
    h.bytes.fill(n);
    return h;
}

std::vector<automerge::ChangeHash> hashes(const std::vector<automerge::Change>& changes) {
    std::vector<automerge::ChangeHash> out;
    for (const auto& c : changes) out.push_back(c.hash());
    return out;
}

// The history is c0, then a1 and a2 in a chain on one side and b1 on the other. From nothing
// mapped, c0 is generation 0, a1 and b1 are 1, and a2 is 2.
TEST(ChangeOrdering, GenerationsFirstThenTheDocumentsOrder) {
    automerge::Document doc;
    const auto c0 = edit(doc, "k", "0");
    // Forked before a1 exists, so b1 depends on c0 alone.
    automerge::Document other = doc.fork_at(doc.heads());
    const auto a1 = edit(doc, "a", "1");
    const auto a2 = edit(doc, "a", "2");
    const auto b1 = edit(other, "b", "1");
    doc.merge(other);
    // The expected lists below rest on this order, since ties inside a generation follow it: a1
    // stands before b1 here, so it does in the results too.
    ASSERT_EQ(hashes(doc.changes()), (std::vector<automerge::ChangeHash>{c0, a1, a2, b1}));

    struct Case {
        const char* name;
        ChangeCommits mapped;
        std::vector<automerge::ChangeHash> expected;
    };
    const std::vector<Case> cases = {
        // b1 waits on nothing new, so it comes before a2, which waits on a1.
        {"two branches on a mapped root", {{c0, commit_of(1)}}, {a1, b1, a2}},
        {"one branch mapped", {{c0, commit_of(1)}, {a1, commit_of(2)}}, {a2, b1}},
        {"everything (re-adding all)", {}, {c0, a1, b1, a2}},
        {"nothing new", {{c0, commit_of(1)}, {a1, commit_of(2)}, {a2, commit_of(3)}, {b1, commit_of(4)}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashes(order_changes_by_deps(doc, c.mapped)), c.expected);
    }
}

// Each edit depends on the one before, so there are 2000 generations of one change each. With an
// empty map nothing counts as placed, and the first change is the only one ready at the start.
TEST(ChangeOrdering, ALongChainComesOutInOrder) {
    automerge::Document doc;
    std::vector<automerge::ChangeHash> chain;
    for (int i = 0; i < 2000; ++i) chain.push_back(edit(doc, "k", std::to_string(i)));
    EXPECT_EQ(hashes(order_changes_by_deps(doc, {})), chain);
}

TEST(ChangeOrdering, ABatchToApplyComesOutDependenciesFirst) {
    automerge::Document doc;
    const auto c0 = edit(doc, "k", "0");
    automerge::Document other = doc.fork_at(doc.heads());
    const auto a1 = edit(doc, "a", "1");
    const auto a2 = edit(doc, "a", "2");
    const auto b1 = edit(other, "b", "1");
    doc.merge(other);
    // Lets a case name its batch by hash and in an order the document itself would not give.
    std::map<automerge::ChangeHash, automerge::Change> by_hash;
    for (const auto& c : doc.changes()) by_hash.emplace(c.hash(), c);
    auto batch = [&](std::vector<automerge::ChangeHash> hs) {
        std::vector<automerge::Change> out;
        for (const auto& h : hs) out.push_back(by_hash.at(h));
        return out;
    };
    struct Case {
        const char* name;
        std::vector<automerge::ChangeHash> given, expected;
    };
    // Inside a generation the given order decides, not the document's. Reversed, {a2, b1, a1, c0}
    // has c0 at 0, b1 and a1 at 1 and a2 at 2; b1 was given before a1, so it stays ahead of it.
    const std::vector<Case> cases = {
        {"reversed", {a2, b1, a1, c0}, {c0, b1, a1, a2}},
        // c0 is already in the document: what depends on it is free to go first.
        {"a dependency outside the batch", {a2, b1, a1}, {b1, a1, a2}},
        {"already in order", {c0, a1, b1, a2}, {c0, a1, b1, a2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashes(order_changes_for_apply(batch(c.given))), c.expected);
    }
    // A long chain loaded backwards applies in one pass.
    automerge::Document chain_doc;
    std::vector<automerge::ChangeHash> chain;
    for (int i = 0; i < 2000; ++i) chain.push_back(edit(chain_doc, "k", std::to_string(i)));
    auto backwards = chain_doc.changes();
    std::reverse(backwards.begin(), backwards.end());
    // The worst input for a library that retries: each change given comes before its dependency.
    // The sort still places it by generation, so the last change given comes out first.
    EXPECT_EQ(hashes(order_changes_for_apply(std::move(backwards))), chain);
}

TEST(ChangeOrdering, ADependencyWithoutACommitIsNamed) {
    automerge::Document doc;
    const auto c0 = edit(doc, "k", "0");
    try {
        map_deps_to_commits({c0}, {});
        ADD_FAILURE() << "mapped a dependency that has no commit";
    } catch (const P2pError& e) {
        EXPECT_EQ(std::string(e.what()), "change dep " + c0.hex() + " has no commit mapping");
    }
    // The same dependency with a mapping gives its commit, so the throw above comes from the
    // missing entry and not from the change.
    EXPECT_EQ(map_deps_to_commits({c0}, {{c0, commit_of(5)}}), std::vector<sorvane::CommitHash>{commit_of(5)});
}

// ---- flushing ----

template <typename T>
asio::awaitable<bool> failure_of(asio::awaitable<T> aw) {
    // Catches any std::exception, not just P2pError, because the refresh it is used on may fail
    // with an error of the engine's or the document library's own.
    try {
        co_await std::move(aw);
    } catch (const std::exception&) {
        co_return true;
    }
    co_return false;
}

// Holds kv.bin writes until the test lets them go, or fails them.
struct KvGate {
    std::mutex m;
    std::condition_variable cv;
    // Open and not failing at first, so set-up and tests that don't touch the gate write as usual.
    // Both flags are read under the mutex.
    bool open = true;
    bool fail = false;
    // Counted before the wait, so a test can see that a write has arrived while it is still held;
    // `written` moves only after the bytes are on disk.
    int entered = 0;
    int written = 0;
    FileWriter writer() {
        // Captures the gate by pointer, so the gate must outlive each node that writes through it.
        // The fixture declares it before `node`, which is therefore destroyed first.
        return [this](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
            std::unique_lock l(m);
            ++entered;
            cv.wait(l, [this] { return open; });
            if (fail) throw P2pError("writing " + path.string() + ": input/output error");
            // The file is written without the mutex, so `set` and `entered_count` don't wait for
            // the disk.
            l.unlock();
            write_file_atomic(path, bytes);
            std::lock_guard again(m);
            ++written;
        };
    }
    void set(bool o, bool f = false) {
        {
            std::lock_guard l(m);
            open = o;
            fail = f;
        }
        // Wakes a held write, which then looks at `fail` as set here: opening with f true lets it
        // go on only to throw.
        cv.notify_all();
    }
    int entered_count() {
        std::lock_guard l(m);
        return entered;
    }
};

struct FlushTest : ::testing::Test {
    asio::io_context io;
    Device dev{io};
    KvGate gate;
    std::shared_ptr<EngineNode> node;
    automerge::Document doc;
    const std::string id = "proj";

    // Leaves the project with one change, "name" = "first", in both the fixture's document and the
    // engine's. The membership entry is made before the engine document.
    void SetUp() override {
        testing::run(io, [&]() -> asio::awaitable<void> {
            EngineStateOptions o;
            o.kv_write = gate.writer();
            node = co_await dev.load(std::move(o));
            edit(doc, "name", "first");
            co_await create_project(dev.auth, id);
            co_await create_engine_doc(*node, id, doc);
        }());
    }
    // Opens the gate first, since a write still waiting on it could not finish while the node
    // closes. The node may be null where a test dropped it and failed to load another.
    void TearDown() override {
        gate.set(true);
        if (node) testing::run(io, testing::close_node(*node));
    }
    // The project's record, read under the lock.
    template <typename F>
    auto with_record(F f) {
        // The result type is the callable's, so lambdas returning a map or a count hand back a
        // copy that can be compared after the lock is released.
        return testing::run(io, [&]() -> asio::awaitable<std::invoke_result_t<F&, ProjectRecord&>> {
            auto held = co_await lock_engine(*node);
            co_return f(node->core(*held).registry.at(id));
        }());
    }
    void merge_edit(const std::string& key, const std::string& value) {
        edit(doc, key, value);
        // A failed ASSERT here ends this helper only; the calling test carries on to its next
        // line.
        ASSERT_TRUE(testing::run(io, merge_into_project_doc(*node, id, doc)));
    }
    // Gives the error's text, or nothing on success, so ASSERT_FALSE(flush()) means that the flush
    // worked. An exception other than P2pError is not caught here.
    std::optional<std::string> flush(bool re_add_all = false) {
        return testing::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
            try {
                co_await add_commits_to_doc(*node, id, re_add_all);
            } catch (const P2pError& e) {
                co_return e.what();
            }
            co_return std::nullopt;
        }());
    }
    std::uint64_t published() {
        return with_record([&](ProjectRecord&) { return std::uint64_t{0}; }),
               testing::run(io, [&]() -> asio::awaitable<std::uint64_t> {
                   auto held = co_await lock_engine(*node);
                   auto& kv = node->core(*held).kv;
                   // Compared before and after a flush, an equal number shows that nothing more
                   // was published to kv.bin.
                   co_return kv ? kv->published() : 0;
               }());
    }
};

TEST_F(FlushTest, FlushedEditsComeBackAfterARestart) {
    ASSERT_FALSE(flush());
    merge_edit("name", "second");
    merge_edit("tag", "x");
    ASSERT_FALSE(flush());
    const auto before = published();
    // Nothing new: no engine run, nothing written.
    ASSERT_FALSE(flush());
    // The heads, seal count and reader key heads still equal the mark the last flush left, so
    // add_commits_to_doc returns before it plans or seals anything.
    EXPECT_EQ(published(), before);

    testing::run(io, testing::close_node(*node));
    node.reset();
    testing::run(io, [&]() -> asio::awaitable<void> {
        // Loaded with the default options, so what follows depends on the files the first node
        // wrote and not on its memory.
        node = co_await dev.load();
        co_await startup_refresh_projects(*node);
        auto got = co_await registered_project_doc(*node, id);
        EXPECT_TRUE(got);
        // An EXPECT does not stop on failure and an ASSERT cannot be used in a coroutine, as it
        // returns; this check keeps the null document from being read.
        if (got) {
            EXPECT_EQ(got->heads(), doc.heads());
        }
    }());
    // One mapping per change: the refresh after a restart rebuilds the map in full, so no change
    // would be offered to the engine a second time.
    EXPECT_EQ(with_record([](ProjectRecord& r) { return r.change_commits.size(); }), doc.changes().size());
}

TEST_F(FlushTest, AFlushAnswersOnlyOnceKvBinHoldsIt) {
    bool done = false;
    std::optional<std::string> error;
    testing::run(io, [&]() -> asio::awaitable<void> {
        gate.set(false);
        // Spawned rather than awaited: the flush cannot answer until the gate opens, and the gate
        // is opened further down in this same coroutine.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    co_await add_commits_to_doc(*node, id);
                } catch (const P2pError& e) {
                    error = e.what();
                }
                done = true;
            },
            asio::detached);
        co_await until([&] { return gate.entered_count() == 1; });
        // The write is held: the flush has not answered, and the engine lock is free again.
        EXPECT_FALSE(done);
        // add_commits_to_doc unlocks the engine before it waits for kv.bin, so a slow disk does
        // not hold up other work on the engine.
        EXPECT_FALSE(node->lock.locked());
        gate.set(true);
        // The spawned coroutine writes to `done` and `error` by reference, so it has to end before
        // the test moves on.
        co_await until([&] { return done; });
    }());
    EXPECT_FALSE(error) << *error;

    merge_edit("name", "third");
    // The write is let through and throws at once. The caller sees the kv writer's message, not
    // the gate's own text. The edit just before gives the flush something to write.
    gate.set(true, true);
    EXPECT_EQ(flush(), "kv.bin write failed");
}

TEST_F(FlushTest, AFailedFlushLeavesTheChangeMapsAsTheyWere) {
    ASSERT_FALSE(flush());
    const auto mapped = with_record([](ProjectRecord& r) { return r.change_commits; });
    const auto applied = with_record([](ProjectRecord& r) { return r.applied_commits; });
    // Re-adding every change fails at the encryption: the project's entry is gone.
    const auto entry = *dev.auth->find_project(id);
    dev.auth->remove_project(id);
    // The engine's registry still holds the project, so this is the membership side's error,
    // raised before add_sealed could touch the maps.
    EXPECT_EQ(flush(true), "unknown project " + id);
    dev.auth->put_project(id, entry);
    EXPECT_EQ(with_record([](ProjectRecord& r) { return r.change_commits; }), mapped);
    EXPECT_EQ(with_record([](ProjectRecord& r) { return r.applied_commits; }), applied);
    // So the next plain flush has nothing to add, instead of a second copy of the history.
    const auto before = published();
    ASSERT_FALSE(flush());
    EXPECT_EQ(published(), before);
}

TEST_F(FlushTest, AProjectWhoseRefreshFailedIsNotFlushed) {
    with_record([](ProjectRecord& r) {
        r.refresh_failed = true;
        return 0;
    });
    EXPECT_EQ(flush(), "project " + id + " failed its last refresh; sync it before flushing");
    // The flag is checked at the first look into the record, ahead of planning and encryption.
    EXPECT_EQ(published(), 0u);
}

TEST_F(FlushTest, AFailedStartUpRefreshHoldsFlushesUntilTheProjectRefreshes) {
    // The engine holds this device's second change; then the device's document is rolled back
    // to before it (a restored copy) and edited again, so the same actor's second change
    // exists twice with different content.
    automerge::Document ahead = doc;
    // Only the copy gets this change; `doc` stays one change behind, which makes it the restored
    // copy further down.
    edit(ahead, "name", "second");
    ASSERT_TRUE(testing::run(io, merge_into_project_doc(*node, id, ahead)));
    ASSERT_FALSE(flush());
    testing::run(io, testing::close_node(*node));
    node.reset();
    edit(doc, "name", "other second");

    testing::LogCapture log;
    testing::run(io, [&]() -> asio::awaitable<void> {
        node = co_await dev.load();
        EXPECT_TRUE(co_await merge_into_project_doc(*node, id, doc));
        co_await startup_refresh_projects(*node);
    }());
    // The start-up refresh logs the failure and returns instead of throwing, so the flag on the
    // record is what later stops a flush.
    EXPECT_EQ(log.matching("sorvane: startup refresh of project " + id + " failed").size(), 1u);
    EXPECT_TRUE(with_record([](ProjectRecord& r) { return r.refresh_failed; }));

    // Flushing now would hand the engine the conflicting change.
    const auto before = published();
    EXPECT_EQ(flush(), "project " + id + " failed its last refresh; sync it before flushing");
    EXPECT_EQ(published(), before);
    // Still conflicting: a later refresh fails too, and the project stays held.
    EXPECT_TRUE(testing::run(io, failure_of(refresh_project_doc(*node, id))));
    EXPECT_TRUE(flush());

    // The local copy dropped, a refresh succeeds and the project flushes again.
    with_record([](ProjectRecord& r) {
        r.doc = automerge::Document();
        return 0;
    });
    testing::run(io, refresh_project_doc(*node, id));
    EXPECT_FALSE(with_record([](ProjectRecord& r) { return r.refresh_failed; }));
    // The engine's history is what comes back: the document ends at the copy's "second", and the
    // conflicting "other second" is gone with the dropped document.
    EXPECT_EQ(with_record([](ProjectRecord& r) { return r.doc.heads(); }), ahead.heads());
    EXPECT_EQ(flush(), std::nullopt);
}

// A reader admitted after the history was sealed opens it through the copies sealed for it: a
// copy names as parents the copies of its change's dependencies, so what the reader opens is a
// history of its own that ends where the document does, with no copy left a head beside it.
// A flush that found nothing leaves the next one nothing to walk, until the document, its seals
// or the project's readers move.
TEST_F(FlushTest, AFlushAfterOneThatFoundNothingStillTakesNewEditsAndReaders) {
    ASSERT_FALSE(flush());
    ASSERT_FALSE(flush());
    auto state = [&] {
        return with_record([](ProjectRecord& r) { return std::pair(r.change_commits.size(), r.seals.size()); });
    };
    const auto [mapped, sealed] = state();
    ASSERT_EQ(mapped, doc.changes().size());

    merge_edit("name", "second");
    ASSERT_FALSE(flush());
    // One edit is one change, so it adds one mapping and one seal.
    EXPECT_EQ(state(), std::pair(mapped + 1, sealed + 1)) << "an edit after a flush that found nothing";
    ASSERT_FALSE(flush());
    EXPECT_EQ(state(), std::pair(mapped + 1, sealed + 1));

    // A reader admitted since gets every change sealed again at the next flush, with no edit.
    auto reader = MembershipAuth::in_memory(io.get_executor(), dev.pool, generate_signing_key());
    testing::run(io, [&]() -> asio::awaitable<void> {
        const auto member = co_await receive_contact_card_bytes(dev.auth, co_await local_contact_card_bytes(reader));
        co_await add_member_to_doc(dev.auth, id, member, mintrel::Access::Read);
    }());
    ASSERT_FALSE(flush());
    // Only the readers' key heads differ from the mark here, and that alone must send the flush on
    // to plan. Copies add seals but leave the change map as it was: with two changes, seals go
    // from sealed + 1 to sealed + 3 while mappings stay at mapped + 1.
    EXPECT_EQ(state(), std::pair(mapped + 1, sealed + 1 + doc.changes().size())) << "a reader admitted since";
}

TEST_F(FlushTest, TheCopiesSealedForALaterReaderFormAHistoryItOpensWhole) {
    // A chain with a branch merged into it: the next change depends on two.
    automerge::Document branch = doc.fork_at(doc.heads());
    merge_edit("a", "1");
    merge_edit("a", "2");
    edit(branch, "b", "1");
    doc.merge(branch);
    ASSERT_TRUE(testing::run(io, merge_into_project_doc(*node, id, doc)));
    merge_edit("c", "after the merge");
    // Flushed before the reader is admitted, so each of the five changes has a seal the reader
    // cannot open.
    ASSERT_FALSE(flush());

    auto reader = MembershipAuth::in_memory(io.get_executor(), dev.pool, generate_signing_key());
    testing::run(io, [&]() -> asio::awaitable<void> {
        const auto card = co_await local_contact_card_bytes(reader);
        const auto member = co_await receive_contact_card_bytes(dev.auth, card);
        co_await add_member_to_doc(dev.auth, id, member, mintrel::Access::Read);
    }());
    // One copy for each change, five in all: "name", the two edits of "a", the edit of "b" and the
    // one after the merge.
    ASSERT_EQ(testing::run(io, reseal_for_current_readers(*node, id)), doc.changes().size());

    // The reader gets what the host's membership engine holds for it, and every commit.
    const auto events = testing::run(io, dev.auth->with_engine([to = reader->member_id()](mintrel::Mintrel& m) {
        return mintrel::harness::encode_events(mintrel::harness::events_for(m, mintrel::Identifier{to}, nullptr));
    }));
    testing::run(io, reader->with_engine([&](mintrel::Mintrel& m) {
        m.ingest_unsorted_static_events(mintrel::harness::decode_events(events));
    }));
    // The reader has its own membership state, so it needs both the events and the project's entry
    // before it can decrypt anything.
    reader->put_project(id, *dev.auth->find_project(id));
    const auto commits = testing::run(io, [&]() -> asio::awaitable<std::vector<sorvane::LoadedCommit>> {
        auto held = co_await lock_engine(*node);
        auto& core = node->core(*held);
        auto loaded = run_story_as<sorvane::DocLoaded>(core, sorvane::load_doc(core.registry.at(id).engine_doc),
                                                       std::nullopt, "load_doc");
        std::vector<sorvane::LoadedCommit> out;
        for (auto& item : *loaded.items) {
            if (auto* commit = std::get_if<sorvane::LoadedCommit>(&item)) out.push_back(std::move(*commit));
        }
        co_return out;
    }());
    std::vector<Bytes> sealed;
    for (const auto& c : commits) sealed.push_back(c.contents);
    const auto opened = testing::run(io, decrypt_contents_for_doc(reader, id, std::move(sealed)));
    // The results are matched to the commits by position below, so the counts must agree first.
    ASSERT_EQ(opened.size(), commits.size());

    std::map<sorvane::CommitHash, automerge::ChangeHash> open_to_reader;
    for (std::size_t i = 0; i < commits.size(); ++i) {
        // Holding Bytes means the seal opened. The others are the older seals, which are expected
        // and left out of the map.
        if (const auto* plain = std::get_if<Bytes>(&opened[i])) {
            open_to_reader.emplace(commits[i].hash, automerge::Change::decode(*plain).hash());
        }
    }
    std::set<automerge::ChangeHash> read, all, heads;
    for (const auto& [commit, change] : open_to_reader) read.insert(change);
    for (const auto& c : doc.changes()) all.insert(c.hash());
    EXPECT_EQ(read, all);
    std::set<sorvane::CommitHash> named;
    for (const auto& c : commits) {
        if (!open_to_reader.contains(c.hash)) continue;
        for (const auto& p : c.parents) {
            // The copy of the change after the merge, for one, must name the copies of the second
            // "a" edit and of the "b" edit, not their older seals.
            EXPECT_TRUE(open_to_reader.contains(p)) << "a copy hangs off a seal its reader cannot open";
            named.insert(p);
        }
    }
    for (const auto& [commit, change] : open_to_reader) {
        // A head is an opened commit that no other opened commit names as a parent. Had the copies
        // hung off the older seals, all five would count as heads instead of the last change
        // alone.
        if (!named.contains(commit)) heads.insert(change);
    }
    const auto doc_heads = doc.heads();
    EXPECT_EQ(heads, std::set<automerge::ChangeHash>(doc_heads.begin(), doc_heads.end()));
}

}  // namespace
}  // namespace norvex::p2p
