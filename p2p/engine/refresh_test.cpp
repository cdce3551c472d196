#include "p2p/engine/refresh.hpp"

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/test_support.hpp"
#include "sorvane/engine.hpp"

namespace norvex::p2p {
namespace {

using testing::Device;
using testing::edit;

sorvane::CommitHash commit_of(std::uint8_t n) {
    sorvane::CommitHash h;
    h.bytes.fill(n);
    return h;
}

sorvane::LoadedItem loaded_commit(std::uint8_t n) {
    return sorvane::LoadedCommit{commit_of(n), {}, Bytes{n}};
}

TEST(RefreshSelection, EachMissingCommitOnceAndNoBundle) {
    struct Case {
        const char* name;
        std::vector<sorvane::LoadedItem> items;
        std::set<sorvane::CommitHash> applied;
        std::vector<std::uint8_t> expected;  // commits, by their fill byte, in load order
    };
    const sorvane::LoadedItem bundle = sorvane::LoadedBundle{Bytes{9, 9}, {commit_of(7)}, commit_of(8), std::nullopt};
    const std::vector<Case> cases = {
        {"a commit loaded twice is decrypted once", {loaded_commit(1), loaded_commit(2), loaded_commit(1)}, {}, {1, 2}},
        {"bundles are left out", {bundle, loaded_commit(3), bundle}, {}, {3}},
        {"applied commits are skipped", {loaded_commit(1), loaded_commit(2), loaded_commit(3)}, {commit_of(2)}, {1, 3}},
        {"everything applied", {loaded_commit(1), bundle}, {commit_of(1)}, {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        auto got = detail::unapplied_commits(c.items, sorvane::CommitSet(c.applied));
        ASSERT_EQ(got.commits.size(), c.expected.size());
        ASSERT_EQ(got.contents.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(got.commits[i], commit_of(c.expected[i]));
            EXPECT_EQ(got.contents[i], Bytes{c.expected[i]});
        }
    }
}

// A project created and flushed on one device; commits of other kinds are then put into its
// engine document directly, as a peer's sync would.
struct RefreshTest : ::testing::Test {
    asio::io_context io;
    Device dev{io};
    std::shared_ptr<EngineNode> node;
    automerge::Document doc;
    const std::string id = "proj";

    void SetUp() override {
        testing::run(io, [&]() -> asio::awaitable<void> {
            node = co_await dev.load();
            edit(doc, "name", "first");
            co_await create_project(dev.auth, id);
            co_await create_engine_doc(*node, id, doc);
            co_await add_commits_to_doc(*node, id);
        }());
    }
    void TearDown() override {
        if (node) testing::run(io, testing::close_node(*node));
    }

    // Adds commits with these sealed contents, each a child of the flushed head.
    void add_sealed(std::vector<Bytes> sealed) {
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto held = co_await lock_engine(*node);
            auto add = [&, sealed](EngineCore& core) mutable {
                auto& record = core.registry.at(id);
                const auto parent = *record.change_commits.find(doc.heads().front());
                std::vector<sorvane::NewCommit> batch;
                for (auto& s : sealed) {
                    sorvane::NewCommit c;
                    c.parents = {parent};
                    c.hash.bytes = base::crypto::blake3(s);
                    c.contents = std::move(s);
                    batch.push_back(std::move(c));
                }
                run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(record.engine_doc, std::move(batch)),
                                                    record.engine_doc, "add_commits");
            };
            co_await with_core(*node, held, std::move(add));
        }());
    }
    // Runs `f` under the engine lock, as the node runs its engine.
    void run_here(std::function<void(EngineCore&)> f) {
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto held = co_await lock_engine(*node);
            co_await with_core(*node, held, std::move(f));
        }());
    }
    // The pool's threads, each seen while both are held at once.
    std::set<std::thread::id> pool_thread_ids() {
        std::set<std::thread::id> ids;
        std::mutex m;
        std::latch both(2);
        std::vector<std::future<void>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(dev.pool->submit([&] {
                {
                    std::lock_guard l(m);
                    ids.insert(std::this_thread::get_id());
                }
                both.arrive_and_wait();
            }));
        }
        for (auto& f : held) f.get();
        EXPECT_EQ(ids.size(), 2u);
        return ids;
    }
    Bytes seal(Bytes plaintext) {
        return testing::run(io, encrypt_contents_for_doc(dev.auth, id, {std::move(plaintext)})).at(0);
    }
};

