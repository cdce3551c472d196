/*
 * Drives the share routes through handle_share_route against real files and a real database in a
 * temporary folder, with time held by a manual clock. The fixture gives each of its tests a fresh
 * library, node loop and share state, but no share transport, so requests that need one answer
 * 503. Deadline and lock tests put the blocking call on a second thread, wait until it sleeps on
 * the clock, then move the clock from the test thread. Other tests check the exact bytes and modes
 * of the side files, compare a sync with a full rewrite of the document, and count the passes of
 * the sync loop.
 */
#include "server/share/share_routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/projects.hpp"
#include "net/mem/mem_network.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_files.hpp"
#include "server/share/share_sync.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/write.hpp"

namespace norvex::server {
namespace {

using base::Json;

// The node's loop: a real io_context on its own thread, as the application runs it.
struct NodeLoop {
    // The order of the members matters, as they are built from top to bottom: the thread starts
    // running `io` as soon as it is built, and without the work guard `run` would return at once
    // for lack of work.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    // Stopping the context makes `run` return even when a handler is still pending, such as the
    // one-hour timer in the deadline test. The join must come before `io` is destroyed, because
    // the thread is still inside it.
    ~NodeLoop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// A temporary folder with a migrated database and the AppState over it. `tmp` is declared first so
// that it is destroyed last, after the database in `app` has been let go.
struct Library {
    norvex::testing::TempDir tmp;
    AppState app;
    Library() {
        const auto file = tmp.path() / "papers.db";
        auto conn = core::open_db(file);
        core::run_migrations(conn);
        // These folders are named here but not created, which lets the PDF test check that nothing
        // was written by looking for the folder itself.
        app = AppState{tmp.path() / "pdfs", tmp.path() / "vaults", std::make_shared<core::AppDb>(file, std::move(conn))};
    }
    // Returns the new project's key. The description is derived from the name, so "Alpha" is
    // described as "about Alpha", which the list test relies on.
    int64_t project(const std::string& name, std::vector<std::string> tags = {}) {
        return core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            core::NewProject p;
            p.name = name;
            p.description = "about " + name;
            p.tags = std::move(tags);
            return core::create_project(c, p);
        });
    }
    fs::path share_dir() const { return tmp.path() / "share"; }
};

// Calls the route function directly, without a server in between. The callback that would start a
// background sync does nothing, so no test gets an unexpected one.
RouteResult call(ShareState& st, AppState& app, const std::string& method, const std::string& path,
                 std::optional<Json> body = std::nullopt) {
    ApiRequest req{method, path, std::move(body)};
    return handle_share_route(req, app, st, [] {});
}

// Folds an answer or an error into one text, so that a table can hold either: "ok {...}" for
// success, "404 route not found" for an error.
std::string error_of(const RouteResult& r) {
    if (r.ok()) return "ok " + r.compact();
    return std::to_string(r.error().status) + " " + r.error().detail;
}

// The content cannot be loaded as a document. That is enough for code that asks whether the file
// exists, and the lists leave such a file out.
void make_doc(const fs::path& p) {
    base::create_dirs(p.parent_path());
    base::write_file_atomic(p, "not a document");
}

class ShareRoutes : public ::testing::Test {
protected:
    Library lib;
    // `clock` and `loop` stand before `st` because the state is built on both; being declared
    // last, it is destroyed before them.
    base::rt::ManualClock clock;
    NodeLoop loop;
    ShareState st{lib.share_dir(), &loop.io, clock};
};

// ---- the table -----------------------------------------------------------------------------

TEST_F(ShareRoutes, TrialOrderAndUnknownRoutes) {
    // Gives "relay" a document, so the settings request below can show it used as a share id
    // although it is a route word too. Since the file cannot be loaded, the project lists still
    // come back empty.
    make_doc(plain_hosted_doc(lib.share_dir(), "relay"));
    // The cases run in order against one state. A null `want` checks only that the request fails,
    // where the text comes from elsewhere; the garbage ticket is looked at more closely after the
    // loop.
    struct Case {
        const char* method;
        const char* path;
        std::optional<Json> body;
        const char* want;  // "<status> <detail>" or "ok <compact answer>"
    } cases[] = {
        {"GET", "/api/share//projects/", {}, "ok {\"shared_projects\":[]}"},
        {"GET", "/api/share/projects?x=1", {}, "ok {\"shared_projects\":[]}"},
        {"get", "/api/share/projects", {}, "404 route not found"},
        {"DELETE", "/api/share/x/settings", {}, "404 route not found"},
        {"PUT", "/api/share/x/sync", {}, "404 route not found"},
        {"POST", "/api/share/x/reconnect", {}, "404 route not found"},
        {"GET", "/api/share", {}, "404 route not found"},
        {"GET", "/api/other/projects", {}, "404 route not found"},
        // members is tried before the received detail, and finds no encrypted share of that id.
        {"GET", "/api/share/received/members", {}, "404 e2ee share received not found"},
        {"GET", "/api/share/received/settings", {}, "404 shared project not found: settings"},
        // "relay" is a share id unless the next word is "reconnect".
        {"POST", "/api/share/relay/settings", {}, "ok {\"paused\":false,\"direction\":\"two_way\"}"},
        {"GET", "/api/share/a%2Fb/settings", {}, "404 share a/b not found"},
        {"GET", "/api/share/.hidden/settings", {}, "404 share .hidden not found"},
        {"GET", "/api/share/nothing/settings", {}, "404 share nothing not found"},
        {"POST", "/api/share/join", {}, "422 missing `ticket` in body"},
        {"POST", "/api/share/join", Json::array({"t"}), "422 missing `ticket` in body"},
        {"POST", "/api/share/join", Json{{"ticket", 5}}, "422 missing `ticket` in body"},
        {"POST", "/api/share/join", Json{{"ticket", "garbage"}}, nullptr},
        // The member routes look for the share before they read their body.
        {"POST", "/api/share/x/invite", Json{{"role", "viewer"}}, "404 e2ee share x not found"},
        {"POST", "/api/share/x/revoke", Json::object(), "404 e2ee share x not found"},
        {"POST", "/api/share/x/pdf", Json::object(), "422 missing `source_id` in body"},
        {"POST", "/api/share/x/member/y/role", Json::object(), "404 e2ee share x not found"},
        {"GET", "/api/share/member_code", {}, "503 share transport not initialized"},
        {"POST", "/api/share/project/12a/publish", {}, "422 Invalid path parameter: \"12a\""},
        {"POST", "/api/share/project/99/publish", {}, nullptr},
        {"GET", "/api/share/received", {}, "ok {\"received\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto r = call(st, lib.app, c.method, c.path, c.body);
        if (c.want != nullptr) {
            EXPECT_EQ(error_of(r), c.want);
        } else {
            EXPECT_FALSE(r.ok());
        }
    }
    // Both parse errors must be in the text, joined by "; ". `rfind` with position 0 matches at
    // the start only, so it is a prefix test; the wording of the two errors themselves is left
    // open.
    const auto garbage = call(st, lib.app, "POST", "/api/share/join", Json{{"ticket", "garbage"}});
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().status, 400);
    EXPECT_EQ(garbage.error().detail.rfind("not a share ticket or invite: ", 0), 0u) << garbage.error().detail;
    EXPECT_NE(garbage.error().detail.find("; "), std::string::npos);
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(ShareRoutes, SettingsFileBytesGoodAndDamaged) {
    const fs::path dir = lib.share_dir();
    // The settings routes want a document for the id, and here an encrypted received one does. The
    // settings file is still looked up from the root share folder.
    make_doc(e2ee_received_doc(dir, "s1"));
    const fs::path file = wire::share_settings_path(dir, "s1");
    // Each case sets the file, sends one request and compares both the answer and the file
    // afterwards. A read must leave the bytes alone, even damaged ones, and a refused change must
    // leave the old file or no file.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // file content, none: no file
        const char* method;
        std::optional<Json> body;
        const char* answer;
        std::optional<std::string> after;  // file content afterwards, none: no file
    } cases[] = {
        {"no file reads as defaults", std::nullopt, "GET", {}, "ok {\"paused\":false,\"direction\":\"two_way\"}", std::nullopt},
        {"empty object", "{}", "GET", {}, "ok {\"paused\":false,\"direction\":\"two_way\"}", "{}"},
        {"extra keys ignored", R"({"direction":"local_to_shared","extra":1})", "GET", {},
         "ok {\"paused\":false,\"direction\":\"local_to_shared\"}", R"({"direction":"local_to_shared","extra":1})"},
        {"damaged file pauses", "{not json", "GET", {}, "ok {\"paused\":true,\"direction\":\"two_way\"}", "{not json"},
        {"a change over a damaged file stays paused", "{not json", "PUT", Json{{"direction", "shared_to_local"}},
         "ok {\"paused\":true,\"direction\":\"shared_to_local\"}", R"({"paused":true,"direction":"shared_to_local"})"},
        {"no body writes back", std::nullopt, "POST", {}, "ok {\"paused\":false,\"direction\":\"two_way\"}",
         R"({"paused":false,"direction":"two_way"})"},
        {"paused as text", std::nullopt, "PUT", Json{{"paused", "true"}}, "422 `paused` must be a boolean", std::nullopt},
        {"both wrong names paused first", R"({"paused":true})", "PUT", Json{{"paused", 1}, {"direction", 2}},
         "422 `paused` must be a boolean", R"({"paused":true})"},
        {"direction null", std::nullopt, "PUT", Json{{"direction", nullptr}},
         "422 direction must be one of two_way, shared_to_local, local_to_shared", std::nullopt},
        {"direction in capitals", std::nullopt, "PUT", Json{{"direction", "TWO_WAY"}},
         "422 direction must be one of two_way, shared_to_local, local_to_shared", std::nullopt},
        {"pause", std::nullopt, "POST", Json{{"paused", true}}, "ok {\"paused\":true,\"direction\":\"two_way\"}",
         R"({"paused":true,"direction":"two_way"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears what the previous case left, so a case with no `before` really starts without a
        // file. The error code keeps a missing file from throwing.
        fs::remove(file, ec);
        if (c.before) {
            base::create_dirs(file.parent_path());
            base::write_file_atomic(file, *c.before);
        }
        EXPECT_EQ(error_of(call(st, lib.app, c.method, "/api/share/s1/settings", c.body)), c.answer);
        if (c.after) {
            // Compared byte by byte, so the order of the keys in the written file is fixed as
            // well.
            EXPECT_EQ(base::read_file(file), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// ---- deadlines and locks on the manual clock -----------------------------------------------

TEST_F(ShareRoutes, OperationDeadlineAnswers504WithItsLabel) {
    // with_share_timeout blocks its caller, so it runs on another thread while this one moves the
    // clock.
    auto answer = std::async(std::launch::async, [&] {
        try {
            with_share_timeout<int>(st, "member code", []() -> asio::awaitable<int> {
                // This timer runs on real time, not on the manual clock. It cannot finish during
                // the test, which leaves the deadline as the one thing that can end the call.
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(asio::use_awaitable);
                co_return 1;
            });
            return std::string("finished");
        } catch (const RouteError& e) {
            return std::to_string(e.status) + " " + e.detail;
        }
    });
    // The deadline has to be armed before the clock moves, or the 59 seconds might pass before it
    // starts to count.
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(59));
    // At 59 seconds there must be no answer yet. The 50 milliseconds are real time, giving a
    // deadline that fired too early the chance to show. One second more makes 60, and the 504
    // arrives.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(answer.get(), "504 member code timed out");
}

// A ShareError thrown inside the awaited step must come out as a RouteError with the same text and
// a mapped status: 404 for a missing share, 502 for storage, document and size errors, 409 for the
// two membership conflicts.
TEST_F(ShareRoutes, StepErrorsUseMappingAUnderTheDeadline) {
    struct Case {
        share::model::ShareError error;
        int status;
    } cases[] = {
        {share::model::ShareError::not_found("x"), 404},
        {share::model::ShareError::io_message("disk"), 502},
        {share::model::ShareError::crdt("bad"), 502},
        {share::model::ShareError::too_large("big"), 502},
        {share::model::ShareError::role_conflict(), 409},
        {share::model::ShareError::last_reader(), 409},
    };
    for (const auto& c : cases) {
        try {
            with_share_timeout<int>(st, "role query", [e = c.error]() -> asio::awaitable<int> {
                // The `co_return` after the throw is never reached, but it makes the lambda a
                // coroutine. Without it the error would be thrown while the lambda is being
                // called, not while the step is awaited.
                throw e;
                co_return 0;
            });
            ADD_FAILURE() << "no error";
        } catch (const RouteError& e) {
            EXPECT_EQ(e.status, c.status) << c.error.what();
            EXPECT_EQ(e.detail, c.error.what());
        }
    }
}

TEST_F(ShareRoutes, OneShareAtATimeOthersInParallelAndATimedOutWaiterHoldsNothing) {
    // Held by the test thread until the release further down, so that the two later attempts on
    // "s1" have something to wait for.
    auto held = lock_share(st, "s1");
    // Another share does not wait.
    { auto other = lock_share(st, "s2"); }
    // The same share waits, and past its deadline answers 504 without the lock.
    auto waiter = std::async(std::launch::async, [&] {
        try {
            // The returned guard is not kept, so if the lock were granted it would be given back
            // at once; the text tells whether it was.
            lock_share(st, "s1", "share settings");
            return std::string("locked");
        } catch (const RouteError& e) {
            return std::to_string(e.status) + " " + e.detail;
        }
    });
    // The waiter must be asleep on the clock before the clock moves by the full operation
    // deadline.
    clock.wait_for_sleepers(1);
    clock.advance(kShareOpTimeout);
    EXPECT_EQ(waiter.get(), "504 share settings timed out");
    // A waiter that gets the lock gets it once the holder lets go.
    auto second = std::async(std::launch::async, [&] {
        auto g = lock_share(st, "s1");
        return std::string("locked");
    });
    clock.wait_for_sleepers(1);
    // A short real wait, to show that the second waiter is still blocked while `held` has the
    // lock.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    held.release();
    EXPECT_EQ(second.get(), "locked");
    // The second waiter's guard ended with its lambda. The entry for "s1" stays in the map but is
    // no longer held, so the waiter that timed out left no claim behind.
    EXPECT_FALSE(st.share_locks.at("s1")->held());
}

// The request is seen sleeping on the clock while the test holds the lock. The missing settings
// file at that point shows that the write comes after the lock, and the answer after the release
// shows that the request was delayed, not refused.
TEST_F(ShareRoutes, SettingsChangeWaitsForTheShareLock) {
    make_doc(plain_hosted_doc(lib.share_dir(), "s1"));
    auto held = lock_share(st, "s1");
    auto put = std::async(std::launch::async,
                          [&] { return error_of(call(st, lib.app, "PUT", "/api/share/s1/settings", Json{{"paused", true}})); });
    clock.wait_for_sleepers(1);
    EXPECT_FALSE(fs::exists(wire::share_settings_path(lib.share_dir(), "s1")));
    held.release();
    EXPECT_EQ(put.get(), "ok {\"paused\":true,\"direction\":\"two_way\"}");
}

// ---- sidecars ------------------------------------------------------------------------------

TEST(ShareSidecars, MembersRoundTripPrivateAndDamagedFileMovedAside) {
    norvex::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "share";
    // The first entry leaves name and invite empty and the second fills both, with a quote mark
    // and a letter outside ASCII in the name. Together they cover nulls, escaping and text that is
    // kept as it is.
    std::vector<share::model::MemberSidecarEntry> entries(2);
    entries[0].member_id_hex = std::string(64, 'a');
    entries[0].role = "hoster";
    entries[0].invited_at = "2026-01-01T00:00:00+00:00";
    entries[1].member_id_hex = std::string(64, 'b');
    entries[1].role = "viewer";
    entries[1].name = "Bé \"q\"";
    entries[1].invited_at = "2026-01-02T00:00:00.5+00:00";
    entries[1].invite = "norvexinvite-secret";
    write_members_sidecar(dir, "s1", entries);
    const fs::path file = members_sidecar_path(dir, "s1");
    // The exact bytes are compared: the order of the keys, and `null` written out for a missing
    // name or invite instead of leaving the key away.
    EXPECT_EQ(base::read_file(file),
              R"([{"member_id_hex":")" + std::string(64, 'a') +
                  R"(","name":null,"role":"hoster","invited_at":"2026-01-01T00:00:00+00:00","revoked":false,"invite":null},)"
                  R"({"member_id_hex":")" +
                  std::string(64, 'b') +
                  R"(","name":"Bé \"q\"","role":"viewer","invited_at":"2026-01-02T00:00:00.5+00:00","revoked":false,"invite":"norvexinvite-secret"}])");
    // The sidecar holds invite texts, so file and folder must be open to their owner alone: 0600
    // and 0700.
    struct stat fst {}, dst {};
    ASSERT_EQ(::stat(file.c_str(), &fst), 0);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &dst), 0);
    EXPECT_EQ(fst.st_mode & 0777, 0600u);
    EXPECT_EQ(dst.st_mode & 0777, 0700u);
    const auto back = read_members_sidecar(dir, "s1");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].invite, entries[1].invite);
    EXPECT_EQ(back[1].name, entries[1].name);

    // A damaged file must not be silently replaced by the next write.
    base::write_file_atomic(file, R"([{"member_id_hex":"x"}])", 0600);
    std::vector<std::string> lines;
    // The sink gets the vector through a plain pointer, so it is taken off again below, before
    // `lines` goes out of scope.
    base::set_log_sink([](std::string_view l, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(l); },
                       &lines);
    // This entry has an id of the wrong form and lacks the other keys. Reading it gives an empty
    // list instead of an error, and moves the file out of the way as a side effect.
    EXPECT_TRUE(read_members_sidecar(dir, "s1").empty());
    base::set_log_sink(nullptr, nullptr);
    EXPECT_FALSE(fs::exists(file));
    // The damaged file must live on under a new name with its bytes unchanged, and exactly once,
    // so its content can still be recovered by hand.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (e.path().filename().string().rfind("s1.json.invalid-", 0) == 0) {
            ++aside;
            EXPECT_EQ(base::read_file(e.path()), R"([{"member_id_hex":"x"}])");
        }
    }
    EXPECT_EQ(aside, 1);
    // Moving a file aside is worth one log line, which names the share.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("share s1: members sidecar unreadable", 0), 0u) << lines[0];
}

