// Two devices, each with its library and share node, over the in-memory network: the plain
// routes end to end, the relay settings, the routes' deadlines and a rotation that cannot be
// saved.
#include <gtest/gtest.h>

#include "server/share/share_test_devices.hpp"
#include "share/model/write.hpp"

namespace norvex::server {
namespace {

using namespace share_test;

// One share from ticket to leave. Each step needs the state the one before it left, so the steps
// cannot be reordered or run alone.
TEST_F(TwoDevices, TicketJoinImportSyncLeaveAndUnpublish) {
    const int64_t pid = a.project("Shared");
    const auto tk = a.call("POST", "/api/share/project/" + std::to_string(pid) + "/ticket");
    ASSERT_TRUE(tk.ok()) << answer(tk);
    const std::string ticket = tk.value()["ticket"].get<std::string>();
    const std::string id = tk.value()["share_id"].get<std::string>();

    // The host joining its own share would give it documents in two roles.
    EXPECT_EQ(answer(a.call("POST", "/api/share/join", Json{{"ticket", ticket}})),
              "409 share id is already published or mirrored here; unpublish or leave it first");

    // The answer is compared as compact text, so the order of its keys is expected as well as the
    // counts.
    const auto joined = b.call("POST", "/api/share/join", Json{{"ticket", ticket}});
    ASSERT_TRUE(joined.ok()) << answer(joined);
    EXPECT_EQ(joined.compact(), "{\"share_id\":\"" + id + "\",\"name\":\"Shared\",\"paper_count\":0,\"note_count\":0,\"tag_count\":2}");
    EXPECT_EQ(base::read_file(ticket_sidecar_path(b.st->share_dir, id)), ticket);

    const auto received = b.call("GET", "/api/share/received");
    ASSERT_TRUE(received.ok());
    ASSERT_EQ(received.value()["received"].size(), 1u);
    EXPECT_EQ(received.value()["received"][0]["share_id"], id);
    // Joining only stores the document; no local project is tied to it until the import below.
    EXPECT_TRUE(received.value()["received"][0]["project_fk"].is_null());

    const auto imported = b.call("POST", "/api/share/received/" + id + "/import");
    ASSERT_TRUE(imported.ok()) << answer(imported);
    // Each library numbers its own projects, so the renamed row is looked up on b by this id and
    // not by `pid`.
    const int64_t b_project = imported.value()["project_fk"].get<int64_t>();

    // The host renames its project; a hoster pass and a reader pass carry it over.
    core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
        core::write_project_fields(c, pid, "Renamed", "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
    });
    // The hoster pass has to come first: it carries the rename from a's library into the share,
    // and only then can b's pass find it there.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"hoster\"}");
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"reader\"}");
    const auto row = core::with_app_db(*b.app.db, [&](base::sql::Connection& c) { return core::require_project(c, b_project); });
    EXPECT_EQ(row.name, "Renamed");
    EXPECT_TRUE(fs::exists(b.st->share_dir / "received" / "applied" / (id + ".automerge")));

    // Unpublishing stops serving at once: the reader's next sync is refused by the host.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/unpublish")),
              "ok {\"unpublished\":true,\"share_id\":\"" + id + "\"}");
    // The document b already holds does not make the sync succeed; the host's refusal comes
    // through as the route's own 404.
    const auto refused = b.call("POST", "/api/share/" + id + "/sync");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 404) << answer(refused);

    // Unlinking and leaving must still work although the host no longer serves the share, and
    // afterwards b lists nothing as received.
    EXPECT_EQ(answer(b.call("POST", "/api/share/received/" + id + "/unlink")), "ok {\"unlinked\":true}");
    EXPECT_EQ(answer(b.call("POST", "/api/share/received/" + id + "/leave")), "ok {\"left\":true,\"forgotten\":true}");
    EXPECT_EQ(answer(b.call("GET", "/api/share/received")), "ok {\"received\":[]}");
}

