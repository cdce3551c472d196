/*
 * Drives the share transport end to end over an in-memory network, with real folders on disk for
 * each device. The devices of a test share the fixture's io_context, and work on it moves on only
 * while a test is inside run. Opening a device again after closing it uses the same folders, which
 * is how the tests play a restart. Conditions that must be met at start, such as a spoiled state
 * folder or a link in place of a document, are therefore set up before open is called.
 */
#include "p2p/transport/transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "net/mem/mem_network.hpp"
#include "net/testing/run.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/state_files.hpp"
#include "p2p/node/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"
#include "share/model/write.hpp"

namespace norvex::p2p::transport {

namespace model = share::model;
namespace {

namespace fs = std::filesystem;
using model::ShareError;
using net::testing::run;

using norvex::testing::LogCapture;

// The name is derived from the id, so a joiner that gets "Project kept" is known to have received
// that very document.
model::SharedProject project(const std::string& id) {
    model::SharedProject p;
    p.share_id = id;
    p.name = "Project " + id;
    p.tags = {"t"};
    return p;
}

// A device over the in-memory network: its two folders and its transport.
struct Device {
    // Declared before the transport and so destroyed after it: the folders outlast the node that
    // works in them.
    norvex::testing::TempDir dir;
    std::shared_ptr<ShareTransport> t;
    fs::path share_dir() const { return dir / "share"; }
    fs::path p2p_dir() const { return dir / "p2p"; }
};

// `io` is declared before `net`, which is built on it and has to go first.
struct TransportTest : ::testing::Test {
    asio::io_context io;
    net::mem::MemNetwork net{io};