// Counts the union of sidecar and roster. Of the sidecar's a, b and c, the hoster a and the
// revoked c do not count. The roster adds d, while its root a, the known b and the revoked c add
// nothing. That leaves b and d, so 2.
TEST(ShareSidecars, MemberCountSkipsHosterRevokedAndRosterRoot) {
    norvex::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    auto entry = [](char c, const char* role, bool revoked) {
        share::model::MemberSidecarEntry e;
        e.member_id_hex = std::string(64, c);
        e.role = role;
        e.invited_at = "t";
        e.revoked = revoked;
        return e;
    };
    write_members_sidecar(dir, "s", {entry('a', "hoster", false), entry('b', "viewer", false), entry('c', "editor", true)});
    std::vector<share::model::MemberMeta> roster = {
        {std::string(64, 'a'), std::nullopt, "", std::nullopt},             // root
        {std::string(64, 'b'), std::nullopt, "t", std::string(64, 'a')},     // also in the sidecar
        {std::string(64, 'c'), std::nullopt, "t", std::string(64, 'a')},     // revoked here
        {std::string(64, 'd'), "Dee", "t", std::string(64, 'b')},            // only on the roster
    };
    write_roster_sidecar(dir, "s", roster);
    EXPECT_EQ(share_member_count(dir, "s"), 2u);
    EXPECT_EQ(read_roster_sidecar(dir, "s"), roster);
    // This is valid JSON but not a roster. The count then rests on the sidecar, where b alone
    // remains, so 1.
    base::write_file_atomic(roster_sidecar_path(dir, "s"), "[1]");
    EXPECT_EQ(share_member_count(dir, "s"), 1u);
}