// Depends on write_ticket_sidecar going through received/<id>.tmp. If that temporary name changes,
// the folder made here blocks nothing and the join succeeds.
TEST_F(TwoDevices, JoinWithAnUnwritableTicketSidecarIsAFailure) {
    const int64_t pid = a.project("Shared");
    const auto tk = a.call("POST", "/api/share/project/" + std::to_string(pid) + "/ticket");
    ASSERT_TRUE(tk.ok()) << answer(tk);
    const std::string id = tk.value()["share_id"].get<std::string>();
    // A folder where the sidecar's temporary file would go makes its write fail.
    base::create_dirs(b.st->share_dir / "received" / (id + ".tmp") / "x");
    const auto joined = b.call("POST", "/api/share/join", Json{{"ticket", tk.value()["ticket"]}});
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().status, 500);
    // rfind with position 0 tests only the start of the text; what follows the prefix is the
    // system's own message and is not compared.
    EXPECT_EQ(joined.error().detail.rfind("could not persist ticket sidecar: ", 0), 0u) << joined.error().detail;
}

// A project document whose one paper has its title written as a text object.
automerge::Document project_with_a_text_title(const std::string& id) {
    // The id and the paper's place in the list come back in the error the test expects, as
    // papers[0] and "local:5f1e2a", so they have to change together.
    share::model::SharedPaper paper;
    paper.source_id = "local:5f1e2a";
    paper.version = 1;
    paper.title = "T";
    share::model::SharedProject p;
    p.share_id = id;
    p.name = "Shared";
    p.papers = {paper};
    automerge::Document d;
    {
        auto tx = d.transaction();
        share::model::write_project_root(tx, p);
        tx.commit(1);
    }
    // The first transaction writes a well-formed project; this one puts a text object under the
    // existing "title" key in place of the plain string. Everything else stays valid, so the title
    // is the one thing a reader can object to.
    auto tx = d.transaction();
    const auto papers = std::get<automerge::ObjRef>(*tx.get(automerge::ObjId::root(), "papers")).id;
    tx.put_object(std::get<automerge::ObjRef>(*tx.get(papers, 0)).id, "title", automerge::ObjType::Text);
    tx.commit(2);
    return d;
}

// What the peer sent is at fault: joining and importing say so (422), and name the field and
// the paper.
TEST_F(TwoDevices, ATextObjectTitleIsNamedOnJoinAndImport) {
    const int64_t pid = a.project("Shared");
    const auto tk = a.call("POST", "/api/share/project/" + std::to_string(pid) + "/ticket");
    ASSERT_TRUE(tk.ok()) << answer(tk);
    const std::string id = tk.value()["share_id"].get<std::string>();
    const auto served = current_share_transport(*a.st);
    ASSERT_TRUE(served);
    // Puts the bad document in place of the one a serves under the same id, so the ticket taken
    // above still leads to it.
    share::model::serve_project_doc(*served->node.node.projects, id, project_with_a_text_title(id));
    const std::string detail = "crdt error: papers[0].title of paper \"local:5f1e2a\": unexpected text";
    EXPECT_EQ(answer(b.call("POST", "/api/share/join", Json{{"ticket", tk.value()["ticket"]}})), "422 " + detail);

    // The import reads b's received folder. The bad document is written there directly, since the
    // join that would have brought it was refused, and both routes must give the same detail.
    share::model::write_project_doc(b.st->share_dir / share::model::kReceivedDirName, share::model::ShareId::require(id),
                                    project_with_a_text_title(id).save());
    EXPECT_EQ(answer(b.call("POST", "/api/share/received/" + id + "/import")), "422 " + detail);
}

