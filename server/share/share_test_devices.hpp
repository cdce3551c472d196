/*
 * Runs whole share devices inside one test process: each has its own temporary folder, migrated
 * library and share node, with the nodes on one in-memory network driven by a single io thread. A
 * test acts on a device through call(), which hands the request straight to the route handler, and
 * what A shares reaches B through their nodes. The fixtures stack up: two bare devices, then an
 * encrypted share hosted by A and imported by B, then a third device as viewer. The free helpers
 * read back what a device holds, or plant damaged data in a share's document by working on the
 * node directly.
 */
#pragma once

// Devices for the share routes' tests: each with its library and share node over one in-memory
// network, and the encrypted share that A hosts and B joins.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>

#include "base/codec/record.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/trash.hpp"
#include "net/mem/mem_network.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_members.hpp"
#include "server/share/e2ee_publish.hpp"
#include "server/share/e2ee_roles.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_files.hpp"
#include "server/share/share_routes.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/utils.hpp"

namespace norvex::server::share_test {

using base::Json;

// Declaration order matters: the thread starts running io as soon as it is constructed, so io and
// the work guard have to exist before it. The guard keeps run() from returning while no handler is
// queued yet.
struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    // stop() makes run() return without draining what is still queued. The join has to come before
    // the members go, since destroying a joinable std::thread ends the process.
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// tmp comes first so that it is destroyed last, after the state and the library whose files lie in
// it. The Loop passed in has to outlive the device, whose state keeps a pointer to its io context.
struct Device {
    norvex::testing::TempDir tmp;
    AppState app;
    std::unique_ptr<ShareState> st;

    Device(Loop& loop, std::shared_ptr<net::mem::MemNetwork> network,
           std::function<void(p2p::transport::TransportOptions&)> tweak = {},
           base::rt::Clock& clock = base::rt::system_clock()) {
        const auto file = tmp.path() / "papers.db";
        auto conn = core::open_db(file);
        core::run_migrations(conn);
        app =
            AppState{tmp.path() / "pdfs", tmp.path() / "vaults", std::make_shared<core::AppDb>(file, std::move(conn))};
        st = std::make_unique<ShareState>(tmp.path() / "share", &loop.io, clock);
        st->p2p_dir = tmp.path() / "p2p";
        // The factory holds the network by shared pointer, so the network lives as long as these
        // options do. Each endpoint it makes is a node on that network, which is how devices given
        // the same network can meet.
        st->transport_options.node.make_endpoint =
            [network](net::SecretKey key) -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
            co_return network->add_node(std::move(key));
        };
        // Runs after the default endpoint factory is set, so a test can replace it, and before
        // bind(), so the first transport already opens with the changed options.
        if (tweak) tweak(st->transport_options);
        bind();
    }
    ~Device() {
        // Takes the transport out while the state still exists. A destructor that lets an
        // exception out ends the process, so a failed teardown is dropped here.
        try {
            take_share_transport(*st);
        } catch (const std::exception&) {
        }
    }
    void bind() {
        base::create_dirs(st->share_dir);
        // Opened before the mutex is taken, so the lock covers just the swap. A second bind() puts
        // a newly opened transport in place of the old one.
        auto t = open_transport_for(*st, RelaySettings{}, std::nullopt);
        std::lock_guard lock(st->transport_mutex);
        st->transport = std::move(t);
    }
    // Calls the handler on the test's own thread with no HTTP between; a refusal is read from the
    // result's error, as answer() does. The last argument is a callback that does nothing here.
    RouteResult call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return handle_share_route(ApiRequest{method, path, std::move(body)}, app, *st, [] {});
    }
    int64_t project(const std::string& name) {
        return core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            core::NewProject p;
            p.name = name;
            // Two tags, which share_with_b() relies on when it expects a tag_count of 2 in B's
            // join answer.
            p.tags = {"one", "two"};
            return core::create_project(c, p);
        });
    }
};

// Puts outcome and body in one string, so a single comparison checks both: a success reads "ok "
// and the compact JSON, a 404 reads "404 " and its detail.
inline std::string answer(const RouteResult& r) {
    return r.ok() ? "ok " + r.compact() : std::to_string(r.error().status) + " " + r.error().detail;
}

// Members are destroyed in reverse order: b, a, the network, then the loop. Both devices thus give
// up their transports while the io thread is still running.
class TwoDevices : public ::testing::Test {
protected:
    Loop loop;
    std::shared_ptr<net::mem::MemNetwork> network = std::make_shared<net::mem::MemNetwork>(loop.io);
    Device a{loop, network};
    Device b{loop, network};
};

