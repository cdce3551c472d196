// The encrypted sync passes between devices over the in-memory network: edits made during a
// pass, what a member writes back, directions, removals, and the PDFs sealed by a pass or a
// re-key.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "p2p/engine/kv_writer.hpp"
#include "p2p/engine/state_files.hpp"
#include "server/share/share_sync.hpp"
#include "server/share/share_test_devices.hpp"
#include "server/share/e2ee_presence.hpp"
#include "server/share/sync_memo.hpp"

namespace norvex::server {
namespace {

using namespace share_test;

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
        return core::with_app_db(
            *d.app.db, [&](base::sql::Connection& c) { return share::model::snapshot_project(c, project, id).name; });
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
    EXPECT_EQ(answer(b.call("POST", "/api/share/" + id + "/sync")),
              "ok {\"synced\":false,\"reason\":\"direction\",\"role\":\"reader\"}");
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")),
              "ok {\"synced\":false,\"reason\":\"direction\",\"role\":\"hoster\"}");
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:3"}));
    EXPECT_EQ(e2ee::papers_of(b, b_pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2"}));
}

// A host whose project registry is damaged starts without it. Its encrypted share then reaches
// no member, and neither its pass nor the Shared page may say all is well.
TEST_F(EncryptedDevices, AHostWhoseRegistryIsDamagedNeverCallsTheShareSynced) {
    share_with_b("editor");
    EXPECT_FALSE(e2ee::ok(a.call("GET", "/api/share/projects")).contains("registry_damaged"));
    take_share_transport(*a.st);
    {
        std::ofstream(a.st->p2p_dir / "sorvane" / "registry.bin", std::ios::binary | std::ios::trunc) << "\x05\xff";
    }
    a.bind();
    const auto pass = e2ee::ok(a.call("POST", "/api/share/" + id + "/sync"));
    EXPECT_EQ(pass.dump(), "{\"synced\":false,\"reason\":\"project registry damaged\"}");
    const auto listed = e2ee::ok(a.call("GET", "/api/share/projects"));
    ASSERT_TRUE(listed["registry_damaged"].is_string()) << listed.dump();
    EXPECT_NE(listed["registry_damaged"].get<std::string>().find("kept as registry.bin.corrupt"), std::string::npos);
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

    core::with_app_db(*a.app.db,
                      [&](base::sql::Connection& c) { core::remove_papers_from_project(c, pid, {"arxiv:1"}); });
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
        co_return co_await p2p::transport::write_presence(*t, id, model::ReadingUpdate::keep(),
                                                          base::utc_now() + std::chrono::hours(1));
    });
    sync(a);
    const auto node_doc = run_on_node<automerge::Document>(
        *a.st, kShareOpTimeout, "load", [t, id = id]() -> asio::awaitable<automerge::Document> {
            co_return co_await p2p::transport::load_share_doc(*t, id);
        });
    EXPECT_EQ(model::read_project_doc(hosted, sid).heads(), node_doc.heads());

    // B's edit reaches A's library through A's next pass.
    e2ee::add_paper(b, b_pid, "arxiv:7", "From B");
    sync(b);
    sync(a);
    EXPECT_EQ(e2ee::papers_of(a, pid, id), (std::vector<std::string>{"arxiv:1", "arxiv:2", "arxiv:7"}));
}