// The code has to be lowercase hex and must not turn up in b's answer, so two devices cannot share
// one.
TEST_F(TwoDevices, MemberCodeIsTheDevicesOwnAndNeedsTheNode) {
    const auto code = a.call("GET", "/api/share/member_code");
    ASSERT_TRUE(code.ok()) << answer(code);
    const std::string text = code.value()["code"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(answer(b.call("GET", "/api/share/member_code")).find(text), std::string::npos);
    // Empties a's transport slot. The same request that succeeded above must now answer 503 and
    // not a remembered code.
    take_share_transport(*a.st);
    EXPECT_EQ(answer(a.call("GET", "/api/share/member_code")), "503 share transport not initialized");
}

// Points the data folder at a temporary one through the environment, which the whole process
// shares. It has to be set before settings are read or a reconnect runs, so it is done in SetUp
// for each test.
class RelaySettingsTest : public ::testing::Test {
protected:
    norvex::testing::TempDir dir;
    void SetUp() override {
        ::setenv("NORVEX_DATA_DIR", dir.path().c_str(), 1);
        // Reconnects read the key store; the desktop's keyring must never be reached from here.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::unsetenv("NORVEX_P2P_PASSPHRASE");
    }
    void TearDown() override { ::unsetenv("NORVEX_DATA_DIR"); }
    // Replaces the whole file, so no key from an earlier call carries over into the next.
    void settings(const std::string& json) { base::write_file_atomic(dir.path() / "user_settings.json", json); }
};

// A usable https URL gives Custom whatever p2p_relay_only says. Without one, a boolean true gives
// Refuse and anything else Default: the string "true" does not count, nor does a file that is not
// JSON. An unusable URL is treated as if none were set, and an empty token as no token.
TEST_F(RelaySettingsTest, DefaultRefuseCustomTable) {
    struct Case {
        const char* json;
        RelaySettings::Kind kind;
        const char* url;
        bool token;
    } cases[] = {
        {"{}", RelaySettings::Default, nullptr, false},
        {R"({"p2p_relay_only":true})", RelaySettings::Refuse, nullptr, false},
        {R"({"p2p_relay_only":"true"})", RelaySettings::Default, nullptr, false},
        {R"({"p2p_relay_only":true,"p2p_relay_url":"relay"})", RelaySettings::Refuse, nullptr, false},
        {R"({"p2p_relay_url":"relay"})", RelaySettings::Default, nullptr, false},
        // The relay client speaks TLS only: a plain-text URL is as unusable as a malformed one.
        {R"({"p2p_relay_only":true,"p2p_relay_url":"http://relay.example:3340/"})", RelaySettings::Refuse, nullptr, false},
        {R"({"p2p_relay_url":"https://relay.example/","p2p_relay_auth_token":""})", RelaySettings::Custom,
         "https://relay.example/", false},
        {R"({"p2p_relay_url":"https://relay.example/","p2p_relay_auth_token":"t0k","p2p_relay_only":true})",
         RelaySettings::Custom, "https://relay.example/", true},
        {R"({"p2p_relay_url":"https://relay.example/","p2p_relay_auth_token":"t0k","p2p_relay_only":false})",
         RelaySettings::Custom, "https://relay.example/", true},
        {"not json", RelaySettings::Default, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        settings(c.json);
        const auto s = read_relay_settings();
        EXPECT_EQ(s.kind, c.kind);
        if (c.url != nullptr) {
            ASSERT_TRUE(s.relay.url);
            EXPECT_EQ(s.relay.url->text, c.url);
        }
        // Only whether a token is there is compared, not its text.
        EXPECT_EQ(!s.relay.token.empty(), c.token);
    }
}

TEST_F(RelaySettingsTest, ReconnectRefusesAndEmptiesTheSlotThenBindsAndStartsTheLoopOnce) {
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    ShareState st(dir.path() / "share", &loop.io);
    st.p2p_dir = dir.path() / "p2p";
    // Nodes are added to the in-memory network instead of opening sockets. The coroutine reaches
    // `network` through the lambda's capture, so the lambda, kept in the options, has to outlive
    // each call it started.
    st.transport_options.node.make_endpoint =
        [network](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
        co_return network->add_node(std::move(key));
    };
    base::create_dirs(st.share_dir);
    int started = 0;
    // Turns the answer or the RouteError into one line of text, so success and refusal are checked
    // in the same way.
    auto reconnect = [&] {
        try {
            return "ok " + base::to_compact(relay_reconnect(st, [&] { ++started; }));
        } catch (const RouteError& e) {
            return std::to_string(e.status) + " " + e.detail;
        }
    };
    settings("{}");
    EXPECT_EQ(reconnect(), "ok {\"ok\":true}");
    EXPECT_TRUE(current_share_transport(st));
    // The slot is already filled here. Reconnecting again must succeed without running the start
    // callback a second time, which would leave two loops at work.
    EXPECT_EQ(reconnect(), "ok {\"ok\":true}");
    EXPECT_EQ(started, 1);

    // The transport bound above is still in the slot. Refusing is not enough: it must also be
    // removed, or sharing would go on over a connection the settings now forbid.
    settings(R"({"p2p_relay_only":true})");
    const std::string refused = reconnect();
    EXPECT_EQ(refused.rfind("400 ", 0), 0u) << refused;
    EXPECT_FALSE(current_share_transport(st));
    EXPECT_EQ(started, 1);
}

// A route's checks ask the node up to six times; with the node stalled they all give up at the
// route's one deadline, and the route answers then rather than one deadline per question.
TEST(ShareDeadlines, ARoutesChecksGiveUpTogetherAtOneDeadline) {
    // The clock stands still unless the test advances it, so the deadline is met exactly, without
    // waiting for it in real time.
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    base::rt::ManualClock clock;
    Device a{loop, network, {}, clock};
    const int64_t pid = a.project("Secret");
    const auto id = e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure"))["share_id"]
                        .get<std::string>();
    std::promise<void> release;
    // The posted handler blocks the loop until `release` is set, so no question to the node can be
    // answered. Shutting down needs the loop free again, hence the set_value at the end.
    asio::post(loop.io, [stalled = release.get_future().share()] { stalled.wait(); });
    // Runs on a thread of its own, because the call blocks while this thread moves the clock. The
    // id is 64 hex digits, so its form gives no reason for an early refusal.
    auto revoke = std::async(std::launch::async, [&] {
        return answer(a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", std::string(64, 'a')}}));
    });
    // Waits until the route sleeps on the clock. Advancing earlier could move the time before the
    // deadline is taken, which would then lie later than the test reckons.
    clock.wait_for_sleepers(1);
    // With T for kShareOpTimeout, the route must still wait at T - 1 s and be done at T. If each
    // question took a fresh deadline, the first would give up at T and the next only at 2T, so the
    // route would still be waiting.
    clock.advance(kShareOpTimeout - std::chrono::seconds(1));
    EXPECT_EQ(revoke.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    // The roster read gives way to an empty roster; the admin lookup after it has no time left.
    const bool at_the_deadline = revoke.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // An expectation and not an assertion, so a failure goes on to the loop below, which keeps
    // advancing the clock until the route ends. Returning here would hang on the unfinished
    // future.
    EXPECT_TRUE(at_the_deadline) << "the route still waits past its deadline";
    while (revoke.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advance(kShareOpTimeout);
    EXPECT_EQ(revoke.get(), "504 admin lookup timed out");
    release.set_value();
}

TEST(EncryptedRotation, ARotationThatCannotBeSavedIsAFailureNotASuccess) {
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    // Shared by the test and the write hook inside the device's options, and atomic because the
    // node may write its state on another thread.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    Device a{loop, network, [failing](p2p::transport::TransportOptions& o) {
                 // Retries follow at once, so the failing write uses them up without slowing the
                 // test.
                 o.node.membership.retry_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
                 // While the flag is off the hook writes the real state file, so publishing and
                 // inviting work as usual; only the revoke meets the failure.
                 o.node.membership.write_state = [failing](const std::filesystem::path& dir,
                                                           std::span<const std::uint8_t> content) {
                     if (*failing) throw std::runtime_error("disk full");
                     p2p::write_state_file(dir, content);
                 };
             }};
    Device b{loop, network};
    const int64_t pid = a.project("Secret");
    const auto id = e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure"))["share_id"]
                        .get<std::string>();
    const auto code = e2ee::ok(b.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    // The member has to be in the share before the flag is set, or the revoke would have no one to
    // remove and could fail for another reason.
    e2ee::ok(a.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "editor"}}));
    *failing = true;
    const auto r = a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(b)}});
    ASSERT_FALSE(r.ok());
    // The failed save must reach the caller with its cause. An ok here would tell the user that b
    // is shut out while the new state was never stored.
    EXPECT_EQ(r.error().status, 502);
    EXPECT_NE(r.error().detail.find("disk full"), std::string::npos) << r.error().detail;
    *failing = false;
}

}  // namespace
}  // namespace norvex::server
