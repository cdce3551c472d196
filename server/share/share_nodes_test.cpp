// Two devices, each with its library and share node, over the in-memory network: the plain
// routes end to end.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/projects.hpp"
#include "net/mem/mem_network.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/trash.hpp"
#include "base/codec/record.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_e2ee.hpp"
#include "server/share/share_files.hpp"
#include "server/share/share_routes.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/utils.hpp"
#include "share/transport/e2ee.hpp"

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

    Device(Loop& loop, std::shared_ptr<net::mem::MemNetwork> network,
           std::function<void(share::TransportOptions&)> tweak = {}, base::rt::Clock& clock = base::rt::system_clock()) {
        const auto file = tmp.path() / "papers.db";
        auto conn = core::open_db(file);
        core::run_migrations(conn);
        app = AppState{tmp.path() / "pdfs", tmp.path() / "vaults", std::make_shared<core::AppDb>(file, std::move(conn))};
        st = std::make_unique<ShareState>(tmp.path() / "share", &loop.io, clock);
        st->p2p_dir = tmp.path() / "p2p";
        st->transport_options.node.make_endpoint =
            [network](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
            co_return network->add_node(std::move(key));
        };
        if (tweak) tweak(st->transport_options);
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

// ---- encrypted shares ----------------------------------------------------------------------

namespace e2ee {

namespace model = share::model;

void add_paper(Device& d, int64_t project, const std::string& source_id, const std::string& title,
               std::optional<std::string> pdf = std::nullopt) {
    core::with_app_db(*d.app.db, [&](base::sql::Connection& c) {
        core::SourcePaper p;
        p.source_id = source_id;
        p.version = 1;
        p.title = title;
        p.summary = "About " + title;
        p.authors = {"Ada Lovelace"};
        p.source = "arxiv";
        p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
        core::insert_paper(c, p);
        core::add_papers_to_project(c, project, {source_id});
        if (pdf) {
            base::create_dirs(d.app.pdf_dir);
            const auto file = d.app.pdf_dir / core::pdf_file_name(source_id, 1);
            base::write_file_atomic(file, *pdf);
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), source_id, 1});
        }
    });
}