// An idle pass tells that no PDF was stored since from the library's own read of the stored
// paths, shared while nothing is committed; a path stored since, where the PDF folder's stamp
// stays as it was (a file in a folder below it), is still sealed by the next pass.
TEST_F(EncryptedDevices, APdfStoredAfterASettledPassIsSealedByTheNext) {
    namespace model = share::model;
    share_with_b("viewer");
    auto& memo = share_sync_memo(*a.st);
    const fs::path below = a.app.pdf_dir / "kept";
    fs::create_directories(below);
    const auto sid = model::ShareId::require(id);
    const auto blob_of = [&](const std::string& source_id) -> std::optional<std::string> {
        for (const auto& p : model::load_project_doc(a.st->share_dir / model::kE2eeDirName, sid).papers) {
            if (p.source_id == source_id) return p.pdf_blob;
        }
        return std::nullopt;
    };
    for (const std::string source_id : {"arxiv:2", "arxiv:3"}) {
        e2ee::add_paper(a, pid, source_id, "Paper " + source_id);
        // The folder's stamp is old enough to be trusted, so only the library can tell.
        fs::last_write_time(a.app.pdf_dir, fs::last_write_time(a.app.pdf_dir) - std::chrono::hours(1));
        bool settled = false;
        for (int pass = 0; pass < 5 && !settled; ++pass) {
            const auto before = memo.node_asks();
            sync(a);
            settled = memo.node_asks().copies == before.copies && memo.node_asks().heartbeats == before.heartbeats;
        }
        ASSERT_TRUE(settled) << source_id;
        ASSERT_FALSE(blob_of(source_id)) << source_id;
        const auto file = below / (source_id.substr(6) + ".pdf");
        base::write_file_atomic(file, "%PDF-1.4\nstored below\n%%EOF\n");
        core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), source_id, 1});
        });
        sync(a);
        EXPECT_TRUE(blob_of(source_id)) << "the PDF of " << source_id << " stored since was not sealed";
    }
}

// Whether this device's reading stays in a share is the user's setting, asked by the pass that
// would keep or clear it: left on, the passes keep the reading without a heartbeat for it;
// turned off, the next pass clears it.
TEST_F(EncryptedDevices, ThePassKeepsOrClearsTheReadingAsTheSettingSays) {
    norvex::testing::TempDir data;
    ::setenv("NORVEX_DATA_DIR", data.path().c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("NORVEX_DATA_DIR"); }
    } unset;
    const auto reading_setting = [&](bool on) {
        base::write_file_atomic(data.path() / "user_settings.json", on ? R"({"share_presence_reading":true})" : "{}");
    };
    reading_setting(true);
    share_with_b("viewer");
    e2ee::ok(a.call("POST", "/api/share/presence", Json{{"reading", "arxiv:1"}}));
    auto t = current_share_transport(*a.st);
    const std::string me = e2ee::self_id(a);
    const auto my_reading = [&]() -> std::string {
        const auto entries = run_on_node<std::vector<share::model::PresenceEntry>>(
            *a.st, kShareOpTimeout, "presence",
            [t, id = id]() -> asio::awaitable<std::vector<share::model::PresenceEntry>> {
                co_return co_await p2p::transport::read_share_presence(*t, id);
            });
        for (const auto& e : entries) {
            if (e.member_id == me) return e.reading.value_or("<none>");
        }
        return "<no entry>";
    };
    ASSERT_EQ(my_reading(), "arxiv:1");
    auto& memo = share_sync_memo(*a.st);
    bool settled = false;
    for (int pass = 0; pass < 5 && !settled; ++pass) {
        const auto before = memo.node_asks();
        sync(a);
        settled = memo.node_asks().copies == before.copies && memo.node_asks().heartbeats == before.heartbeats;
    }
    EXPECT_TRUE(settled) << "the passes kept writing heartbeats for a reading the setting keeps";
    EXPECT_EQ(my_reading(), "arxiv:1");
    reading_setting(false);
    sync(a);
    EXPECT_EQ(my_reading(), "<none>") << "the reading outlived the setting";
}

// More PDFs than one sealing batch holds: a re-key seals every one again under the current key,
// each paper keeps its own PDF, and the member reads each after the re-key.
TEST_F(EncryptedDevices, AReKeySealsEveryPdfAgainAcrossBatches) {
    namespace model = share::model;
    share_with_b("viewer");
    std::vector<std::string> bytes_of{pdf};
    for (int i = 2; i <= 11; ++i) {
        bytes_of.push_back("%PDF-1.4\npaper " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x') +
                           "\n%%EOF\n");
        e2ee::add_paper(a, pid, "arxiv:" + std::to_string(i), "Paper " + std::to_string(i), bytes_of.back());
    }
    sync(a);
    const auto refs = [&] {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& p :
             model::load_project_doc(a.st->share_dir / model::kE2eeDirName, model::ShareId::require(id)).papers) {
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
        const auto got =
            e2ee::ok(b.call("POST", "/api/share/" + id + "/pdf", Json{{"source_id", "arxiv:" + std::to_string(i)}}));
        EXPECT_EQ(base::read_file(got["path"].get<std::string>()), bytes_of[static_cast<size_t>(i - 1)]) << i;
    }
}