// ---- publishing and unpublishing without a node --------------------------------------------

TEST_F(ShareRoutes, PublishWithoutANodeThenUnpublishParksAndRepublishRestores) {
    const int64_t pid = lib.project("Alpha", {"t1"});
    const std::string path = "/api/share/project/" + std::to_string(pid);
    auto first = call(st, lib.app, "POST", path + "/publish");
    ASSERT_TRUE(first.ok()) << error_of(first);
    const std::string id = first.value()["share_id"].get<std::string>();
    // Publishing again keeps the share id, as peers know the share by it.
    EXPECT_EQ(call(st, lib.app, "POST", path + "/publish").value()["share_id"], id);
    EXPECT_TRUE(regular_file_exists(plain_hosted_doc(lib.share_dir(), id)));
    // Publishing works without a node, but a ticket needs one.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", path + "/ticket")), "503 share transport not initialized");
    // The reverse of the check in the plain publish: a project has one kind of share at a time.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", path + "/publish_secure")),
              "409 project is published as a plain share; unpublish it before publishing encrypted");

    const auto list = call(st, lib.app, "GET", "/api/share/projects");
    ASSERT_TRUE(list.ok());
    const auto& entry = list.value()["shared_projects"].at(0);
    EXPECT_EQ(entry["share_id"], id);
    EXPECT_EQ(entry["name"], "Alpha");
    EXPECT_EQ(entry["description"], "about Alpha");
    // The project was created with the single tag "t1", so the count is 1.
    EXPECT_EQ(entry["tag_count"], 1);
    EXPECT_EQ(entry["project_fk"], pid);
    EXPECT_TRUE(entry["synced_at"].get<std::string>().ends_with("+00:00"));
    // For a plain share the key is absent, not false.
    EXPECT_FALSE(entry.contains("e2ee"));

    // Writes a settings file, so that its removal by the unpublish below can be seen.
    ASSERT_TRUE(call(st, lib.app, "PUT", "/api/share/" + id + "/settings", Json{{"paused", true}}).ok());
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/" + id + "/unpublish")),
              "ok {\"unpublished\":true,\"share_id\":\"" + id + "\"}");
    EXPECT_FALSE(fs::exists(plain_hosted_doc(lib.share_dir(), id)));
    // The document moved to its parked place instead of being deleted.
    EXPECT_TRUE(regular_file_exists(unpublished_doc_path(lib.share_dir(), id)));
    EXPECT_FALSE(fs::exists(wire::share_settings_path(lib.share_dir(), id)));
    // A parked document does not count as hosted, so a second unpublish finds no share.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/" + id + "/unpublish")), "404 share " + id + " not found");

    // Remembered before the republish, which moves the parked file back to the hosted place.
    const auto parked_size = fs::file_size(unpublished_doc_path(lib.share_dir(), id));
    ASSERT_TRUE(call(st, lib.app, "POST", path + "/publish").ok());
    EXPECT_FALSE(fs::exists(unpublished_doc_path(lib.share_dir(), id)));
    // The restored document keeps its history: it only grows.
    EXPECT_GE(fs::file_size(plain_hosted_doc(lib.share_dir(), id)), parked_size);
}