std::vector<std::string> papers_of(Device& d, int64_t project, const std::string& share_id) {
    return core::with_app_db(*d.app.db, [&](base::sql::Connection& c) {
        std::vector<std::string> ids;
        for (const auto& p : model::snapshot_project(c, project, share_id).papers) ids.push_back(p.source_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    });
}

std::vector<std::string> received_papers(Device& d, const std::string& share_id) {
    std::vector<std::string> ids;
    for (const auto& p : model::load_received_e2ee_project(d.st->share_dir, share_id).papers) ids.push_back(p.source_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> presence_ids(Device& d, const std::string& share_id) {
    const auto r = d.call("GET", "/api/share/" + share_id + "/presence");
    EXPECT_TRUE(r.ok()) << answer(r);
    std::vector<std::string> ids;
    if (!r.ok()) return ids;
    for (const auto& m : r.value()["members"]) ids.push_back(m["member_id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string self_id(Device& d) { return model::hex_id32(share::e2ee_local_id(*current_share_transport(*d.st))); }

Json ok(const RouteResult& r) {
    EXPECT_TRUE(r.ok()) << answer(r);
    return r.ok() ? r.value() : Json();
}

}  // namespace e2ee

class EncryptedDevices : public TwoDevices {
protected:
    // A publishes a project with one paper and its PDF encrypted and invites B's member code as
    // `role`; B joins and imports it.
    void share_with_b(const std::string& role) {
        pid = a.project("Secret");
        e2ee::add_paper(a, pid, "arxiv:1", "Alpha", pdf);
        const auto published = e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure"));
        id = published["share_id"].get<std::string>();
        EXPECT_EQ(published.dump(), "{\"share_id\":\"" + id + "\",\"e2ee\":true}");
        const auto code = e2ee::ok(b.call("GET", "/api/share/member_code"))["code"].get<std::string>();
        ticket = e2ee::ok(a.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", role}}))["invite"]
                     .get<std::string>();
        const auto joined = e2ee::ok(b.call("POST", "/api/share/join", Json{{"ticket", ticket}}));
        EXPECT_EQ(joined.dump(), "{\"share_id\":\"" + id +
                                     "\",\"name\":\"Secret\",\"paper_count\":1,\"note_count\":0,\"tag_count\":2,\"e2ee\":true}");
        b_pid = e2ee::ok(b.call("POST", "/api/share/received/" + id + "/import"))["project_fk"].get<int64_t>();
        // The first reader pass records what the library now matches.
        e2ee::ok(b.call("POST", "/api/share/" + id + "/sync"));
    }
    void sync(Device& d) { e2ee::ok(d.call("POST", "/api/share/" + id + "/sync")); }
    std::string received_role() {
        const auto list = e2ee::ok(b.call("GET", "/api/share/received"));
        for (const auto& e : list["received"]) {
            if (e["share_id"] == id) return e.contains("role") ? e["role"].get<std::string>() : "<none>";
        }
        return "<missing>";
    }

    const std::string pdf = "%PDF-1.4\nthe shared paper's bytes\n%%EOF\n";
    int64_t pid = 0;
    int64_t b_pid = 0;
    std::string id;
    std::string ticket;
};

TEST_F(EncryptedDevices, EditorsConvergeThenADemotionAndARevocationShutTheMemberOut) {
    share_with_b("editor");
    EXPECT_EQ(received_role(), "editor");
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1"}));

    // Both edit; a host pass, a member pass and a host pass bring both libraries level.
    e2ee::add_paper(a, pid, "arxiv:3", "Gamma");
    e2ee::add_paper(b, b_pid, "arxiv:2", "Beta");
    sync(a);
    sync(b);
    sync(a);
    sync(b);
    const std::vector<std::string> all{"arxiv:1", "arxiv:2", "arxiv:3"};
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), all);

    // A paper B puts in its trash is no removal from the share.
    core::with_app_db(*b.app.db, [](base::sql::Connection& c) { core::trash_paper(c, "arxiv:3"); });
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);

    // Each sees the other online.
    const std::vector<std::string> both = [&] {
        std::vector<std::string> v{e2ee::self_id(a), e2ee::self_id(b)};
        std::sort(v.begin(), v.end());
        return v;
    }();
    EXPECT_EQ(e2ee::presence_ids(a, id), both);
    EXPECT_EQ(e2ee::presence_ids(b, id), both);

    // The member downloads the shared PDF into its library.
    const auto got = e2ee::ok(b.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:1"}}));
    EXPECT_EQ(base::read_file(got["path"].get<std::string>()), pdf);
    // A device that was never invited has no such share at all.
    Device c{loop, network};
    EXPECT_EQ(answer(c.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:1"}})),
              "404 shared project not found: " + id);

    // Demoted to viewer: B's later edits never reach A.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "viewer"}})),
              "ok {\"member_id\":\"" + e2ee::self_id(b) + "\",\"role\":\"viewer\"}");
    sync(b);
    EXPECT_EQ(received_role(), "viewer");
    e2ee::add_paper(b, b_pid, "arxiv:4", "Delta");
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), all);

    // Revoked and re-keyed: what A adds afterwards never reaches B, who keeps the old content.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(b)}})),
              "ok {\"revoked\":true}");
    const auto rekeyed = e2ee::ok(a.call("POST", "/api/share/" + id + "/rekey"));
    EXPECT_EQ(rekeyed["rekeyed"], true);
    e2ee::add_paper(a, pid, "arxiv:5", "Epsilon", "%PDF-1.4\nlater\n%%EOF\n");
    sync(a);
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")), "404 shared project not found: access revoked or removed");
    EXPECT_EQ(e2ee::received_papers(b, id), all);

    // With every member revoked THE ADMIN can unpublish.
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/unpublish")),
              "ok {\"unpublished\":true,\"share_id\":\"" + id + "\",\"e2ee\":true}");
}