// A pass over several encrypted shares, each with an edit to republish, writes kv.bin (the whole
// engine store) a few times for the pass, not once per share, and returns only once kv.bin holds
// every share's new commits: the last write is the store as the pass left it.
TEST(EncryptedPass, APassOverManyEditedSharesWritesKvBinOnceAndReturnsWithItOnDisk) {
    struct Written {
        std::mutex m;
        std::size_t count = 0;
        p2p::Bytes last;
    };
    auto written = std::make_shared<Written>();
    Loop loop;
    auto network = std::make_shared<net::mem::MemNetwork>(loop.io);
    Device a{loop, network, [written](p2p::transport::TransportOptions& o) {
                 o.node.engine_state.kv_write = [written](const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes) {
                     p2p::write_file_atomic(path, bytes);
                     std::lock_guard lock(written->m);
                     ++written->count;
                     written->last.assign(bytes.begin(), bytes.end());
                 };
                 // Only the writes someone waits for: none on the quiet timers while the test runs.
                 o.node.engine_state.kv_settle = std::chrono::hours(1);
                 o.node.engine_state.kv_longest = std::chrono::hours(1);
             }};
    const std::size_t shares = 6;
    std::vector<int64_t> pids;
    for (std::size_t i = 0; i < shares; ++i) {
        pids.push_back(a.project("Secret " + std::to_string(i)));
        e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(pids.back()) + "/publish_secure"));
    }
    sync_all_shares(a.app, *a.st);
    const auto writes = [&] {
        std::lock_guard lock(written->m);
        return written->count;
    };
    const auto before = writes();
    for (std::size_t i = 0; i < shares; ++i) {
        core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
            core::ProjectChanges change;
            change.project_fk = pids[i];
            change.name = "Renamed " + std::to_string(i);
            core::update_project(c, change);
        });
    }
    auto engine = p2p::transport::require_e2ee_auth(*current_share_transport(*a.st)).engine;
    const auto commits = [&] {
        return run_on_node<std::size_t>(*a.st, kShareOpTimeout, "count timed out",
                                        [engine]() -> asio::awaitable<std::size_t> {
                                            auto held = co_await p2p::lock_engine(*engine);
                                            co_return co_await p2p::with_core(*engine, held, [](p2p::EngineCore& core) {
                                                std::size_t n = 0;
                                                for (const auto& [id, record] : core.registry) n += record.change_commits.size();
                                                return n;
                                            });
                                        });
    };
    const auto commits_before = commits();
    sync_all_shares(a.app, *a.st);
    EXPECT_GE(commits(), commits_before + shares) << "the pass did not republish every edit";
    const auto pass_writes = writes() - before;
    EXPECT_GE(pass_writes, 1u);
    EXPECT_LE(pass_writes, 2u) << "kv.bin written per share";

    const auto store = run_on_node<p2p::Bytes>(*a.st, kShareOpTimeout, "encode timed out",
                                          [engine]() -> asio::awaitable<p2p::Bytes> {
                                              auto held = co_await p2p::lock_engine(*engine);
                                              co_return co_await p2p::with_core(*engine, held, [](p2p::EngineCore& core) {
                                                  return p2p::encode_kv_file(core.store, core.blob_docs);
                                              });
                                          });
    std::lock_guard lock(written->m);
    EXPECT_TRUE(written->last == store) << "the pass returned before kv.bin held what it stored";
}