TEST_F(ShareRoutes, SyncOfAPlainHostedShareFollowsSettingsAndTheLibrary) {
    const int64_t pid = lib.project("Beta");
    auto pub = call(st, lib.app, "POST", "/api/share/project/" + std::to_string(pid) + "/publish");
    ASSERT_TRUE(pub.ok());
    const std::string id = pub.value()["share_id"].get<std::string>();
    const std::string sync = "/api/share/" + id + "/sync";
    // For a hosted plain share this works without a node, since it brings the document on disk up
    // to the library.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", sync)), "ok {\"synced\":true,\"role\":\"hoster\"}");
    // With shared_to_local the library may not flow into the document, so the hoster's sync has
    // nothing to do and gives the direction as its reason. That is an ordinary answer, not an
    // error.
    write_share_settings(lib.share_dir(), id, {false, share::model::SyncDirection::SharedToLocal});
    EXPECT_EQ(error_of(call(st, lib.app, "POST", sync)), "ok {\"synced\":false,\"reason\":\"direction\",\"role\":\"hoster\"}");
    write_share_settings(lib.share_dir(), id, {true, share::model::SyncDirection::TwoWay});
    EXPECT_EQ(error_of(call(st, lib.app, "POST", sync)), "ok {\"synced\":false,\"reason\":\"paused\"}");
    // Back to the defaults first, because a paused share would answer "paused" before the missing
    // project is noticed.
    write_share_settings(lib.share_dir(), id, {false, share::model::SyncDirection::TwoWay});
    core::with_app_db(*lib.app.db, [&](base::sql::Connection& c) { core::clear_share_id(c, id); });
    EXPECT_EQ(error_of(call(st, lib.app, "POST", sync)), "ok {\"synced\":false,\"reason\":\"project gone\"}");
    // A received document next to the hosted one gives the id two roles. Sync refuses with a 500
    // instead of choosing one, which is the state that join guards against with its 409.
    make_doc(plain_received_doc(lib.share_dir(), id));
    EXPECT_EQ(error_of(call(st, lib.app, "POST", sync)), "500 share " + id + " has doc files in more than one role");
}