// A rename made while a pass is under way is in neither what the pass read nor what it pushed;
// the pass must not write the share's older name over it, on the member's side or the host's.
TEST_F(EncryptedDevices, ARenameDuringAPassIsKeptAndReachesTheOtherSide) {
    share_with_b("editor");
    const auto rename_once = [](Device& d, int64_t project, std::string name) {
        return [&d, project, name, done = false](const std::string&) mutable {
            if (std::exchange(done, true)) return;
            core::with_app_db(*d.app.db, [&](base::sql::Connection& c) {
                core::ProjectChanges change;
                change.project_fk = project;
                change.name = name;
                core::update_project(c, change);
            });
        };
    };
    const auto name_of = [this](Device& d, int64_t project) {
        return core::with_app_db(*d.app.db, [&](base::sql::Connection& c) { return share::model::snapshot_project(c, project, id).name; });
    };

    b.st->before_library_write = rename_once(b, b_pid, "Renamed by B");
    sync(b);
    b.st->before_library_write = nullptr;
    EXPECT_EQ(name_of(b, b_pid), "Renamed by B");
    sync(a);
    EXPECT_EQ(name_of(a, pid), "Renamed by B");

    // On the host the library is written only when members sent something.
    e2ee::add_paper(b, b_pid, "arxiv:2", "Beta");
    sync(b);
    a.st->before_library_write = rename_once(a, pid, "Renamed by A");
    sync(a);
    a.st->before_library_write = nullptr;
    EXPECT_EQ(name_of(a, pid), "Renamed by A");
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2"}));
    sync(b);
    EXPECT_EQ(name_of(b, b_pid), "Renamed by A");
}

// A member's library holds a long note cut to the text cap; the member's edits written back
// into the share must carry the host's whole note, never the cut copy.
TEST_F(EncryptedDevices, AMembersEditsNeverCutWhatItsLibraryHoldsCut) {
    share_with_b("editor");
    const std::string long_body(share::model::kSharedTextMaxBytes + 100, 'n');
    core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
        core::NewNote n;
        n.source_fk = core::get_paper_root(c, "arxiv:1")->source_fk;
        n.project_fk = pid;
        n.title = "Long";
        n.content = long_body;
        core::insert_note(c, n);
    });
    const auto note_length = [this](Device& d) {
        const int64_t project = &d == &a ? pid : b_pid;
        return core::with_app_db(*d.app.db, [&](base::sql::Connection& c) {
            for (const auto& n : share::model::snapshot_project(c, project, id).notes) {
                if (n.title == "Long") return static_cast<int64_t>(n.body.size());
            }
            return int64_t{-1};
        });
    };
    sync(a);
    sync(b);
    ASSERT_EQ(note_length(b), static_cast<int64_t>(share::model::kSharedTextMaxBytes));
    e2ee::add_paper(b, b_pid, "arxiv:2", "Beta");
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2"}));
    EXPECT_EQ(note_length(a), static_cast<int64_t>(long_body.size()));
}

// A direction that leaves a side out makes that side's pass a no-op, before anything is read.
TEST_F(EncryptedDevices, ADirectionThatLeavesTheRoleOutSyncsNothing) {
    share_with_b("editor");
    write_share_settings(a.st->share_dir, id, {false, share::model::SyncDirection::SharedToLocal});
    write_share_settings(b.st->share_dir, id, {false, share::model::SyncDirection::LocalToShared});
    e2ee::add_paper(b, b_pid, "arxiv:2", "Beta");
    e2ee::add_paper(a, pid, "arxiv:3", "Gamma");
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":false,\"reason\":\"direction\",\"role\":\"reader\"}");
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")), "ok {\"synced\":false,\"reason\":\"direction\",\"role\":\"hoster\"}");
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:3"}));
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2"}));
}

TEST_F(EncryptedDevices, ACoAdminManagesTheJoinedShareButIsNotTheAdmin) {
    share_with_b("editor");
    EXPECT_EQ(answer(b.call("GET", "/api/share/" + id + "/members")), "403 only admins and co-admins can manage members");
    e2ee::ok(a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "co-admin"}}));
    sync(b);
    // The role check asks about the member itself: B's own Admin level makes it manage.
    const auto members = e2ee::ok(b.call("GET", "/api/share/" + id + "/members"));
    EXPECT_EQ(members["self_member_id"], e2ee::self_id(b));
    EXPECT_EQ(members["self_role"], "co-admin");
    EXPECT_EQ(received_role(), "co-admin");
    // THE ADMIN stays A: B may not unpublish or revoke it.
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(a)}})),
              "409 cannot revoke THE ADMIN; transfer the admin role first");
}