// A pass that finds the roster as the last one left it leaves the roster file alone rather than
// writing (and syncing to disk) the same bytes again for every share on every pass.
TEST_F(EncryptedDevices, APassLeavesAnUnchangedRosterFileAlone) {
    share_with_b("editor");
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")).rfind("ok ", 0), 0u);
    const auto roster = roster_sidecar_path(a.st->share_dir, id);
    ASSERT_TRUE(fs::exists(roster));
    const auto text = base::read_file(roster);
    ASSERT_NE(text.find(e2ee::self_id(b)), std::string::npos) << text;
    const auto earlier = fs::last_write_time(roster) - std::chrono::hours(1);
    fs::last_write_time(roster, earlier);
    sync_all_shares(a.app, *a.st);
    EXPECT_EQ(answer(a.call("POST", "/api/share/" + id + "/sync")).rfind("ok ", 0), 0u);
    EXPECT_TRUE(fs::last_write_time(roster) == earlier) << "the unchanged roster was written again";
    EXPECT_EQ(base::read_file(roster), text);
}

// An idle pass over a share whose node document, roster file and presence are as the last pass
// left them has the node copy nothing and writes no heartbeat; what did change is still done.
TEST_F(EncryptedDevices, AnIdlePassAsksTheNodeOnlyForWhatChanged) {
    namespace model = share::model;
    share_with_b("editor");
    auto& memo = share_sync_memo(*a.st);
    const auto copies = [&] { return memo.node_asks().copies; };
    const auto heartbeats = [&] { return memo.node_asks().heartbeats; };
    // The passes after a change settle the roster, the presence and what B sent; then a pass
    // goes without the node.
    const auto settles = [&] {
        for (int pass = 0; pass < 5; ++pass) {
            const auto before = memo.node_asks();
            sync(a);
            if (copies() == before.copies && heartbeats() == before.heartbeats) return true;
        }
        return false;
    };
    ASSERT_TRUE(settles()) << "no pass over the unchanged share went without the node";

    // A heartbeat fallen due (the entry this device last wrote has aged past its window) is written.
    auto seen = memo.presence_seen(id);
    ASSERT_TRUE(seen);
    const std::string me = e2ee::self_id(a);
    bool aged = false;
    for (auto& e : seen->entries) {
        if (e.member_id != me) continue;
        e.last_seen = base::format_rfc3339(base::utc_now() - std::chrono::minutes(10));
        aged = true;
    }
    ASSERT_TRUE(aged);
    memo.saw_presence(id, *seen);
    const auto h0 = heartbeats();
    sync(a);
    EXPECT_EQ(heartbeats(), h0 + 1) << "a heartbeat due was left out";

    // A roster file another hand removed is written again.
    const auto roster = roster_sidecar_path(a.st->share_dir, id);
    const auto text = base::read_file(roster);
    ASSERT_NE(text.find(e2ee::self_id(b)), std::string::npos) << text;
    fs::remove(roster);
    sync(a);
    ASSERT_TRUE(fs::exists(roster)) << "the removed roster file was not settled again";
    EXPECT_EQ(base::read_file(roster), text);

    // A change the node gained reaches the document file: this device's later heartbeat, and
    // another member's, even where the presence this device last saw is that of the new heads.
    auto t = current_share_transport(*a.st);
    const auto node_doc = [&] {
        return run_on_node<automerge::Document>(
            *a.st, kShareOpTimeout, "load", [t, id = id]() -> asio::awaitable<automerge::Document> {
                co_return co_await p2p::transport::load_share_doc(*t, id);
            });
    };
    const auto sid = model::ShareId::require(id);
    const auto file_heads = [&] { return model::read_project_doc(a.st->share_dir / model::kE2eeDirName, sid).heads(); };
    run_on_node<bool>(*a.st, kShareOpTimeout, "presence", [t, id = id]() -> asio::awaitable<bool> {
        co_return co_await p2p::transport::write_presence(*t, id, model::ReadingUpdate::keep(),
                                                          base::utc_now() + std::chrono::hours(1));
    });
    sync(a);
    EXPECT_EQ(file_heads(), node_doc().heads());
    auto theirs = node_doc();
    ASSERT_TRUE(model::refresh_presence(theirs, e2ee::self_id(b), base::utc_now() + std::chrono::hours(2),
                                        model::ReadingUpdate::keep()));
    run_on_node<void>(*a.st, kShareOpTimeout, "merge", [t, id = id, theirs]() -> asio::awaitable<void> {
        co_await p2p::transport::merge_share_edits(*t, id, theirs);
    });
    note_presence_seen(*a.st, id, node_doc());
    const auto c0 = copies();
    sync(a);
    EXPECT_GT(copies(), c0);
    EXPECT_EQ(file_heads(), node_doc().heads()) << "what the node gained did not reach the file";

    // A PDF put in the PDF folder under its paper's name, with nothing stored in the library,
    // is sealed by the next pass, however long the folder had been as it was.
    e2ee::add_paper(a, pid, "arxiv:2", "Beta");
    sync(a);
    const auto blob_of = [&](const std::string& source_id) -> std::optional<std::string> {
        for (const auto& p : model::load_project_doc(a.st->share_dir / model::kE2eeDirName, sid).papers) {
            if (p.source_id == source_id) return p.pdf_blob;
        }
        return std::nullopt;
    };
    ASSERT_FALSE(blob_of("arxiv:2"));
    fs::last_write_time(a.app.pdf_dir, fs::last_write_time(a.app.pdf_dir) - std::chrono::hours(1));
    sync(a);
    sync(a);
    base::write_file_atomic(a.app.pdf_dir / core::pdf_file_name("arxiv:2", 1), "%PDF-1.4\nput there\n%%EOF\n");
    sync(a);
    EXPECT_TRUE(blob_of("arxiv:2")) << "the PDF put in the folder was not sealed";

    EXPECT_TRUE(settles()) << "no pass over the unchanged share went without the node";
}