TEST_F(RefreshTest, ACommitThatIsNoChangeIsSetAsideAndTheRestApplies) {
    // Another member's edit, one commit that decrypts to no change, and one that does not decrypt.
    auto theirs = doc.fork_at(doc.heads());
    edit(theirs, "tag", "theirs");
    const auto their_change = theirs.changes().back();
    const Bytes junk_plain = {0xde, 0xad, 0xbe, 0xef};
    Bytes undecryptable(64);
    base::crypto::random_bytes(undecryptable);
    const auto good = seal(their_change.bytes());
    const auto junk = seal(junk_plain);
    add_sealed({junk, good, undecryptable});
    sorvane::CommitHash junk_hash;
    junk_hash.bytes = base::crypto::blake3(junk);

    testing::LogCapture log;
    const auto report = testing::run(io, refresh_project_doc(*node, id));
    EXPECT_EQ(report.applied, 1u);
    EXPECT_EQ(report.not_changes, std::vector<sorvane::CommitHash>{junk_hash});
    EXPECT_EQ(report.decrypt_failures.size(), 1u);
    EXPECT_EQ(log.matching("commit " + junk_hash.to_hex() + " of project " + id + " is not an automerge change").size(),
              1u);

    auto got = testing::run(io, registered_project_doc(*node, id));
    ASSERT_TRUE(got);
    doc.merge(theirs);
    EXPECT_EQ(got->heads(), doc.heads());
    // The project is not frozen: a local edit flushes after the refresh.
    edit(doc, "name", "second");
    ASSERT_TRUE(testing::run(io, merge_into_project_doc(*node, id, doc)));
    testing::run(io, add_commits_to_doc(*node, id));
    // Applied commits are not decrypted again; the set-aside ones are tried again and stay out.
    const auto again = testing::run(io, refresh_project_doc(*node, id));
    EXPECT_EQ(again.applied, 0u);
    EXPECT_EQ(again.not_changes.size(), 1u);
}