// The published list says which shares fail to sync and since when, until one goes through;
// a sync skipped on purpose says nothing either way, and an unknown id adds nothing.
TEST_F(ShareRoutes, TheListsTellWhichSharesFailToSyncAndSinceWhen) {
    const int64_t pid = lib.project("Gamma");
    auto pub = call(st, lib.app, "POST", "/api/share/project/" + std::to_string(pid) + "/publish");
    ASSERT_TRUE(pub.ok());
    const std::string id = pub.value()["share_id"].get<std::string>();
    const std::string sync = "/api/share/" + id + "/sync";
    const auto entry = [&] {
        auto r = call(st, lib.app, "GET", "/api/share/projects");
        EXPECT_TRUE(r.ok()) << error_of(r);
        return r.value()["shared_projects"].at(0);
    };
    // A dash stands for a missing field, so `fine` means that the entry has neither an error nor a
    // start time.
    const auto failing = [&] {
        const auto e = entry();
        return std::pair{e.value("sync_error", std::string("-")), e.value("sync_failing_since", std::string("-"))};
    };
    const std::pair<std::string, std::string> fine{"-", "-"};

    ASSERT_TRUE(call(st, lib.app, "POST", sync).ok());
    EXPECT_EQ(failing(), fine);
    // Without its project the sync still answers ok, with `synced` false. The list must count that
    // as a failure all the same, with the reason as its text.
    core::with_app_db(*lib.app.db, [&](base::sql::Connection& c) { core::clear_share_id(c, id); });
    ASSERT_TRUE(call(st, lib.app, "POST", sync).ok());
    const auto first = failing();
    EXPECT_EQ(first.first, "project gone");
    EXPECT_TRUE(base::parse_rfc3339(first.second).has_value()) << first.second;
    // Later failures keep the time the run began; a paused share's skipped sync changes nothing.
    ASSERT_TRUE(call(st, lib.app, "POST", sync).ok());
    // Pausing makes the next sync a skip. It must neither end the run of failures nor replace its
    // text.
    write_share_settings(lib.share_dir(), id, {true, share::model::SyncDirection::TwoWay});
    ASSERT_TRUE(call(st, lib.app, "POST", sync).ok());
    EXPECT_EQ(failing(), first);
    write_share_settings(lib.share_dir(), id, {false, share::model::SyncDirection::TwoWay});
    // A failure thrown as an error is one too, with its text.
    make_doc(plain_received_doc(lib.share_dir(), id));
    EXPECT_FALSE(call(st, lib.app, "POST", sync).ok());
    // The text follows the latest failure, while the time stays that of the first one, as no sync
    // has gone through in between.
    EXPECT_EQ(failing(), std::pair(std::string("share " + id + " has doc files in more than one role"), first.second));
    fs::remove(plain_received_doc(lib.share_dir(), id));
    // With one role and a bound project again, the next sync goes through and clears the failure
    // from the list.
    core::with_app_db(*lib.app.db, [&](base::sql::Connection& c) { core::bind_project_share_id(c, pid, id); });
    ASSERT_TRUE(call(st, lib.app, "POST", sync).ok());
    EXPECT_EQ(failing(), fine);
    // An unknown id must not leave a failure entry behind. The map being empty also shows that the
    // successful sync removed its own.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/nothing-here/sync")), "404 share nothing-here not found");
    EXPECT_TRUE(st.sync_failures.empty());
}

