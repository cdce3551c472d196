#include "server/share/e2ee_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/versions.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_presence.hpp"
#include "server/share/e2ee_rekey.hpp"
#include "server/share/share_files.hpp"
#include "server/share/sync_memo.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/roster.hpp"
#include "share/model/utils.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

namespace {

namespace model = share::model;
using base::Json;

// What one hoster pass knows of its share, found once and handed on: where its document lies,
// the transport it runs on and, once asked for, the node's copy of the document with what the
// members sent.
struct HostedShare {
    std::string id;
    model::ShareId sid;
    fs::path dir;   // <share dir>/e2ee
    fs::path file;  // the hosted document file
    TransportHandle t;
    std::optional<automerge::Document> node_doc;

    const automerge::Document& node_copy(ShareState& st) {
        if (!node_doc) {
            share_sync_memo(st).asked_copy();
            node_doc = run_on_node<automerge::Document>(st, kShareOpTimeout, "share sync timed out",
                                                        [t = t, id = id]() -> asio::awaitable<automerge::Document> {
                                                            co_return co_await p2p::transport::load_share_doc(*t, id);
                                                        });
        }
        return *node_doc;
    }

    // The heads of the node's document, without copying it: none when it is not registered or
    // the node does not answer (the pass then reads the document as it would have anyway).
    std::optional<automerge::Heads> node_heads(ShareState& st) const {
        const auto engine = t->node.engine;
        if (!engine) return std::nullopt;
        try {
            return run_on_node<std::optional<automerge::Heads>>(
                st, kShareOpTimeout, "share sync timed out",
                [engine, id = id]() -> asio::awaitable<std::optional<automerge::Heads>> {
                    co_return co_await p2p::registered_project_heads(*engine, id);
                });
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// A pass over every share logs those it found as the last pass left them together, at its end.
Json hoster_answer(const std::string& id, size_t papers, size_t notes, size_t annotations, uint64_t members,
                   SyncPass* quiet_in = nullptr) {
    if (quiet_in) {
        ++quiet_in->unchanged;
    } else {
        fmt::print("share sync {}: hoster republished papers={} notes={} annotations={} members={}\n", id, papers,
                   notes, annotations, members);
        std::fflush(stdout);
    }
    Json o = Json::object();
    o["synced"] = true;
    o["role"] = "hoster";
    o["e2ee"] = true;
    o["members"] = members;
    return o;
}

// The PDF folder's stamp, which every entry made, renamed or removed in it moves; the inner none
// when there is no folder (making one moves that too). None when it cannot be told: not a
// folder, or changed so lately that an entry made within the same clock tick could leave the
// stamp as it is.
std::optional<std::optional<FileStamp>> settled_folder_stamp(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileStamp>();
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    if (now_ns - mtime_ns < 2'000'000'000) return std::nullopt;
    return std::optional<FileStamp>(FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                              static_cast<int64_t>(st.st_size), mtime_ns});
}

// Whether a PDF is now stored for a paper that had none to seal at the last pass. A lookup that
// fails counts as one: the blob step then runs and logs it. Without a stored path a PDF can
// only come as a new entry in the PDF folder, so while the folder's stamp holds the names are
// not looked up one by one again.
// `folder_now`: the PDF folder's settled stamp as the caller took it before any of the lookups
// it makes with this connection; none: taken here.
bool pdf_appeared(base::sql::Connection& c, const core::AppState& app, HostedStep& step,
                  const std::optional<std::optional<FileStamp>>* folder_now = nullptr) {
    if (!step.without_pdf || step.without_pdf->empty()) return false;
    try {
        // One read of the paths serves every share until the library is committed to again.
        const auto current = core::current_stored_pdf_paths(c);
        const auto& stored = current->paths;
        bool none_stored = step.none_stored_in == current->read;
        if (!none_stored) {
            step.none_stored_in.reset();
            none_stored = std::none_of(step.without_pdf->begin(), step.without_pdf->end(), [&](const auto& key) {
                const auto it = stored.find(key);
                return it != stored.end() && !it->second.empty();
            });
            if (none_stored) step.none_stored_in = current->read;
        }
        // Taken before the names are looked up: an entry made after it moves the folder's stamp.
        const auto folder = folder_now ? *folder_now : settled_folder_stamp(app.pdf_dir);
        if (none_stored && folder && step.pdfs_absent_at == folder) return false;
        step.pdfs_absent_at.reset();
        bool none_named = true;
        for (const auto& [source_id, version] : *step.without_pdf) {
            const auto it = stored.find({source_id, version});
            if (none_stored) {
                // No stored path: only an entry under the conventional name can be its PDF.
                std::error_code ec;
                const auto entry = fs::symlink_status(app.pdf_dir / core::pdf_file_name(source_id, version), ec);
                if (entry.type() == fs::file_type::not_found) continue;
                none_named = false;
            }
            const auto path = it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
            if (core::pdf_file_path(app.pdf_dir, source_id, version, path)) return true;
        }
        if (none_stored && none_named && folder) step.pdfs_absent_at = folder;
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// The roster the pass ends with: from `doc`, the node's document or a copy of it that the pass
// has in hand, else asked of the node; copied to the roster sidecar. `step` learns what it was
// settled from when that is known, so that a later pass finding the node's document and the
// sidecar as they were can leave both alone.
void settle_roster(ShareState& st, const HostedShare& share, HostedStep& step, const automerge::Document* doc) {
    step.roster_heads.reset();
    step.roster_file.reset();
    if (!doc) {
        share_sync_memo(st).asked_copy();
        refresh_roster(st, share.t, share.id);
        return;
    }
    try {
        write_roster_sidecar(st.share_dir, share.id, model::read_member_meta_strict(*doc));
        step.roster_file = stamp_of(roster_sidecar_path(st.share_dir, share.id));
        if (step.roster_file) step.roster_heads = doc->heads();
    } catch (const std::exception& e) {
        base::logf("share sync {}: roster sidecar: {}", share.id, e.what());
    }
    note_presence_seen(st, share.id, *doc);
}

// The member count the answer gives, read again only when a sidecar it is counted from moved.
// `roster_now`: the roster sidecar's stamp, when the caller has just taken it.
uint64_t members_of(ShareState& st, const std::string& id, HostedStep& step,
                    const std::optional<std::optional<FileStamp>>& roster_now = std::nullopt) {
    const auto members_file = stamp_of(members_sidecar_path(st.share_dir, id));
    const auto roster_file = roster_now ? *roster_now : stamp_of(roster_sidecar_path(st.share_dir, id));
    if (!step.members || members_file != step.members_counted_from || roster_file != step.roster_counted_from) {
        step.members = share_member_count(st.share_dir, id);
        step.members_counted_from = members_file;
        step.roster_counted_from = roster_file;
    }
    return *step.members;
}

// A pass over a share whose project, document file, node and PDFs are as the last pass left
// them: the heartbeat, then what the members sent since, if it touches the project, hands over
// to a full pass. What they sent that does not (presence, roster) goes into the document file,
// as a full pass's merge would put it there. None: a full pass is needed.
std::optional<Json> hoster_idle(ShareState& st, HostedShare& share, model::SyncDirection direction, HostedStep step,
                                const std::optional<automerge::Heads>& node_heads, SyncPass* pass) {
    // The node's document as the file holds it: the members sent nothing since.
    const bool node_as_file = node_heads && *node_heads == step.doc_heads;
    bool file_written = false;
    if (direction == model::SyncDirection::TwoWay && !node_as_file) {
        const auto& node_doc = share.node_copy(st);
        const bool descends = std::all_of(step.doc_heads.begin(), step.doc_heads.end(),
                                          [&](const auto& h) { return node_doc.change_by_hash(h).has_value(); });
        if (!descends) return std::nullopt;
        const auto extra = node_doc.changes_since(step.doc_heads);
        if (!extra.empty()) {
            if (model::share_call([&] { return model::changes_touch_project(node_doc, extra); })) return std::nullopt;
            model::store_project_doc_over(share.dir, share.sid, node_doc, step.doc_heads);
            step.doc_heads = node_doc.heads();
            file_written = true;
        }
    }
    const auto touched = file_written ? touch_and_stamp(share.file) : touch_and_stamp(share.file, step.doc);
    // The roster sidecar's stamp, taken once for the check here and the member count.
    std::optional<std::optional<FileStamp>> roster_now;
    bool roster_as_settled = !share.node_doc && node_heads && step.roster_heads == *node_heads && step.roster_file;
    if (roster_as_settled) {
        roster_now = stamp_of(roster_sidecar_path(st.share_dir, share.id));
        roster_as_settled = *roster_now == step.roster_file;
    }
    // Nothing copied from the node, written or settled: a pass's summary line counts the share.
    const bool nothing_done = roster_as_settled;
    if (!roster_as_settled) {
        roster_now.reset();
        if (!share.node_doc) {
            try {
                share.node_copy(st);
            } catch (const std::exception&) {
                // Settled as the node answers, as ever.
            }
        }
        settle_roster(st, share, step, share.node_doc ? &*share.node_doc : nullptr);
    }
    const auto m = members_of(st, share.id, step, roster_now);
    auto& memo = share_sync_memo(st);
    const auto counts = std::make_tuple(step.papers, step.notes, step.annotations);
    if (touched) {
        step.doc = *touched;
        memo.remember(share.id, std::move(step));
    } else {
        memo.forget(share.id);
    }
    return hoster_answer(share.id, std::get<0>(counts), std::get<1>(counts), std::get<2>(counts), m,
                         nothing_done ? pass : nullptr);
}

// A registry set aside at start lost the projects it named: until this one is registered again
// (published anew) no member reaches it, so no pass may call it synced.
bool lost_with_damaged_registry(ShareState& st, const TransportHandle& t, const std::string& id) {
    const auto engine = t->node.engine;
    if (!engine || !engine->registry_damage()) return false;
    const bool registered =
        run_on_node<bool>(st, kShareOpTimeout, "share sync timed out", [engine, id]() -> asio::awaitable<bool> {
            co_return co_await p2p::project_registered(*engine, id);
        });
    return !registered;
}

std::optional<Json> hoster_pass(core::AppState& app, ShareState& st, const std::string& id,
                                model::SyncDirection direction, p2p::transport::LaterFlushes* later, SyncPass* pass) {
    auto& memo = share_sync_memo(st);
    const fs::path file = e2ee_hosted_doc(st.share_dir, id);
    const auto bound = current_share_transport(st);
    const auto file_stamp = [&] { return pass && pass->doc_stamp ? pass->doc_stamp : stamp_of(file); };
    uint64_t read_at = 0;
    std::optional<HostedStep> step;
    std::optional<int64_t> fk;
    bool from_pass = false;
    if (pass && pass->read_at) {
        // The step the pass's start checked stands while the memo still holds that same step.
        const auto p = pass->projects.find(id);
        const auto s = pass->steps.find(id);
        if (p != pass->projects.end() && p->second && s != pass->steps.end() && s->second) {
            const auto now = memo.in_step(id, *p->second, direction);
            if (now && now->doc == s->second->doc && now->read_at == s->second->read_at &&
                now->doc_heads == s->second->doc_heads) {
                from_pass = true;
                fk = p->second;
                read_at = *pass->read_at;
                step = std::move(s->second);
                pass->steps.erase(s);
                if (!bound || file_stamp() != step->doc || !same_transport(step->transport, bound)) step.reset();
            }
        }
    }
    if (!from_pass) {
        fk = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            // One read transaction for the fold and the lookups: the file is locked for reading
            // once, not for every statement. Nothing in it writes; it ends rolled back.
            const base::sql::Transaction reading(c, base::sql::Transaction::Mode::Deferred);
            read_at = memo.fold(c);
            const auto found = core::project_for_share_id(c, id);
            if (!found) return found;
            step = memo.in_step(id, *found, direction);
            if (step && (!bound || file_stamp() != step->doc || !same_transport(step->transport, bound) ||
                         pdf_appeared(c, app, *step))) {
                step.reset();
            }
            return found;
        });
    }
    if (!fk) {
        memo.forget(id);
        return sync_status("project gone");
    }
    if (!bound) {
        memo.forget(id);
        base::logf("share sync {}: p2p offline", id);
        return sync_status("p2p offline");
    }
    if (lost_with_damaged_registry(st, bound, id)) {
        memo.forget(id);
        base::logf("share sync {}: not in the engine's project registry, which was damaged and set aside; publish "
                   "the share again and invite its members anew",
                   id);
        return sync_status("project registry damaged");
    }
    HostedShare share{id, model::ShareId::require(id), st.share_dir / model::kE2eeDirName, file, bound, std::nullopt};
    // Whether the node's document moved since the last pass is told by its heads alone; it is
    // copied only where something is to be done with it.
    // A pass over every share asked for all of their heads at its start.
    std::optional<automerge::Heads> node_heads;
    bool heads_known = false;
    if (pass && same_transport(pass->heads_from, share.t)) {
        if (const auto asked = pass->node_heads.find(id); asked != pass->node_heads.end()) {
            node_heads = std::move(asked->second);
            pass->node_heads.erase(asked);
            heads_known = true;
        }
    }
    if (!heads_known) node_heads = share.node_heads(st);
    if (publish_presence(st, share.t, id, node_heads)) node_heads.reset();
    if (step) {
        if (auto answer = hoster_idle(st, share, direction, std::move(*step), node_heads, pass)) return answer;
    }
    memo.forget(id);
    const auto snapshot_now = [&] {
        return core::with_app_db(*app.db,
                                 [&](base::sql::Connection& c) { return model::snapshot_project(c, *fk, id); });
    };
    auto snapshot = snapshot_now();
    const auto read_at_start = snapshot;
    // The changes the document file holds once the snapshot is in it; none until then.
    std::optional<automerge::Heads> file_heads;
    // The document file as the pass leaves it, while it has `file_heads`.
    std::optional<automerge::Document> file_doc;
    // What the share's document says of the project after the members' edits, once the pass has
    // taken them in: the blob step below then finds each paper's blob in it without a reload.
    std::optional<model::SharedProject> shared_now;
    // The blob step over the snapshot, with the PDF folder as it was before it looked.
    std::optional<std::optional<FileStamp>> folder_before_blobs;
    bool none_found = false;
    const auto rekey_blobs = [&](const model::SharedProject* shared) {
        folder_before_blobs = settled_folder_stamp(app.pdf_dir);
        rekey_share_blobs(st, app, share.t, snapshot, false, shared, &none_found);
        if (!folder_before_blobs) none_found = false;
    };
    if (direction == model::SyncDirection::TwoWay) {
        // The library's own edits go into the document first, so what the members sent is merged
        // over them rather than overwriting them; then the members' edits reach the library,
        // deletions included, before the republish below could take them for removals.
        rekey_blobs(nullptr);
        const auto own = model::commit_project_doc(share.dir, snapshot, model::DocWrite::Append);
        file_heads = own.heads();
        automerge::Document merged = own;
        model::share_call([&] { merged.merge(share.node_copy(st)); });
        const bool members_edited = merged.heads() != own.heads() && model::share_call([&] {
                                        return model::changes_touch_project(merged, merged.changes_since(own.heads()));
                                    });
        if (merged.heads() != own.heads() && !members_edited) {
            // Presence or roster only: the file takes them in; the project and the library stay.
            model::store_project_doc_over(share.dir, share.sid, merged, own.heads());
            file_heads = merged.heads();
        } else if (members_edited) {
            const auto before = model::share_call([&] { return model::hydrate_project(own); });
            auto after = model::share_call([&] { return model::hydrate_project(merged); });
            if (st.before_library_write) st.before_library_write(id);
            const bool applied = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                if (model::snapshot_project(c, *fk, id) != read_at_start) return false;
                model::materialize_shared_project(c, after);
                model::propagate_deletions(c, before, after, model::Scope::project(*fk));
                return true;
            });
            if (!applied) return std::nullopt;
            // Written only once the library holds it: a failure above leaves the next pass to
            // merge again instead of reading the members' additions as the host's removals.
            model::store_project_doc_over(share.dir, share.sid, merged, own.heads());
            snapshot = snapshot_now();
            core::with_app_db(*app.db, [&](base::sql::Connection& c) { keep_trashed_papers(c, snapshot, after); });
            shared_now = std::move(after);
            file_heads.reset();
        }
        if (file_heads) file_doc = std::move(merged);
    }
    if (!file_heads) {
        rekey_blobs(shared_now ? &*shared_now : nullptr);
        // Committed here, appending, so that the publish below finds the snapshot in the file.
        auto written = model::commit_project_doc(share.dir, snapshot, model::DocWrite::Append);
        file_heads = written.heads();
        file_doc = std::move(written);
    }
    HostedStep done;
    done.project_fk = *fk;
    done.direction = direction;
    done.read_at = read_at;
    done.transport = share.t;
    done.doc_heads = *file_heads;
    {
        std::vector<std::pair<std::string, int64_t>> without_pdf;
        for (const auto& p : snapshot.papers) {
            if (!p.pdf_blob) without_pdf.emplace_back(p.source_id, p.version);
        }
        done.without_pdf = std::make_shared<const std::vector<std::pair<std::string, int64_t>>>(std::move(without_pdf));
    }
    // The blob step looked for every paper left without a blob; where it found neither a stored
    // path nor a file for any, the folder as it was before it looked holds none of theirs.
    if (none_found) done.pdfs_absent_at = folder_before_blobs;
    done.papers = snapshot.papers.size();
    done.notes = snapshot.notes.size();
    done.annotations = snapshot.annotations.size();
    auto waits = run_on_node<p2p::transport::LaterFlushes>(
        st, kShareOpTimeout, "share sync publish timed out",
        [t = share.t, snapshot = std::move(snapshot),
         defer = later != nullptr]() mutable -> asio::awaitable<p2p::transport::LaterFlushes> {
            const std::string sid_text = snapshot.share_id;
            p2p::transport::LaterFlushes mine;
            co_await p2p::transport::create_e2ee_doc(*t, std::move(snapshot));
            co_await p2p::transport::flush_e2ee_share(*t, sid_text, false, defer ? &mine : nullptr);
            co_return mine;
        });
    if (later) {
        for (auto& ticket : waits.tickets) later->tickets.push_back(std::move(ticket));
    }
    if (st.after_republish) st.after_republish(id);
    // The republish merged the file into the node's document. Where that left the node with
    // just the file's changes, the file's document is the node's, and its roster and presence
    // are settled from it; a member's change that came in meanwhile moved the node past it,
    // and then the copy the pass holds, older than the republish, is what the next pass starts
    // from.
    const automerge::Document* settle_from = share.node_doc ? &*share.node_doc : nullptr;
    if (file_doc) {
        const auto node_now = share.node_heads(st);
        if (node_now && *node_now == file_doc->heads()) settle_from = &*file_doc;
    }
    const auto touched = touch_and_stamp(file);
    settle_roster(st, share, done, settle_from);
    const auto m = members_of(st, id, done);
    const size_t papers = done.papers, notes = done.notes, annotations = done.annotations;
    if (touched) {
        done.doc = *touched;
        memo.remember(id, std::move(done));
    }
    return hoster_answer(id, papers, notes, annotations, m);
}

}  // namespace

void log_pass_gave_way(const std::string& id, int attempt) {
    base::logf("share sync {}: the project changed in the library during the sync (pass {} of {}); syncing again", id,
               attempt + 1, kSyncPassAttempts);
}

std::optional<HostedStep> e2ee_step_at_pass_start(base::sql::Connection& c, const core::AppState& app, ShareState& st,
                                                  SyncPass& pass, const std::string& id, int64_t project_fk,
                                                  model::SyncDirection direction) {
    auto step = share_sync_memo(st).in_step(id, project_fk, direction);
    if (!step) return step;
    // Taken once, before the first share's lookups: an entry made after it moves it.
    if (!pass.pdf_folder) pass.pdf_folder = settled_folder_stamp(app.pdf_dir);
    if (pdf_appeared(c, app, *step, &*pass.pdf_folder)) step.reset();
    return step;
}

Json sync_e2ee_hoster(core::AppState& app, ShareState& st, const std::string& id, model::SyncDirection direction,
                      p2p::transport::LaterFlushes* later, SyncPass* pass) {
    if (direction == model::SyncDirection::SharedToLocal) return sync_status("direction", "hoster");
    for (int attempt = 0; attempt < kSyncPassAttempts; ++attempt) {
        // A second attempt reads everything afresh.
        if (auto answer = hoster_pass(app, st, id, direction, later, attempt == 0 ? pass : nullptr)) {
            return std::move(*answer);
        }
        log_pass_gave_way(id, attempt);
    }
    return sync_status("the project kept changing in the library during the sync; try again", "hoster");
}

}  // namespace norvex::server