TEST_F(EncryptedDevices, MemberRouteErrors) {
    share_with_b("viewer");
    const std::string me = e2ee::self_id(a);
    const std::string bid = e2ee::self_id(b);
    const std::string code = e2ee::ok(b.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    struct Case {
        Device* dev;
        const char* method;
        std::string path;
        std::optional<Json> body;
        std::string expected;
    };
    const std::string base = "/api/share/" + id;
    const std::vector<Case> cases{
        {&a, "POST", "/api/share/nope/invite", Json{{"member_code", code}, {"role", "viewer"}}, "404 e2ee share nope not found"},
        {&a, "POST", base + "/invite", Json{{"role", "viewer"}}, "422 missing `member_code` in body"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}}, "422 missing `role` in body"},
        {&a, "POST", base + "/revoke", Json{{"member_id", 5}}, "422 missing `member_id` in body"},
        {&a, "POST", base + "/member/" + bid + "/role", Json::object(), "422 missing `role` in body"},
        {&a, "POST", base + "/invite", Json{{"member_code", "ABCD"}, {"role", "viewer"}}, "422 `member_code` must be lowercase hex"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "co-admin"}},
         "422 invite as \"editor\" or \"viewer\"; promote to co-admin after they join"},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "owner"}}, "422 role must be \"editor\" or \"viewer\""},
        {&a, "POST", base + "/invite", Json{{"member_code", code}, {"role", "editor"}},
         "409 member already holds a different role; revoke them first, then re-invite"},
        {&a, "POST", base + "/member/" + bid + "/role", Json{{"role", "admin"}},
         "409 THE ADMIN role moves via POST /api/share/{id}/transfer_admin"},
        {&a, "POST", base + "/member/zz/role", Json{{"role", "viewer"}}, "422 malformed member id"},
        {&a, "POST", base + "/member/" + me + "/role", Json{{"role", "editor"}}, "409 cannot change your own role"},
        {&a, "POST", base + "/revoke", Json{{"member_id", me}}, "409 cannot revoke yourself"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", me}}, "409 this device already holds THE ADMIN role"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", bid}},
         "409 the transfer target must be a co-admin; promote them first"},
        {&a, "POST", base + "/transfer_admin", Json{{"member_id", "x"}}, "422 malformed `member_id`"},
        {&a, "POST", base + "/member/" + std::string(64, 'a') + "/remove", std::nullopt, "404 member not found on this share"},
        {&b, "GET", base + "/members", std::nullopt, "403 only admins and co-admins can manage members"},
        {&b, "POST", base + "/invite", Json{{"member_code", code}, {"role", "viewer"}},
         "403 only admins and co-admins can manage members"},
        {&b, "POST", base + "/rekey", std::nullopt, "404 e2ee share " + id + " not found"},
        {&b, "POST", base + "/pdf", Json{{"source_id", "arxiv:9"}}, "404 paper arxiv:9 not in share"},
        {&b, "POST", base + "/unpublish", std::nullopt, "404 share " + id + " not found"},
        {&a, "POST", base + "/unpublish", std::nullopt, "ok"},
    };
    for (const auto& c : cases) {
        const auto r = c.dev->call(c.method, c.path, c.body);
        const std::string got = answer(r);
        if (c.expected == "ok") {
            // Unpublish revokes the viewer first: the host asks every candidate.
            EXPECT_TRUE(r.ok()) << c.path << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(answer(b.call("POST", base + "/sync")), "404 shared project not found: access revoked or removed");
}

namespace e2ee {

// The admin marker of the share as this device's node holds it.
void seed_marker(Device& d, const std::string& id, const std::string& marker) {
    auto t = current_share_transport(*d.st);
    run_on_node<void>(*d.st, kShareOpTimeout, "seed timed out", [t, id, marker]() -> asio::awaitable<void> {
        co_await share::seed_admin_marker(*t, id, marker);
    });
}

// This device's copy of the share with a roster that is no list at all.
void break_roster(Device& d, const std::string& id) {
    auto t = current_share_transport(*d.st);
    auto doc = run_on_node<automerge::Document>(*d.st, kShareOpTimeout, "load timed out",
                                                [t, id]() -> asio::awaitable<automerge::Document> {
                                                    co_return co_await share::load_share_doc(*t, id);
                                                });
    doc.set_actor(automerge::Document().actor());
    {
        auto tx = doc.transaction();
        tx.put(automerge::ObjId::root(), "member_meta", automerge::Scalar::str("not a roster"));
        tx.commit(0);
    }
    run_on_node<void>(*d.st, kShareOpTimeout, "merge timed out", [t, id, doc]() mutable -> asio::awaitable<void> {
        co_await share::merge_share_edits(*t, id, std::move(doc));
    });
}

// A commit in the host's copy of the share that no member holds the key for: a sealed record
// naming a key operation nobody made, with a content reference nothing else carries.
void add_commit_nobody_can_open(Device& host, const std::string& id) {
    auto t = current_share_transport(*host.st);
    auto engine = share::require_e2ee_auth(*t).engine;
    run_on_node<void>(*host.st, kShareOpTimeout, "commit timed out", [engine, id]() -> asio::awaitable<void> {
        base::codec::RecordWriter w;
        w.raw(base::crypto::random_array<24>());
        w.bytes(base::crypto::random_array<40>());
        for (int i = 0; i < 4; ++i) w.raw(base::crypto::random_array<32>());
        sorvane::NewCommit commit;
        commit.contents = w.take();
        commit.hash.bytes = base::crypto::blake3(commit.contents);
        auto held = co_await p2p::lock_engine(*engine);
        auto add = [id, commit = std::move(commit)](p2p::EngineCore& core) mutable {
            const auto doc = core.registry.at(id).engine_doc;
            p2p::run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(doc, {std::move(commit)}), doc,
                                                    "add_commits");
        };
        co_await p2p::with_core(*engine, held, std::move(add));
    });
}

std::vector<std::string> log_lines_during(const std::function<void()>& step, const std::string& containing) {
    struct Sink {
        std::mutex mutex;
        std::vector<std::string> lines;
    } sink;
    base::set_log_sink(
        [](std::string_view l, void* u) {
            auto* s = static_cast<Sink*>(u);
            std::lock_guard lock(s->mutex);
            s->lines.emplace_back(l);
        },
        &sink);
    step();
    base::set_log_sink(nullptr, nullptr);
    std::erase_if(sink.lines, [&](const auto& l) { return l.find(containing) == std::string::npos; });
    return sink.lines;
}

}  // namespace e2ee