// The commits of a document, the last one with its actor and time set aside: a commit made
// from the same library state on the same file is then the same commit.
std::vector<std::vector<std::uint8_t>> commits_of(const fs::path& file) {
    const auto bytes = base::read_file(file);
    const auto doc = automerge::Document::load(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<std::vector<std::uint8_t>> out;
    const auto& changes = doc.changes();
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        // The earlier commits are in both files from the start, so their bytes are taken
        // unchanged. Only the last one was made separately by the two passes, with its own actor
        // and time.
        if (i + 1 < changes.size()) {
            out.push_back(c.bytes());
            continue;
        }
        // The last commit is encoded anew with a fixed actor and the time 0. Sequence number,
        // first operation, message, dependencies and operations are kept, so a difference in any
        // of these still shows.
        const automerge::ActorId fixed = automerge::ActorId::from_bytes(std::vector<std::uint8_t>(16, 7));
        automerge::ChangeMeta meta{fixed, c.seq(), c.start_op(), 0, c.message(), c.deps(), c.extra()};
        auto actors = c.actors();
        // The actor also stands at the front of the change's own actor list, so it has to be
        // replaced there as well as in the meta data.
        actors.front() = fixed;
        const auto ops = c.ops();
        out.push_back(automerge::Change::encode(meta, actors, ops).bytes());
    }
    return out;
}