    TransportOptions options() {
        TransportOptions o;
        // Puts the node on the in-memory network under the key it was given, so a device that
        // keeps its key file keeps its node id across restarts. The callback refers to the
        // fixture, which outlives its devices.
        o.node.make_endpoint = [this](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
            co_return net.add_node(std::move(key));
        };
        // Pauses of 1 ms, so that retries do not slow the tests down.
        o.node.membership.retry_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
        return o;
    }
    void open(Device& d, TransportOptions o) {
        d.t = run(io, open_share_transport(io, d.share_dir(), d.p2p_dir(), {}, std::nullopt, std::move(o)));
    }
    void open(Device& d) { open(d, options()); }
    // The ticket of a share published on the device.
    p2p::ShareTicket publish(Device& d, const std::string& id) {
        // The closure is a temporary that lives to the end of this statement; run finishes the
        // coroutine within it, so the captured references stay valid.
        auto got = run(io, [&]() -> asio::awaitable<std::optional<p2p::ShareTicket>> {
            co_return co_await publish_share(*d.t, id);
        }());
        return *got;
    }
    // Does nothing for a device that was not opened. Dropping the transport leaves the folders as
    // they are, ready for another open.
    void close(Device& d) {
        if (d.t) run(io, shutdown_share_transport(*d.t));
        d.t.reset();
    }
};

// The ShareError that `f` throws, or none when it returns. Another kind of exception passes
// through and fails the test, which also holds the calls to their promise of throwing ShareError.
template <typename F>
std::optional<ShareError> share_error_of(F f) {
    try {
        f();
    } catch (const ShareError& e) {
        return e;
    }
    return std::nullopt;
}

// The engine side is kept from starting in two ways, and each time the node must still come up for
// plain shares.
TEST_F(TransportTest, WithoutTheEngineSideTheE2eeCallsRefuseAndPlainSharesStillServe) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& p2p_dir);
    };
    // Each case puts the wrong kind of entry where the engine side needs its own: a file in place
    // of a folder, then a folder in place of a file.
    const std::vector<Case> cases = {
        {"the membership folder is a file",
         [](const fs::path& d) {
             fs::create_directories(d);
             base::write_file_atomic(d / "mintrel", "not a folder");
         }},
        {"kv.bin is a directory", [](const fs::path& d) { fs::create_directories(d / "sorvane" / p2p::kKvFileName); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device host, joiner;
        // Before open, since the state is read when the node starts.
        c.spoil(host.p2p_dir());
        model::commit_project_doc(host.share_dir(), project("plain"));
        LogCapture log;
        open(host);
        EXPECT_EQ(log.count("serving plain shares only"), 1u);
        EXPECT_FALSE(host.t->node.engine);

        const std::string unavailable = "e2ee sharing unavailable: mintrel auth state failed to load";
        // Pins the length of the expected text, so that a slip in the literal itself is noticed.
        ASSERT_EQ(unavailable.size(), 59u);
        auto refused = share_error_of([&] { (void)require_e2ee_auth(*host.t); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind(), ShareError::Transport);
        EXPECT_EQ(refused->text(), unavailable);
        // A named vector, because member_access takes a view of the bytes. The id "plain" is a
        // valid one, so the refusal comes from the missing engine and not from the id check.
        const auto member = std::vector<std::uint8_t>(32, 1);
        auto access = share_error_of([&] { (void)run(io, member_access(*host.t, "plain", member)); });
        ASSERT_TRUE(access);
        EXPECT_EQ(access->text(), unavailable);
        auto create = share_error_of([&] { run(io, create_e2ee_doc(*host.t, project("secret"))); });
        ASSERT_TRUE(create);
        EXPECT_EQ(create->text(), unavailable);

        // The same host that refused the calls above now serves a plain share to a joiner whose
        // own engine side was not spoiled.
        const auto ticket = publish(host, "plain");
        open(joiner);
        const auto got = run(io, sync_share_from_host(*joiner.t, ticket));
        EXPECT_EQ(got.name, "Project plain");
        close(joiner);
        close(host);
    }
}

// The ticket comes from the first run and is used against the second.
TEST_F(TransportTest, PublishedDocumentsAreServedAgainAfterARestartAndBadFilesAreNamed) {
    Device host, joiner;
    model::commit_project_doc(host.share_dir(), project("kept"));
    open(host);
    auto ticket = publish(host, "kept");
    close(host);
    // A file named like a document that is none is skipped with a line; the others serve.
    base::write_file_atomic(host.share_dir() / "broken.automerge", "no document");
    // Started after the first run, so the count below covers the second opening alone.
    LogCapture log;
    open(host);
    EXPECT_EQ(log.count("not serving broken.automerge"), 1u);
    ASSERT_TRUE(host.t->node.engine);
    // The in-memory network gives the new endpoint a new address; the key, and with it the
    // ticket's secret, is the one kept in the private folder.
    EXPECT_EQ(host.t->endpoint()->node_id(), ticket.host.id());
    ticket.host = host.t->endpoint()->node_addr();
    open(joiner);
    // The share is not published again after the restart, so this succeeds through the documents
    // registered by open itself.
    EXPECT_EQ(run(io, sync_share_from_host(*joiner.t, ticket)).name, "Project kept");
    close(joiner);
    close(host);
}

// A link named like a document is never served, wherever it points: a document outside the
// share folder, or another document inside it. A joiner holding the id's ticket is refused.
TEST_F(TransportTest, ALinkNamedLikeADocumentIsNotServed) {
    struct Case {
        const char* id;
        // Where the link points, given the share folder and a folder beside it.
        fs::path (*target)(const fs::path& share_dir, const fs::path& outside);
    };
    const std::vector<Case> cases = {
        {"outside", [](const fs::path&, const fs::path& out) { return out / "outside.automerge"; }},
        {"alias", [](const fs::path& in, const fs::path&) { return in / "kept.automerge"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Device host, joiner;
        const auto outside = host.dir / "elsewhere";
        fs::create_directories(outside);
        model::commit_project_doc(host.share_dir(), project("kept"));
        // Both documents start as regular files and are published, so the joiner's two tickets are
        // genuine; the link takes its place only between the two runs.
        model::commit_project_doc(host.share_dir(), project(c.id));
        open(host);
        auto kept = publish(host, "kept");
        auto linked = publish(host, c.id);
        close(host);
        // The document moves out of the folder, and a link takes its name.
        const auto name = host.share_dir() / (std::string(c.id) + ".automerge");
        // In the first case the moved file, elsewhere/outside.automerge, is what the link then
        // points to. In the second, alias.automerge moves away and its name leads to
        // kept.automerge, a document that is served under its own id.
        fs::rename(name, outside / name.filename());
        fs::create_symlink(c.target(host.share_dir(), outside), name);
        ASSERT_TRUE(fs::is_regular_file(name));  // through the link: a valid document

        LogCapture log;
        open(host);
        EXPECT_EQ(log.count(fmt::format("not serving {}.automerge: not a regular file", c.id)), 1u);
        // Both tickets get the new address, so the refusal below cannot come from a host that was
        // not reached.
        kept.host = linked.host = host.t->endpoint()->node_addr();
        open(joiner);
        // Shows that the host is up and serving, which leaves the link as the reason for the
        // refusal that follows.
        EXPECT_EQ(run(io, sync_share_from_host(*joiner.t, kept)).name, "Project kept");
        auto refused = share_error_of([&] { (void)run(io, sync_share_from_host(*joiner.t, linked)); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind(), ShareError::NotFound);
        EXPECT_EQ(refused->text(), "share not found or revoked");
        close(joiner);
        close(host);
    }
}

// An end-to-end-encrypted document is created first, so that the keys and the document folders
// exist when they are looked at.
TEST_F(TransportTest, KeysLiveInThePrivateFolderAndNotAmongTheDocuments) {
    Device d;
    open(d);
    run(io, create_e2ee_doc(*d.t, project("e")));
    EXPECT_TRUE(fs::is_regular_file(d.p2p_dir() / kDeviceKeyFileName));
    EXPECT_TRUE(fs::is_regular_file(d.p2p_dir() / p2p::kMemberKeyFileName));
    // Exactly 0700: the mask keeps the permission bits of owner, group and others, and only the
    // owner's three may be set.
    EXPECT_EQ(fs::status(d.p2p_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Recursive, so the folders below the share folder are searched too.
    for (const auto& entry : fs::recursive_directory_iterator(d.share_dir())) {
        EXPECT_NE(entry.path().extension(), ".key") << entry.path();
    }
    // Shows that the document really was written below the share folder, so the search above had
    // something to go through.
    EXPECT_TRUE(
        fs::is_regular_file(model::doc_file_path(d.share_dir() / model::kE2eeDirName, model::ShareId::require("e"))));
    close(d);
}

TEST_F(TransportTest, AShutdownWithABlockedKvWriterEndsWithinTheDeadline) {
    // The write hook below refers to these by reference. They are declared before the device and
    // so outlive it.
    std::mutex m;
    std::condition_variable cv;
    bool blocking = false, released = false;
    auto o = options();
    // Stands in for the writing of kv.bin: it reports that it was entered, then holds until the
    // test releases it. The flags are shared between threads, hence the mutex.
    o.node.engine_state.kv_write = [&](const fs::path& path, std::span<const std::uint8_t> bytes) {
        std::unique_lock l(m);
        blocking = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        // Released before the file is written, so the lock is not held during disk work.
        l.unlock();
        p2p::write_file_atomic(path, bytes);
    };
    Device d;
    open(d, std::move(o));
    run(io, create_e2ee_doc(*d.t, project("e")));
    // A flush waits for its kv.bin write, which is held.
    asio::co_spawn(io, flush_e2ee_share(*d.t, "e"), asio::detached);
    // The writer starts its write from the executor: let it run until the write is held.
    run(io, [&]() -> asio::awaitable<void> {
        // Polls with a timer instead of waiting on the condition variable: a blocking wait here
        // would stop the executor that has to start the write.
        asio::steady_timer tick(io);
        for (;;) {
            {
                std::lock_guard l(m);
                if (blocking) break;
            }
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }());
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    // 300 ms is far below the default of 5000 ms, so the bound checked next leaves a slow machine
    // ample room while still showing that the shutdown did not wait for the held write.
    auto error = share_error_of([&] { run(io, shutdown_share_transport(*d.t, std::chrono::milliseconds(300))); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kShutdownDeadline);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "share transport: kv.bin writer did not finish within the shutdown deadline");
    EXPECT_EQ(log.count("kv.bin writer did not finish within the shutdown deadline; abandoning it"), 1u);
    {
        // The held write has to be let go before the transport is dropped and the hook's variables
        // leave scope. close is not used, since the shutdown has already run.
        std::lock_guard l(m);
        released = true;
    }
    cv.notify_all();
    d.t.reset();
}

TEST_F(TransportTest, ForgettingTakesOnlyAReceivedShareAndItsParkedInvite) {
    Device d;
    open(d);
    auto engine = d.t->node.engine;
    ASSERT_TRUE(engine);
    // Hosted here in both senses: it has a document file and was created through the engine.
    run(io, create_e2ee_doc(*d.t, project("mine")));
    // A share received from another host, with an invite parked while that host was away.
    run(io, [&]() -> asio::awaitable<void> {
        // The lock is held from the first registry change to the end of the save, and handed to
        // persist_registry, so both records are saved together.
        auto held = co_await p2p::lock_engine(*engine);
        p2p::ProjectRecord record;
        // A host reached by ticket marks a project that lives on another device; Kind::None below
        // marks one of this node's own.
        record.host.kind = p2p::RegistryHost::Kind::Ticket;
        record.engine_doc = norvex::sorvane::DocumentId::random();
        engine->core(*held).registry.emplace("theirs", std::move(record));
        // Hosted here by the registry's word, though its document file is gone: still this
        // node's own project, so forgetting it must not drop it.
        p2p::ProjectRecord own;
        own.host.kind = p2p::RegistryHost::Kind::None;
        own.engine_doc = norvex::sorvane::DocumentId::random();
        engine->core(*held).registry.emplace("fileless", std::move(own));
        co_await p2p::persist_registry(*engine, held);
    }());
    // Parked in memory and then saved, so that the end of the test can check both places.
    engine->park_invite("theirs", "an invite ticket");
    run(io, p2p::persist_pending_invites(*engine));

    struct Case {
        const char* id;
        std::optional<bool> removed;  // none: refused
        std::string error;            // the refusal's text
    };
    // The order matters, as the cases share one device. "mine" is stopped by its file, "a/b" by
    // the id check, whose text is the id itself, and "fileless" by the registry. "unknown" is no
    // error, just false. "theirs" gives true once and false the second time, when it is already
    // gone.
    const std::vector<Case> cases = {
        {"mine", std::nullopt, "share transport: forget_e2ee on hosted share mine"},
        {"a/b", std::nullopt, "a/b"},
        {"fileless", std::nullopt, "share transport: this node hosts project fileless"},
        {"unknown", false, ""},
        {"theirs", true, ""},
        {"theirs", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<bool> got;
        auto error = share_error_of([&] { got = run(io, forget_e2ee_share(*d.t, c.id)); });
        // A refused case ends here; the others must come back without an error and with the
        // expected result.
        if (!c.removed) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->text(), c.error);
            continue;
        }
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(got, c.removed);
    }
    // Read back from disk, to show that the removal was saved and not just made in memory.
    const auto reg = p2p::decode_registry_file([&] {
        auto s = base::read_file(d.p2p_dir() / "sorvane" / p2p::kRegistryFileName);
        return p2p::Bytes(s.begin(), s.end());
    }());
    std::vector<std::string> kept;
    for (const auto& p : reg.projects) kept.push_back(p.project_id);
    // Sorted, so that the order of the entries in the file does not matter to the comparison.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"fileless", "mine"}));
    // The invite has to be gone from the running engine as well as from the file read next;
    // otherwise a restart could bring it back.
    EXPECT_FALSE(engine->parked_invite("theirs"));
    const auto pending = p2p::decode_pending_file([&] {
        auto s = base::read_file(d.p2p_dir() / "sorvane" / p2p::kPendingFileName);
        return p2p::Bytes(s.begin(), s.end());
    }());
    EXPECT_TRUE(pending.empty());
    close(d);
}

}  // namespace
}  // namespace norvex::p2p::transport