// A with B as co-admin and C as a joined viewer; B has synced since.
class ThreeMembers : public EncryptedDevices {
protected:
    void SetUp() override {
        share_with_b("editor");
        const auto code = e2ee::ok(c.call("GET", "/api/share/member_code"))["code"].get<std::string>();
        const auto invite =
            e2ee::ok(a.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "viewer"}}));
        e2ee::ok(c.call("POST", "/api/share/join", Json{{"ticket", invite["invite"]}}));
        e2ee::ok(a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "co-admin"}}));
        sync(b);
        aid = e2ee::self_id(a);
        bid = e2ee::self_id(b);
        cid = e2ee::self_id(c);
    }
    Device c{loop, network};
    std::string aid, bid, cid;
};

TEST_F(ThreeMembers, TheMarkerThenTheRosterRootThenTheHostAndOnlyWhileTheyHoldAdmin) {
    using share::model::MemberMeta;
    const auto root = [](const std::string& m) { return MemberMeta{m, std::nullopt, "", std::nullopt}; };
    struct Case {
        const char* name;
        Device* dev;
        bool received;
        std::string marker;
        std::vector<MemberMeta> roster;
        std::optional<std::string> admin;
        bool manages;
        bool marker_ignored;
        std::optional<std::string> root_ignored;
    };
    const std::vector<Case> cases{
        {"the marker wins over the roster root", &a, false, bid, {root(aid)}, bid, true, false, {}},
        {"a demoted marker holder gives way to the roster root", &a, false, cid, {root(bid)}, bid, true, true, {}},
        {"neither holds Admin: the hosting device", &a, false, cid, {root(cid)}, aid, true, true, cid},
        {"a malformed marker holds no Admin; only the first root is tried", &a, false, "zz",
         {MemberMeta{bid, std::nullopt, "", aid}, root(cid), root(bid)}, aid, true, true, cid},
        {"joined: the marker names the host", &b, true, aid, {root(aid)}, aid, true, false, {}},
        {"joined: the marker names this device", &b, true, bid, {root(aid)}, bid, true, false, {}},
        {"joined: nobody holds Admin, yet a co-admin manages", &b, true, cid, {root(cid)}, std::nullopt, true, true, cid},
        {"joined: a demoted marker and an empty roster", &b, true, cid, {}, std::nullopt, true, true, {}},
        {"joined: a viewer manages nothing", &c, true, aid, {root(aid)}, aid, false, false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        e2ee::seed_marker(*k.dev, id, k.marker);
        const std::string self = e2ee::self_id(*k.dev);
        std::optional<AdminLookup> lookup;
        const auto lines = e2ee::log_lines_during(
            [&] { lookup = lookup_admin_role(*k.dev->st, current_share_transport(*k.dev->st), id, k.roster, k.received); },
            "lacks mintrel Admin; ignoring");
        ASSERT_TRUE(lookup);
        EXPECT_EQ(lookup->self_member_id, self);
        EXPECT_EQ(lookup->admin, k.admin);
        EXPECT_EQ(lookup->manages, k.manages);
        EXPECT_EQ(lookup->is_admin, k.admin == self);
        std::vector<std::string> want;
        if (k.marker_ignored) want.push_back(fmt::format("share {}: admin marker holder {} lacks mintrel Admin; ignoring", id, k.marker));
        if (k.root_ignored) want.push_back(fmt::format("share {}: roster root {} lacks mintrel Admin; ignoring", id, *k.root_ignored));
        EXPECT_EQ(lines, want);
    }
}

// A member the co-admin invites reads the whole share, the host's papers and the co-admin's
// written before it joined, at its first sync, and nothing stays closed to it.
TEST_F(ThreeMembers, ACoAdminsInviteeReadsTheWholeShareAndMissesNoKey) {
    e2ee::add_paper(a, pid, "arxiv:2", "Beta");
    sync(a);
    e2ee::add_paper(b, b_pid, "arxiv:3", "Gamma");
    sync(b);
    sync(a);
    Device d{loop, network};
    const auto code = e2ee::ok(d.call("GET", "/api/share/member_code"))["code"].get<std::string>();
    const auto invite =
        e2ee::ok(b.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "viewer"}}));
    const auto joined = e2ee::ok(d.call("POST", "/api/share/join", Json{{"ticket", invite["invite"]}}));
    EXPECT_EQ(joined["paper_count"], 3) << joined.dump();
    const auto d_pid = e2ee::ok(d.call("POST", "/api/share/received/" + id + "/import"))["project_fk"].get<int64_t>();
    const auto synced = e2ee::ok(d.call("POST", "/api/share/" + id + "/sync"));
    EXPECT_EQ(synced["no_key"], 0) << synced.dump();
    EXPECT_EQ(synced["failed"], 0) << synced.dump();
    EXPECT_FALSE(synced.contains("undecryptable")) << synced.dump();
    const std::vector<std::string> all{"arxiv:1", "arxiv:2", "arxiv:3"};
    EXPECT_EQ(e2ee::papers_of(d, d_pid, id), all);
    // The host's members who joined before say the same.
    const auto c_synced = e2ee::ok(c.call("POST", "/api/share/" + id + "/sync"));
    EXPECT_EQ(c_synced["no_key"], 0) << c_synced.dump();
    EXPECT_EQ(e2ee::received_papers(c, id), all);
}