// The pass that republishes an edit leaves the roster and presence settled from the document it
// handed the node, so the idle pass after it asks the node nothing; a member's change that the
// node took in between still reaches the roster file, in either direction the host syncs.
TEST_F(EncryptedDevices, TheIdlePassAfterAnEditAsksTheNodeOnlyForWhatCameInBetween) {
    namespace model = share::model;
    share_with_b("editor");
    auto& memo = share_sync_memo(*a.st);
    auto t = current_share_transport(*a.st);
    const auto rename = [&](const std::string& name) {
        core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
            core::ProjectChanges change;
            change.project_fk = pid;
            change.name = name;
            core::update_project(c, change);
        });
    };
    const auto roster = roster_sidecar_path(a.st->share_dir, id);
    int round = 0;
    for (const auto direction : {model::SyncDirection::TwoWay, model::SyncDirection::LocalToShared}) {
        SCOPED_TRACE(static_cast<int>(direction));
        write_share_settings(a.st->share_dir, id, {false, direction});
        for (int pass = 0; pass < 3; ++pass) sync(a);

        rename("Edited " + std::to_string(++round));
        sync(a);
        const auto before = memo.node_asks();
        sync(a);
        EXPECT_EQ(memo.node_asks().copies, before.copies) << "the pass after the edit copied the node's document";
        EXPECT_EQ(memo.node_asks().heartbeats, before.heartbeats) << "the pass after the edit wrote a heartbeat";

        // A member added while the edit pass republishes.
        const std::string newcomer(64, round == 1 ? 'c' : 'd');
        const model::MemberMeta meta{newcomer, std::string("Newcomer"), "2024-01-01T00:00:00Z", std::nullopt};
        a.st->after_republish = [&, meta](const std::string&) {
            run_on_node<void>(*a.st, kShareOpTimeout, "roster", [t, id = id, meta]() -> asio::awaitable<void> {
                co_await p2p::transport::add_roster_member(*t, id, meta);
            });
        };
        rename("Edited " + std::to_string(++round));
        sync(a);
        a.st->after_republish = nullptr;
        sync(a);
        EXPECT_NE(base::read_file(roster).find(newcomer), std::string::npos)
            << "the member added during the republish is not in the roster file";
    }

    // The edit pass found no PDF for a paper in a folder long as it was; one put there after
    // that pass is sealed by the next.
    write_share_settings(a.st->share_dir, id, {false, model::SyncDirection::TwoWay});
    e2ee::add_paper(a, pid, "arxiv:7", "Gamma");
    sync(a);
    base::create_dirs(a.app.pdf_dir);
    fs::last_write_time(a.app.pdf_dir, fs::last_write_time(a.app.pdf_dir) - std::chrono::hours(1));
    rename("Edited " + std::to_string(++round));
    sync(a);
    base::write_file_atomic(a.app.pdf_dir / core::pdf_file_name("arxiv:7", 1), "%PDF-1.4\nput there\n%%EOF\n");
    // However long ago the folder seems to have changed since.
    fs::last_write_time(a.app.pdf_dir, fs::last_write_time(a.app.pdf_dir) - std::chrono::hours(2));
    sync(a);
    const auto sealed = [&] {
        for (const auto& p :
             model::load_project_doc(a.st->share_dir / model::kE2eeDirName, model::ShareId::require(id)).papers) {
            if (p.source_id == "arxiv:7") return p.pdf_blob.has_value();
        }
        return false;
    };
    EXPECT_TRUE(sealed()) << "the PDF put in the folder after the edit pass was not sealed";
}