// Commits that are no change or do not decrypt, spread over every step of a long refresh, are
// each named for what they are, and every other commit applies: no step's outcomes are taken
// for another's commits.
TEST_F(RefreshTest, SetAsideCommitsAcrossALongRefreshAreTheOnesNamed) {
    auto theirs = doc.fork_at(doc.heads());
    std::vector<Bytes> plain;
    for (int n = 0; n < 600; ++n) {
        edit(theirs, "k" + std::to_string(n % 5), "v" + std::to_string(n));
        plain.push_back(theirs.changes().back().bytes());
    }
    std::set<sorvane::CommitHash> junk;
    for (std::uint32_t n = 0; n < 500; ++n) {
        plain.push_back({0xde, 0xad, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    auto sealed = testing::run(io, encrypt_contents_for_doc(dev.auth, id, plain));
    for (std::size_t i = 600; i < sealed.size(); ++i) {
        sorvane::CommitHash h;
        h.bytes = base::crypto::blake3(sealed[i]);
        junk.insert(h);
    }
    for (int n = 0; n < 100; ++n) {
        Bytes undecryptable(64);
        base::crypto::random_bytes(undecryptable);
        sealed.push_back(std::move(undecryptable));
    }
    add_sealed(sealed);

    testing::LogCapture log;
    const auto report = testing::run(io, refresh_project_doc(*node, id));
    EXPECT_EQ(report.applied, 600u);
    EXPECT_EQ(std::set<sorvane::CommitHash>(report.not_changes.begin(), report.not_changes.end()), junk);
    EXPECT_EQ(report.not_changes.size(), junk.size());
    EXPECT_EQ(report.decrypt_failures.size(), 100u);
    std::size_t named = 0;
    for (const auto& h : junk) {
        named += log.matching("commit " + h.to_hex() + " of project " + id + " is not an automerge change").size();
    }
    EXPECT_EQ(named, junk.size());
    auto got = testing::run(io, registered_project_doc(*node, id));
    ASSERT_TRUE(got);
    doc.merge(theirs);
    EXPECT_EQ(got->heads(), doc.heads());
}

// A long history from three concurrent writers comes in bounded steps, yet ends as the one
// apply of every change would leave it: the same changes in the same order, the same saved
// bytes, and each change mapped to its own commit (a flush after it finds every dependency).
TEST_F(RefreshTest, ALongConcurrentHistoryEndsAsOneApplyOfItAll) {
    std::vector<automerge::Document> writers;
    for (int w = 0; w < 3; ++w) writers.push_back(doc.fork_at(doc.heads()));
    std::vector<Bytes> plain;
    for (int n = 0; n < 400; ++n) {
        for (auto& w : writers) {
            edit(w, "k" + std::to_string(n % 7), "v" + std::to_string(n));
            plain.push_back(w.changes().back().bytes());
        }
    }
    auto sealed = testing::run(io, encrypt_contents_for_doc(dev.auth, id, plain));
    add_sealed(sealed);

    // What the engine hands over, decoded and applied in one call as the refresh once did.
    auto expected = doc;
    testing::run(io, [&]() -> asio::awaitable<void> {
        auto held = co_await lock_engine(*node);
        auto load = [&](EngineCore& core) {
            const auto& record = core.registry.at(id);
            auto loaded = run_story_as<sorvane::DocLoaded>(
                core, sorvane::load_doc_except(record.engine_doc, record.applied_commits), std::nullopt, "load_doc");
            return detail::unapplied_commits(*loaded.items, record.applied_commits);
        };
        auto unapplied = co_await with_core(*node, held, std::move(load));
        EXPECT_EQ(unapplied.commits.size(), plain.size());
        auto opened = co_await decrypt_contents_for_doc(dev.auth, id, std::move(unapplied.contents));
        std::vector<automerge::Change> changes;
        for (auto& o : opened) changes.push_back(automerge::Change::decode(std::get<Bytes>(o)));
        expected.apply_changes(order_changes_for_apply(std::move(changes)));
    }());

    const auto report = testing::run(io, refresh_project_doc(*node, id));
    EXPECT_EQ(report.applied, plain.size());
    EXPECT_TRUE(report.decrypt_failures.empty());
    auto got = testing::run(io, registered_project_doc(*node, id));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->changes().size(), expected.changes().size());
    for (std::size_t i = 0; i < expected.changes().size(); ++i) {
        ASSERT_EQ(got->changes()[i].hash(), expected.changes()[i].hash()) << "change " << i;
    }
    EXPECT_EQ(got->saved_form(), expected.saved_form());
    for (auto& w : writers) doc.merge(w);
    EXPECT_EQ(got->heads(), doc.heads());

    edit(*got, "name", "after");
    ASSERT_TRUE(testing::run(io, merge_into_project_doc(*node, id, *got)));
    testing::run(io, add_commits_to_doc(*node, id));
    EXPECT_EQ(testing::run(io, refresh_project_doc(*node, id)).applied, 0u);
}

// A refresh of many commits gives memory back once, after its apply; a shorter refresh, or one
// that finds nothing new, does not pay for it.
TEST_F(RefreshTest, OnlyALongRefreshGivesMemoryBack) {
    auto theirs = doc.fork_at(doc.heads());
    std::size_t released = 0;
    auto refresh_of_twelve = [&](std::size_t large) {
        sorvane::EngineLimits limits;
        limits.release_after_records = large;
        limits.release_memory = [&released] { ++released; };
        testing::run(io, [&]() -> asio::awaitable<void> {
            auto held = co_await lock_engine(*node);
            node->core(*held).engine = std::make_unique<sorvane::Engine>(
                node->peer_id,
                [](const sorvane::PeerId&, const sorvane::AccessTarget&, sorvane::Access) { return true; }, limits);
        }());
        std::vector<Bytes> plain;
        for (int n = 0; n < 12; ++n) {
            edit(theirs, "k" + std::to_string(n), "v" + std::to_string(large));
            plain.push_back(theirs.changes().back().bytes());
        }
        add_sealed(testing::run(io, encrypt_contents_for_doc(dev.auth, id, plain)));
        return testing::run(io, refresh_project_doc(*node, id)).applied;
    };
    struct Case {
        std::size_t large;  // EngineLimits::release_after_records
        std::size_t released;
    } cases[] = {{13, 0}, {12, 2}, {11, 4}};  // a long refresh gives back before its apply and after it
    for (const auto& c : cases) {
        EXPECT_EQ(refresh_of_twelve(c.large), 12u) << c.large;
        EXPECT_EQ(released, c.released) << c.large;
        EXPECT_EQ(testing::run(io, refresh_project_doc(*node, id)).applied, 0u) << c.large;
        EXPECT_EQ(released, c.released) << c.large << ": a refresh that found nothing";
    }
    auto got = testing::run(io, registered_project_doc(*node, id));
    ASSERT_TRUE(got);
    doc.merge(theirs);
    EXPECT_EQ(got->heads(), doc.heads());
}

TEST_F(RefreshTest, RunsUnderTheLockShareOneThreadOffThePool) {
    const auto pool_threads = pool_thread_ids();
    std::set<std::thread::id> ran;
    for (int i = 0; i < 8; ++i) run_here([&](EngineCore&) { ran.insert(std::this_thread::get_id()); });
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_FALSE(pool_threads.contains(*ran.begin()));
}

// A long refresh gives memory back twice: inside its apply before the document grows (on the
// runs' own thread), and after it on the pool.
TEST_F(RefreshTest, ALongRefreshGivesMemoryBackBeforeItsApplyAndAfterIt) {
    const auto pool_threads = pool_thread_ids();
    struct Release {
        std::thread::id thread;
        std::size_t changes;  // how many the document held then
    };
    std::vector<Release> releases;
    EngineCore* core = nullptr;
    std::thread::id runs_thread;
    run_here([&](EngineCore& c) {
        core = &c;
        runs_thread = std::this_thread::get_id();
        sorvane::EngineLimits limits;
        limits.release_after_records = 12;
        limits.release_memory = [&] {
            releases.push_back({std::this_thread::get_id(), core->registry.at(id).doc.changes().size()});
        };
        c.engine = std::make_unique<sorvane::Engine>(
            node->peer_id, [](const sorvane::PeerId&, const sorvane::AccessTarget&, sorvane::Access) { return true; },
            limits);
    });
    auto theirs = doc.fork_at(doc.heads());
    std::vector<Bytes> plain;
    for (int n = 0; n < 12; ++n) {
        edit(theirs, "k" + std::to_string(n), "v");
        plain.push_back(theirs.changes().back().bytes());
    }
    add_sealed(testing::run(io, encrypt_contents_for_doc(dev.auth, id, plain)));
    const std::size_t had = core->registry.at(id).doc.changes().size();

    EXPECT_EQ(testing::run(io, refresh_project_doc(*node, id)).applied, 12u);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].thread, runs_thread);
    EXPECT_EQ(releases[0].changes, had) << "given back before the apply";
    EXPECT_TRUE(pool_threads.contains(releases[1].thread));
    EXPECT_EQ(releases[1].changes, had + 12) << "and after it";
}

}  // namespace
}  // namespace norvex::p2p