// On a joined share an empty roster passes causal seniority for every target: a roster that
// cannot be read must stop the change, not open it to everybody.
TEST_F(ThreeMembers, AnUnreadableRosterStopsAJoinedDevicesRevokeAndRemove) {
    const std::string revoke = "/api/share/" + id + "/revoke";
    const std::string seniority =
        "409 mintrel causal seniority: only the device that invited this member (or the project host) can revoke or "
        "demote them";
    EXPECT_EQ(answer(b.call("POST", revoke, Json{{"member_id", cid}})), seniority);
    e2ee::break_roster(b, id);
    const std::string unreadable = "502 share roster unreadable; cannot check causal seniority";
    EXPECT_EQ(answer(b.call("POST", revoke, Json{{"member_id", cid}})), unreadable);
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/member/" + cid + "/remove")), unreadable);
    // C keeps its place, as the host sees it.
    sync(b);
    const auto members = e2ee::ok(a.call("GET", "/api/share/" + id + "/members"))["members"];
    const auto it = std::find_if(members.begin(), members.end(), [&](const Json& m) { return m["member_id"] == cid; });
    ASSERT_NE(it, members.end());
    EXPECT_EQ((*it)["role"], "viewer");
    EXPECT_EQ((*it)["revoked"], false);
}

// What the host removed goes from a member's library; what the member holds only locally stays,
// since removals are read against the state last applied, never against the library. A pass
// that cannot account for all it last applied, while content fails to decrypt, takes nothing
// for a removal and keeps its baseline.
TEST_F(EncryptedDevices, RemoteDeletionsFollowTheAppliedBaselineAndWaitWhileContentDoesNotDecrypt) {
    namespace model = share::model;
    share_with_b("viewer");
    e2ee::add_paper(a, pid, "arxiv:2", "Beta");
    e2ee::add_paper(b, b_pid, "arxiv:9", "Only B's");
    sync(a);
    sync(b);
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2", "arxiv:9"}));

    core::with_app_db(*a.app.db, [&](base::sql::Connection& c) { core::remove_papers_from_project(c, pid, {"arxiv:1"}); });
    sync(a);
    const fs::path applied = model::e2ee_received_dir(b.st->share_dir) / "applied";
    const auto sid = model::ShareId::require(id);
    const std::string good = base::read_file(model::doc_file_path(applied, sid));
    // A baseline with a change the member's copy does not hold: what it last applied is no
    // longer all there.
    auto ahead = model::read_project_doc(applied, sid);
    {
        auto tx = ahead.transaction();
        tx.put(automerge::ObjId::root(), "description", automerge::Scalar::str("applied once"));
        tx.commit(0);
    }
    model::write_project_doc(applied, sid, ahead.save());
    const std::string held = base::read_file(model::doc_file_path(applied, sid));
    e2ee::add_commit_nobody_can_open(a, id);
    const auto waiting = e2ee::ok(b.call("POST", "/api/share/" + id + "/sync"));
    ASSERT_TRUE(waiting.contains("undecryptable")) << waiting.dump();
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2", "arxiv:9"}));
    EXPECT_TRUE(base::read_file(model::doc_file_path(applied, sid)) == held) << "the baseline changed";

    // With the baseline whole again the removal is applied.
    model::write_project_doc(applied, sid, std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    sync(b);
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:2", "arxiv:9"}));
    EXPECT_TRUE(base::read_file(model::doc_file_path(applied, sid)) != good) << "the baseline stayed";
}

// A pass that finds the library as the last pass left it still seals a PDF stored since for a
// paper that had none (the PDF's whereabouts are columns no document holds), and leaves the
// hosted file holding what the node holds, as a full pass does.
TEST_F(EncryptedDevices, AnIdlePassSealsAPdfStoredSinceAndKeepsTheFileWithTheNode) {
    namespace model = share::model;
    share_with_b("editor");
    e2ee::add_paper(a, pid, "arxiv:2", "Beta");
    sync(a);
    sync(a);
    const auto sid = model::ShareId::require(id);
    const fs::path hosted = a.st->share_dir / model::kE2eeDirName;
    const auto blob_of = [&](const std::string& source_id) -> std::optional<std::string> {
        for (const auto& p : model::load_project_doc(hosted, sid).papers) {
            if (p.source_id == source_id) return p.pdf_blob;
        }
        return std::nullopt;
    };
    ASSERT_FALSE(blob_of("arxiv:2"));
    core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
        const auto file = a.app.pdf_dir / core::pdf_file_name("arxiv:2", 1);
        base::write_file_atomic(file, "%PDF-1.4\nstored later\n%%EOF\n");
        core::mark_pdf_saved(c, core::PdfSaved{file.string(), "arxiv:2", 1});
    });
    sync(a);
    EXPECT_TRUE(blob_of("arxiv:2")) << "the PDF stored since was not sealed";

    // A heartbeat of a later time: the node gains a change that leaves the project alone.
    auto t = current_share_transport(*a.st);
    run_on_node<bool>(*a.st, kShareOpTimeout, "presence", [t, id = id]() -> asio::awaitable<bool> {
        co_return co_await share::write_presence(*t, id, model::ReadingUpdate::keep(), base::utc_now() + std::chrono::hours(1));
    });
    sync(a);
    const auto node_doc = run_on_node<automerge::Document>(*a.st, kShareOpTimeout, "load", [t, id = id]() -> asio::awaitable<automerge::Document> {
        co_return co_await share::load_share_doc(*t, id);
    });
    EXPECT_EQ(model::read_project_doc(hosted, sid).heads(), node_doc.heads());

    // B's edit reaches A's library through A's next pass.
    e2ee::add_paper(b, b_pid, "arxiv:7", "From B");
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2", "arxiv:7"}));
}