// A pass over every share reads the node's heads, the settings and the library once, at its
// start: whatever changed before that start is the pass's to see.
TEST_F(EncryptedDevices, APassOverEveryShareSeesWhatChangedBeforeItStarted) {
    namespace model = share::model;
    share_with_b("editor");
    // A plain share beside it, read by the same pass.
    const int64_t plain_pid = a.project("Open");
    const std::string plain_id =
        e2ee::ok(a.call("POST", "/api/share/project/" + std::to_string(plain_pid) + "/publish"))["share_id"]
            .get<std::string>();
    const auto pass = [&] { sync_all_shares(a.app, *a.st); };
    for (int i = 0; i < 4; ++i) pass();
    auto t = current_share_transport(*a.st);
    const auto node_doc = [&] {
        return run_on_node<automerge::Document>(
            *a.st, kShareOpTimeout, "load", [t, id = id]() -> asio::awaitable<automerge::Document> {
                co_return co_await p2p::transport::load_share_doc(*t, id);
            });
    };
    const auto dir = a.st->share_dir / model::kE2eeDirName;
    const auto sid = model::ShareId::require(id);

    // A member's heartbeat that the node took in since the last pass reaches the file.
    auto theirs = node_doc();
    ASSERT_TRUE(model::refresh_presence(theirs, e2ee::self_id(b), base::utc_now() + std::chrono::hours(2),
                                        model::ReadingUpdate::keep()));
    run_on_node<void>(*a.st, kShareOpTimeout, "merge", [t, id = id, theirs]() -> asio::awaitable<void> {
        co_await p2p::transport::merge_share_edits(*t, id, theirs);
    });
    pass();
    EXPECT_EQ(model::read_project_doc(dir, sid).heads(), node_doc().heads()) << "what the member sent was missed";

    // A library edit is republished; a share paused since is left as it was.
    const auto rename = [&](const std::string& name, int64_t project) {
        core::with_app_db(*a.app.db, [&](base::sql::Connection& c) {
            core::ProjectChanges change;
            change.project_fk = project;
            change.name = name;
            core::update_project(c, change);
        });
    };
    const auto rename_both = [&](const std::string& name) {
        rename(name, pid);
        rename(name, plain_pid);
    };
    rename_both("Renamed");
    pass();
    EXPECT_EQ(model::load_project_doc(dir, sid).name, "Renamed");
    EXPECT_EQ(model::load_project_doc(a.st->share_dir, model::ShareId::require(plain_id)).name, "Renamed");
    write_share_settings(a.st->share_dir, id, {true, model::SyncDirection::TwoWay});
    rename_both("Renamed while paused");
    pass();
    EXPECT_EQ(model::load_project_doc(dir, sid).name, "Renamed") << "a paused share was synced";
}

}  // namespace
}  // namespace norvex::server