namespace e2ee {

namespace model = share::model;

inline void add_paper(Device& d, int64_t project, const std::string& source_id, const std::string& title,
                      std::optional<std::string> pdf = std::nullopt) {
    // One hold of the library covers the paper, its place in the project and its PDF. The paper is
    // inserted before it is linked to the project by its source id.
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
            // The version in the file name and in the saved mark is the 1 given to the paper
            // above; change them together. The file is written before the library records its
            // path.
            const auto file = d.app.pdf_dir / core::pdf_file_name(source_id, 1);
            base::write_file_atomic(file, *pdf);
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), source_id, 1});
        }
    });
}

// Reads the project in the device's library through the share model's snapshot. Sorted, so that
// tests can compare lists whatever order the snapshot gives.
inline std::vector<std::string> papers_of(Device& d, int64_t project, const std::string& share_id) {
    return core::with_app_db(*d.app.db, [&](base::sql::Connection& c) {
        std::vector<std::string> ids;
        for (const auto& p : model::snapshot_project(c, project, share_id).papers) ids.push_back(p.source_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    });
}

// Reads the received copy in the share folder and not the library, so with papers_of() a test can
// tell what arrived from what was imported.
inline std::vector<std::string> received_papers(Device& d, const std::string& share_id) {
    std::vector<std::string> ids;
    for (const auto& p : model::load_received_e2ee_project(d.st->share_dir, share_id).papers)
        ids.push_back(p.source_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline std::vector<std::string> presence_ids(Device& d, const std::string& share_id) {
    const auto r = d.call("GET", "/api/share/" + share_id + "/presence");
    EXPECT_TRUE(r.ok()) << answer(r);
    std::vector<std::string> ids;
    // EXPECT_TRUE records the failure but carries on, so this return keeps the loop from reading a
    // value that a failed result doesn't have.
    if (!r.ok()) return ids;
    for (const auto& m : r.value()["members"]) ids.push_back(m["member_id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The node's own id in hex, the form the member routes take in their path. The device needs an
// open transport, as the pointer is used unchecked.
inline std::string self_id(Device& d) {
    return model::hex_id32(p2p::transport::e2ee_local_id(*current_share_transport(*d.st)));
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a failure
// the test goes on with a null value.
inline Json ok(const RouteResult& r) {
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
        const auto published =
            e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure"));
        id = published["share_id"].get<std::string>();
        // Compares the whole text, so an added field or a changed field order fails here too.
        EXPECT_EQ(published.dump(), "{\"share_id\":\"" + id + "\",\"e2ee\":true}");
        // The invite is made out to B's member code, so the code has to be fetched before A can
        // invite.
        const auto code = e2ee::ok(b.call("GET", "/api/share/member_code"))["code"].get<std::string>();
        ticket = e2ee::ok(a.call("POST", "/api/share/" + id + "/invite",
                                 Json{{"member_code", code}, {"role", role}}))["invite"]
                     .get<std::string>();
        const auto joined = e2ee::ok(b.call("POST", "/api/share/join", Json{{"ticket", ticket}}));
        EXPECT_EQ(joined.dump(),
                  "{\"share_id\":\"" + id +
                      "\",\"name\":\"Secret\",\"paper_count\":1,\"note_count\":0,\"tag_count\":2,\"e2ee\":true}");
        b_pid = e2ee::ok(b.call("POST", "/api/share/received/" + id + "/import"))["project_fk"].get<int64_t>();
        // The first reader pass records what the library now matches.
        e2ee::ok(b.call("POST", "/api/share/" + id + "/sync"));
    }
    void sync(Device& d) { e2ee::ok(d.call("POST", "/api/share/" + id + "/sync")); }
    Json received_entry() {
        const auto list = e2ee::ok(b.call("GET", "/api/share/received"));
        for (const auto& e : list["received"]) {
            if (e["share_id"] == id) return e;
        }
        return Json();
    }
    // Keeps two cases apart that would otherwise look alike: the share is not in B's list, or it
    // is listed without a role.
    std::string received_role() {
        const auto e = received_entry();
        if (e.is_null()) return "<missing>";
        return e.contains("role") ? e["role"].get<std::string>() : "<none>";
    }

    const std::string pdf = "%PDF-1.4\nthe shared paper's bytes\n%%EOF\n";
    // pid is a row in A's library and b_pid the one B's import made in its own. They belong to
    // separate databases, so neither may be used on the other device.
    int64_t pid = 0;
    int64_t b_pid = 0;
    std::string id;
    std::string ticket;
};

namespace e2ee {

// The admin marker of the share as this device's node holds it.
inline void seed_marker(Device& d, const std::string& id, const std::string& marker) {
    auto t = current_share_transport(*d.st);
    // The coroutine owns copies of the transport pointer and the strings, so it depends on no
    // local of this function.
    run_on_node<void>(*d.st, kShareOpTimeout, "seed timed out", [t, id, marker]() -> asio::awaitable<void> {
        co_await p2p::transport::seed_admin_marker(*t, id, marker);
    });
}

// This device's copy of the share with a roster that is no list at all.
inline void break_roster(Device& d, const std::string& id) {
    auto t = current_share_transport(*d.st);
    auto doc = run_on_node<automerge::Document>(*d.st, kShareOpTimeout, "load timed out",
                                                [t, id]() -> asio::awaitable<automerge::Document> {
                                                    co_return co_await p2p::transport::load_share_doc(*t, id);
                                                });
    // The loaded copy gets a fresh actor id, since Automerge tells changes apart by actor and
    // sequence number, and two copies writing under one actor could clash.
    doc.set_actor(automerge::Document().actor());
    {
        // The inner block ends the transaction before the document is moved into the merge below.
        auto tx = doc.transaction();
        // Replaces the whole value under member_meta with a plain string, so code expecting a list
        // there meets the wrong type.
        tx.put(automerge::ObjId::root(), "member_meta", automerge::Scalar::str("not a roster"));
        tx.commit(0);
    }
    run_on_node<void>(*d.st, kShareOpTimeout, "merge timed out", [t, id, doc]() mutable -> asio::awaitable<void> {
        co_await p2p::transport::merge_share_edits(*t, id, std::move(doc));
    });
}

// A commit in the host's copy of the share that no member holds the key for: a sealed record
// naming a key operation nobody made, with a content reference nothing else carries.
inline void add_commit_nobody_can_open(Device& host, const std::string& id) {
    auto t = current_share_transport(*host.st);
    auto engine = p2p::transport::require_e2ee_auth(*t).engine;
    run_on_node<void>(*host.st, kShareOpTimeout, "commit timed out", [engine, id]() -> asio::awaitable<void> {
        // Random bytes in each part make a match with a real key operation or content reference
        // practically impossible.
        base::codec::RecordWriter w;
        w.raw(base::crypto::random_array<24>());
        w.bytes(base::crypto::random_array<40>());
        for (int i = 0; i < 4; ++i) w.raw(base::crypto::random_array<32>());
        sorvane::NewCommit commit;
        commit.contents = w.take();
        // The hash is taken over the finished contents, so hash and bytes agree and the commit is
        // odd only in what its record names.
        commit.hash.bytes = base::crypto::blake3(commit.contents);
        // The engine lock is taken first and handed to with_core, which runs the change on the
        // core under it. The lambda is mutable so that it can move the commit out.
        auto held = co_await p2p::lock_engine(*engine);
        auto add = [id, commit = std::move(commit)](p2p::EngineCore& core) mutable {
            const auto doc = core.registry.at(id).engine_doc;
            p2p::run_story_as<sorvane::CommitsAdded>(core, sorvane::add_commits(doc, {std::move(commit)}), doc,
                                                     "add_commits");
        };
        co_await p2p::with_core(*engine, held, std::move(add));
    });
}

inline std::vector<std::string> log_lines_during(const std::function<void()>& step, const std::string& containing) {
    struct Sink {
        std::mutex mutex;
        std::vector<std::string> lines;
    } sink;
    // The sink gets a pointer to a local, so it has to be unset before this function returns. The
    // mutex is there because other threads, such as the io thread, may log during the step.
    base::set_log_sink(
        [](std::string_view l, void* u) {
            auto* s = static_cast<Sink*>(u);
            std::lock_guard lock(s->mutex);
            s->lines.emplace_back(l);
        },
        &sink);
    step();
    base::set_log_sink(nullptr, nullptr);
    // Filtering waits until the step is over, so the sink itself just collects lines.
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
        // B joined as editor and is raised to co-admin only after C has joined. B's sync comes
        // last so that it follows both changes.
        e2ee::ok(
            a.call("POST", "/api/share/" + id + "/member/" + e2ee::self_id(b) + "/role", Json{{"role", "co-admin"}}));
        sync(b);
        aid = e2ee::self_id(a);
        bid = e2ee::self_id(b);
        cid = e2ee::self_id(c);
    }
    // Declared in the derived fixture, so it is built after A and B and destroyed before them,
    // while the network and loop still exist.
    Device c{loop, network};
    std::string aid, bid, cid;
};

}  // namespace norvex::server::share_test
