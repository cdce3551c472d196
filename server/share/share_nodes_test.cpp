// Two devices, each with its library and share node, over the in-memory network: the plain
// routes end to end.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/projects.hpp"
#include "net/mem/mem_network.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_files.hpp"
#include "server/share/share_routes.hpp"

namespace norvex::server {
namespace {

using base::Json;

struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

struct Device {
    norvex::testing::TempDir tmp;
    AppState app;
    std::unique_ptr<ShareState> st;

    Device(Loop& loop, std::shared_ptr<net::mem::MemNetwork> network) {
        const auto file = tmp.path() / "papers.db";
        auto conn = core::open_db(file);
        core::run_migrations(conn);
        app = AppState{tmp.path() / "pdfs", tmp.path() / "vaults", std::make_shared<core::AppDb>(file, std::move(conn))};
        st = std::make_unique<ShareState>(tmp.path() / "share", &loop.io);
        st->p2p_dir = tmp.path() / "p2p";
        st->transport_options.node.make_endpoint =
            [network](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
            co_return network->add_node(std::move(key));
        };
        bind();
    }
    ~Device() {
        try {
            take_share_transport(*st);
        } catch (const std::exception&) {
        }
    }
    void bind() {
        base::create_dirs(st->share_dir);
        auto t = open_transport_for(*st, RelaySettings{}, std::nullopt);
        std::lock_guard lock(st->transport_mutex);
        st->transport = std::move(t);
    }
    RouteResult call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return handle_share_route(ApiRequest{method, path, std::move(body)}, app, *st, [] {});
    }
    int64_t project(const std::string& name) {
        return core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            core::NewProject p;
            p.name = name;
            p.tags = {"one", "two"};
            return core::create_project(c, p);
        });
    }
};

std::string answer(const RouteResult& r) {
    return r.ok() ? "ok " + r.compact() : std::to_string(r.error().status) + " " + r.error().detail;
}

class TwoDevices : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<net::mem::MemNetwork> network = std::make_shared<net::mem::MemNetwork>(loop.io);
    Device a{loop, network};
    Device b{loop, network};
};

TEST_F(TwoDevices, TicketJoinImportSyncLeaveAndUnpublish) {
    const int64_t pid = a.project("Shared");
    const auto tk = a.call("POST", "/api/share/project/" + std::to_string(pid) + "/ticket");
    ASSERT_TRUE(tk.ok()) << answer(tk);
    const std::string ticket = tk.value()["ticket"].get<std::string>();
    const std::string id = tk.value()["share_id"].get<std::string>();

    // The host joining its own share would give it documents in two roles.
    EXPECT_EQ(answer(a.call("POST", "/api/share/join", Json{{"ticket", ticket}})),
              "409 share id is already published or mirrored here; unpublish or leave it first");

    const auto joined = b.call("POST", "/api/share/join", Json{{"ticket", ticket}});
    ASSERT_TRUE(joined.ok()) << answer(joined);
    EXPECT_EQ(joined.compact(), "{\"share_id\":\"" + id + "\",\"name\":\"Shared\",\"paper_count\":0,\"note_count\":0,\"tag_count\":2}");
    EXPECT_EQ(base::read_file(ticket_sidecar_path(b.st->share_dir, id)), ticket);

    const auto received = b.call("GET", "/api/share/received");
    ASSERT_TRUE(received.ok());
    ASSERT_EQ(received.value()["received"].size(), 1u);
    EXPECT_EQ(received.value()["received"][0]["share_id"], id);
    EXPECT_TRUE(received.value()["received"][0]["project_fk"].is_null());

    const auto imported = b.call("POST", "/api/share/received/" + id + "/import");
    ASSERT_TRUE(imported.ok()) << answer(imported);
    const int64_t b_project = imported.value()["project_fk"].get<int64_t>();

    // The host renames its project; a hoster pass and a reader pass carry it over.
    core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
        core::write_project_fields(c, pid, "Renamed", "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
    });
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"hoster\"}");
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":true,\"role\":\"reader\"}");
    const auto row = core::with_app_db(*b.app.db, [&](base::sql::Connection& c) { return core::require_project(c, b_project); });
    EXPECT_EQ(row.name, "Renamed");
    EXPECT_TRUE(fs::exists(b.st->share_dir / "received" / "applied" / (id + ".automerge")));

    // Unpublishing stops serving at once: the reader's next sync is refused by the host.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/unpublish")),
              "ok {\"unpublished\":true,\"share_id\":\"" + id + "\"}");
    const auto refused = b.call("POST", "/api/share/" + id + "/sync");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 404) << answer(refused);

    EXPECT_EQ(answer(b.call("POST", "/api/share/received/" + id + "/unlink")), "ok {\"unlinked\":true}");
    EXPECT_EQ(answer(b.call("POST", "/api/share/received/" + id + "/leave")), "ok {\"left\":true,\"forgotten\":true}");
    EXPECT_EQ(answer(b.call("GET", "/api/share/received")), "ok {\"received\":[]}");
}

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
    EXPECT_EQ(joined.error().detail.rfind("could not persist ticket sidecar: ", 0), 0u) << joined.error().detail;
}

TEST_F(TwoDevices, MemberCodeIsTheDevicesOwnAndNeedsTheNode) {
    const auto code = a.call("GET", "/api/share/member_code");
    ASSERT_TRUE(code.ok()) << answer(code);
    const std::string text = code.value()["code"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(answer(b.call("GET", "/api/share/member_code")).find(text), std::string::npos);
    take_share_transport(*a.st);
    EXPECT_EQ(answer(a.call("GET", "/api/share/member_code")), "503 share transport not initialized");
}

}  // namespace
}  // namespace norvex::server

namespace norvex::server {
namespace {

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
    void settings(const std::string& json) { base::write_file_atomic(dir.path() / "user_settings.json", json); }
};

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
        EXPECT_EQ(!s.relay.token.empty(), c.token);
    }
}

TEST_F(RelaySettingsTest, ReconnectRefusesAndEmptiesTheSlotThenBindsAndStartsTheLoopOnce) {
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    ShareState st(dir.path() / "share", &loop.io);
    st.p2p_dir = dir.path() / "p2p";
    st.transport_options.node.make_endpoint =
        [network](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
        co_return network->add_node(std::move(key));
    };
    base::create_dirs(st.share_dir);
    int started = 0;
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
    EXPECT_EQ(reconnect(), "ok {\"ok\":true}");
    EXPECT_EQ(started, 1);

    settings(R"({"p2p_relay_only":true})");
    const std::string refused = reconnect();
    EXPECT_EQ(refused.rfind("400 ", 0), 0u) << refused;
    EXPECT_FALSE(current_share_transport(st));
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace norvex::server