// More PDFs than one sealing batch holds: a re-key seals every one again under the current key,
// each paper keeps its own PDF, and the member reads each after the re-key.
TEST_F(EncryptedDevices, AReKeySealsEveryPdfAgainAcrossBatches) {
    namespace model = share::model;
    share_with_b("viewer");
    std::vector<std::string> bytes_of{pdf};
    for (int i = 2; i <= 11; ++i) {
        bytes_of.push_back("%PDF-1.4\npaper " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x') + "\n%%EOF\n");
        e2ee::add_paper(a, pid, "arxiv:" + std::to_string(i), "Paper " + std::to_string(i), bytes_of.back());
    }
    sync(a);
    const auto refs = [&] {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& p : model::load_project_doc(a.st->share_dir / model::kE2eeDirName, model::ShareId::require(id)).papers) {
            out[p.source_id] = p.pdf_blob;
        }
        return out;
    };
    const auto before = refs();
    ASSERT_EQ(before.size(), 11u);
    for (const auto& [source_id, ref] : before) EXPECT_TRUE(ref) << source_id;
    e2ee::ok(a.call("POST", "/api/share/" + id + "/rekey"));
    const auto after = refs();
    std::set<std::string> distinct;
    for (const auto& [source_id, ref] : after) {
        ASSERT_TRUE(ref) << source_id;
        EXPECT_NE(ref, before.at(source_id)) << source_id << " was not sealed again";
        distinct.insert(*ref);
    }
    EXPECT_EQ(distinct.size(), 11u);
    sync(b);
    for (int i = 1; i <= 11; ++i) {
        const auto got = e2ee::ok(b.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:" + std::to_string(i)}}));
        EXPECT_EQ(base::read_file(got["path"].get<std::string>()), bytes_of[static_cast<size_t>(i - 1)]) << i;
    }
}

// A route's checks ask the node up to six times; with the node stalled they all give up at the
// route's one deadline, and the route answers then rather than one deadline per question.
TEST(ShareDeadlines, ARoutesChecksGiveUpTogetherAtOneDeadline) {
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    base::rt::ManualClock clock;
    Device a{loop, network, {}, clock};
    const int64_t pid = a.project("Secret");
    const auto id = e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure"))["share_id"]
                        .get<std::string>();
    std::promise<void> release;
    asio::post(loop.io, [stalled = release.get_future().share()] { stalled.wait(); });
    auto revoke = std::async(std::launch::async, [&] {
        return answer(a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", std::string(64, 'a')}}));
    });
    clock.wait_for_sleepers(1);
    clock.advance(kShareOpTimeout - std::chrono::seconds(1));
    EXPECT_EQ(revoke.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    // The roster read gives way to an empty roster; the admin lookup after it has no time left.
    const bool at_the_deadline = revoke.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(at_the_deadline) << "the route still waits past its deadline";
    while (revoke.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advance(kShareOpTimeout);
    EXPECT_EQ(revoke.get(), "504 admin lookup timed out");
    release.set_value();
}

TEST(CausalSeniority, TheInvitationChainDecides) {
    using share::model::MemberMeta;
    const auto m = [](std::string id, std::optional<std::string> by) { return MemberMeta{std::move(id), {}, "", std::move(by)}; };
    const std::vector<MemberMeta> roster{m("root", std::nullopt), m("b", "root"), m("c", "b"), m("d", "c")};
    const std::vector<MemberMeta> cycle{m("x", "y"), m("y", "z"), m("z", "x")};
    struct Case {
        const std::vector<MemberMeta>* roster;
        bool received;
        const char* actor;
        const char* target;
        bool ok;
    };
    const std::vector<Case> cases{
        {&roster, false, "anyone", "b", true},  // the host acts on everybody
        {&roster, true, "b", "c", true},        // its own invitee
        {&roster, true, "b", "d", true},        // down the chain
        {&roster, true, "c", "b", false},       // not up the chain
        {&roster, true, "b", "root", false},    // the root has no inviter
        {&roster, true, "b", "stranger", true}, // not on the roster
        {&cycle, true, "w", "x", false},        // a cycle that never meets the actor ends
        {&cycle, true, "z", "x", true},         // two links up the cycle
        {&cycle, true, "y", "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(causal_seniority_ok(*c.roster, c.received, c.actor, c.target), c.ok) << c.actor << " on " << c.target;
    }
}

TEST(EncryptedRotation, ARotationThatCannotBeSavedIsAFailureNotASuccess) {
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    auto failing = std::make_shared<std::atomic<bool>>(false);
    Device a{loop, network, [failing](share::TransportOptions& o) {
                 o.node.membership.retry_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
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
    e2ee::ok(a.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "editor"}}));
    *failing = true;
    const auto r = a.call("POST", "/api/share/" + id + "/revoke", Json{{"member_id", e2ee::self_id(b)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 502);
    EXPECT_NE(r.error().detail.find("disk full"), std::string::npos) << r.error().detail;
    *failing = false;
}

}  // namespace
}  // namespace norvex::server