// Each step edits the library, syncs, and compares the result with a full pass over a copy of the
// same starting file. Equal commits show that a sync that looks only at what changed misses
// nothing and adds nothing.
TEST_F(ShareRoutes, PassesOverWhatChangedWriteWhatAFullPassWrites) {
    const int64_t pid = lib.project("Gamma", {"one"});
    core::with_app_db(*lib.app.db, [&](base::sql::Connection& c) {
        // Enough papers that the saved document outweighs the appends of the steps below.
        std::vector<std::string> ids;
        for (int i = 1; i <= 30; ++i) {
            core::SourcePaper p;
            p.source_id = "arxiv:" + std::to_string(i);
            p.version = 1;
            p.title = "Title of paper " + std::to_string(i);
            p.summary = "A summary of paper " + std::to_string(i) + ", long enough to weigh something in the document.";
            p.authors = {"Ada Lovelace", "Grace Hopper"};
            p.source = "arxiv";
            core::insert_paper(c, p);
            ids.push_back(p.source_id);
        }
        core::add_papers_to_project(c, pid, ids);
    });
    auto pub = call(st, lib.app, "POST", "/api/share/project/" + std::to_string(pid) + "/publish");
    ASSERT_TRUE(pub.ok());
    const std::string id = pub.value()["share_id"].get<std::string>();
    const fs::path file = plain_hosted_doc(lib.share_dir(), id);
    // A second share folder, where the full pass works on its copy without touching the file under
    // test.
    const fs::path ref = lib.tmp.path() / "full";
    const auto sid = share::model::ShareId::require(id);
    // One sync before the steps, so that the first step, "nothing", starts with no change
    // outstanding.
    ASSERT_EQ(error_of(call(st, lib.app, "POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"hoster\"}");

    using Edit = std::function<void(base::sql::Connection&)>;
    // Ignores the connection it is given and writes through one of its own. The app's connection
    // did not make this change, yet the next sync has to notice it.
    const auto on_another_connection = [&](const std::string& name) {
        return [&lib = lib, pid, name](base::sql::Connection&) {
            auto other = core::open_db(lib.tmp.path() / "papers.db");
            core::write_project_fields(other, pid, name, "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
        };
    };
    struct Step {
        const char* what;
        Edit edit;
        // False means that the file must stay the same byte for byte, although the database may
        // have changed, as with the column that no document holds.
        bool changes_document;
    };
    // The steps build on one another in this order, on the same project and the same file. The
    // last one checks that nothing is left over after the schema change.
    const std::vector<Step> steps = {
        {"nothing", {}, false},
        {"a rename", [&](base::sql::Connection& c) {
             core::write_project_fields(c, pid, "Gamma 2", "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
         }, true},
        {"a paper's title", [&](base::sql::Connection& c) {
             c.cached("UPDATE PAPER SET TITLE = 'Retitled' WHERE SOURCE_FK = (SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2')").run();
         }, true},
        {"a note", [&](base::sql::Connection& c) {
             core::NewNote n;
             n.source_fk = core::find_paper_by_source_id(c, "arxiv:1");
             n.project_fk = pid;
             n.title = "A note";
             n.content = "Some words";
             core::insert_note(c, n);
         }, true},
        {"a paper taken out", [&](base::sql::Connection& c) { core::remove_papers_from_project(c, pid, {"arxiv:3"}); }, true},
        {"a column no document holds", [&](base::sql::Connection& c) {
             c.cached("UPDATE PAPER SET UPDATED_AT = '2030-01-01' WHERE 1").run();
         }, false},
        {"a rename on another connection", on_another_connection("Gamma 3"), true},
        {"a schema change", [&](base::sql::Connection& c) {
             c.exec("CREATE TABLE SCRATCH_FOR_TEST (X INTEGER)");
             core::write_project_fields(c, pid, "Gamma 4", "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
         }, true},
        {"nothing again", {}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        base::create_dirs(ref);
        // Copied before the edit, so that both passes start from the same document. An old copy
        // from the previous step is overwritten.
        fs::copy_file(file, share::model::doc_file_path(ref, sid), fs::copy_options::overwrite_existing);
        const auto before = base::read_file(file);
        // The "nothing" steps have an empty function, and calling that would throw.
        if (step.edit) core::with_app_db(*lib.app.db, step.edit);
        ASSERT_EQ(error_of(call(st, lib.app, "POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"hoster\"}");
        // A full pass: the project read whole and committed over the same file, saved whole.
        const auto snapshot =
            core::with_app_db(*lib.app.db, [&](base::sql::Connection& c) { return share::model::snapshot_project(c, pid, id); });
        share::model::commit_project_doc(ref, snapshot);
        EXPECT_EQ(commits_of(file), commits_of(share::model::doc_file_path(ref, sid)));
        // Equal commits could still share a mistake, so the document is also loaded and compared
        // with the project as the database has it.
        EXPECT_EQ(share::model::load_project_doc(lib.share_dir(), sid), snapshot);
        const auto after = base::read_file(file);
        if (!step.changes_document) {
            EXPECT_EQ(after, before);
            continue;
        }
        // What the edit changed went onto the end of the file; nothing before it was written again.
        ASSERT_GT(after.size(), before.size());
        // The old file must be an exact prefix of the new one: if 9000 bytes grew to 9300, the
        // first 9000 are unchanged and 300 were appended.
        EXPECT_EQ(after.substr(0, before.size()), before);
        // The bound is small against a document of 30 papers with summaries, so saving the whole
        // of it again at the end would be noticed.
        EXPECT_LT(after.size() - before.size(), 2048u);
    }
}

TEST_F(ShareRoutes, PlainReaderWithoutTicketOrNode) {
    make_doc(plain_received_doc(lib.share_dir(), "r1"));
    // The missing ticket is reported before a node is asked for; the fixture has none, and the
    // reason does not mention it.
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/r1/sync")), "ok {\"synced\":false,\"reason\":\"no ticket\"}");
    // A ticket that is there but cannot be parsed gives a different reason from a missing one.
    write_ticket_sidecar(lib.share_dir(), "r1", "norvexshare-nonsense");
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/r1/sync")), "ok {\"synced\":false,\"reason\":\"bad ticket\"}");
    // The ticket is what lets a device fetch the share, so the same modes are expected as for the
    // members file.
    struct stat fst {}, dst {};
    ASSERT_EQ(::stat(ticket_sidecar_path(lib.share_dir(), "r1").c_str(), &fst), 0);
    ASSERT_EQ(::stat((lib.share_dir() / "received").c_str(), &dst), 0);
    EXPECT_EQ(fst.st_mode & 0777, 0600u);
    EXPECT_EQ(dst.st_mode & 0777, 0700u);
    // The empty default makes a missing failure show up as a failed comparison, not as an
    // exception.
    EXPECT_EQ(share_sync_failure(st, "r1").value_or(ShareState::SyncFailure{}).error, "bad ticket");
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/received/r1/leave")),
              "ok {\"left\":true,\"forgotten\":true}");
    // A share that left keeps no failures for a later one of the same id.
    EXPECT_FALSE(share_sync_failure(st, "r1").has_value());
    // The ticket goes together with the document, and the second leave below then finds nothing to
    // leave.
    EXPECT_FALSE(fs::exists(ticket_sidecar_path(lib.share_dir(), "r1")));
    EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/received/r1/leave")), "404 received share r1 not found");
}

// ---- shared PDFs ---------------------------------------------------------------------------

// A paper's source id comes from a peer; it names a file in the PDF folder only when the name
// built from it passes the file-name check, and a refused one writes nothing.
TEST_F(ShareRoutes, APeersSourceIdNamesAPdfOnlyWhenItPassesTheFileNameCheck) {
    // Two answers tell the cases apart. A refused id stops at the name check with 422. An accepted
    // one gets past it and stops at the next check, as this share was not imported, so no network
    // is needed for either.
    const char* const refused = "422 the paper's source id cannot name a PDF file";
    const char* const named = "409 import the share before downloading PDFs";
    // The limit is 255 bytes for the finished name, with six of them taken by "v1.pdf". An escaped
    // "/" counts three, so 83 of them give 249 + 6 = 255 and pass, while 84 give 252 + 6 = 258 and
    // are refused.
    struct Case {
        std::string source_id;
        const char* want;
    } cases[] = {
        {std::string(249, 'a'), named},    // "v1.pdf" makes it 255 bytes
        {std::string(250, 'a'), refused},  // 256 bytes
        {std::string(300, 'a'), refused},
        // The name is measured once its characters are escaped: "/" takes three bytes.
        {std::string(83, '/'), named},
        {std::string(84, '/'), refused},
        {"a\xc2\x85z", refused},  // a C1 control, which the name keeps as it is
        {".hidden", refused},
        {"../../etc/passwd", refused},  // "..%2F..%2Fetc%2Fpasswdv1.pdf"
        {"a..b", refused},
        // Separators and C0 controls are escaped, so these name one file of the folder.
        {"ab/c\\d:e*f?g\"h<i>j|k", named},
        {std::string("a\0b", 3), named},
        {"a\x01z\x7f", named},
        {"arxiv:2401.00001", named},
    };
    // One document holds a paper for each case, all with a blob set, so that the source id is what
    // differs between them.
    share::model::SharedProject project;
    project.share_id = "s1";
    project.name = "From a peer";
    for (const auto& c : cases) {
        share::model::SharedPaper p;
        p.source_id = c.source_id;
        p.version = 1;
        p.title = "t";
        p.pdf_blob = "blob";
        project.papers.push_back(std::move(p));
    }
    // Writing the document straight into the encrypted received folder makes "s1" a received share
    // without joining one.
    share::model::commit_project_doc(share::model::e2ee_received_dir(lib.share_dir()), project);
    for (const auto& c : cases) {
        // Some ids hold control characters, and as JSON they are escaped in the test output.
        SCOPED_TRACE(base::to_compact(Json(c.source_id)));
        EXPECT_EQ(error_of(call(st, lib.app, "POST", "/api/share/s1/pdf", Json{{"source_id", c.source_id}})), c.want);
    }
    // Neither the refused ids nor the accepted ones may have created the PDF folder.
    EXPECT_FALSE(fs::exists(lib.app.pdf_dir));
}

TEST(ShareSyncLoop, TenSignalsGiveOnePassAndTimeAnother) {
    Library lib;
    base::rt::ManualClock clock;
    base::rt::Notifier wake(clock);
    // No node loop is passed, as syncing a plain hosted share does not need one.
    auto st = std::make_shared<ShareState>(lib.share_dir(), nullptr, clock);
    const int64_t pid = lib.project("Looped");
    // Gives the loop one share to work on before it starts.
    ASSERT_TRUE(call(*st, lib.app, "POST", "/api/share/project/" + std::to_string(pid) + "/publish").ok());
    ShareSyncLoop loop(lib.app, st, wake);
    loop.start();
    // The loop makes a pass of its own on starting. Waiting for it, and then for the loop to
    // sleep, makes sure that the ten signals arrive during the wait and not during the pass.
    loop.wait_for_passes(1);
    clock.wait_for_sleepers(1);
    for (int i = 0; i < 10; ++i) wake.notify();
    // The settle wait is armed after the loop wakes; step the clock until the pass has run.
    auto advance_until = [&](std::uint64_t passes, base::rt::Duration step) {
        base::rt::Duration moved{};
        // The count is read again after the wait, because the pass may have finished meanwhile.
        // One more step would then move the clock towards the next pass and spoil the count.
        while (loop.passes() < passes) {
            clock.wait_for_sleepers(1);
            if (loop.passes() >= passes) break;
            clock.advance(step);
            moved += step;
        }
        // Returns with the loop asleep again, so the number of passes is settled when the caller
        // checks it.
        clock.wait_for_sleepers(1);
        return moved;
    };
    advance_until(2, std::chrono::seconds(1));
    // Ten signals would make eleven passes if each one counted. The settle wait gathers them into
    // one, so the total is 2.
    EXPECT_EQ(loop.passes(), 2u);
    // No signal is sent this time: moving the clock alone has to bring on the third pass.
    advance_until(3, std::chrono::seconds(10));
    EXPECT_EQ(loop.passes(), 3u);
    loop.stop();
}

}  // namespace
}  // namespace norvex::server
