#include "server/share/e2ee_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/service/app_db.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_presence.hpp"
#include "server/share/share_files.hpp"
#include "share/model/bridge.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/utils.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

namespace {

namespace model = share::model;
using base::Json;
using mintrel::Access;

// The document an editor's library changes are written on. The node's copy, under this device's
// one actor, when it holds nothing of the project beyond the state the library last took in: it
// holds every change this device made (its earlier pushes, its presence), so the actor's next
// change follows them. Otherwise (the host's edits fetched by a pass that could not apply them)
// the applied state under an actor of its own, so that nothing the library has not seen is
// written over.
automerge::Document on_own_actor(ShareState& st, const TransportHandle& t, const std::string& id,
                                 const automerge::Document& applied) {
    if (const auto actor = model::device_actor()) {
        auto node_doc = run_on_node<automerge::Document>(st, kShareOpTimeout, "share sync timed out",
                                                         [t, id]() -> asio::awaitable<automerge::Document> {
                                                             co_return co_await p2p::transport::load_share_doc(*t, id);
                                                         });
        const auto base = applied.heads();
        const bool descends = std::all_of(base.begin(), base.end(),
                                          [&](const auto& h) { return node_doc.change_by_hash(h).has_value(); });
        if (descends &&
            !model::share_call([&] { return model::changes_touch_project(node_doc, node_doc.changes_since(base)); })) {
            node_doc.set_actor(*actor);
            return node_doc;
        }
    }
    automerge::Document edits = applied;
    edits.set_actor(automerge::Document().actor());
    return edits;
}

std::optional<Json> reader_pass(core::AppState& app, ShareState& st, const std::string& id,
                                model::SyncDirection direction) {
    auto t = current_share_transport(st);
    if (!t) {
        base::logf("share sync {}: p2p offline", id);
        return sync_status("p2p offline");
    }
    const fs::path received = model::e2ee_received_dir(st.share_dir);
    const auto sid = model::ShareId::require(id);
    std::optional<model::SharedProject> baseline;
    std::optional<automerge::Document> baseline_doc;
    for (const fs::path& dir : {received / "applied", received}) {
        try {
            baseline_doc = model::read_project_doc(dir, sid);
            baseline = model::hydrate_project(*baseline_doc);
            break;
        } catch (const std::exception&) {
            baseline_doc.reset();
            baseline.reset();
        }
    }
    publish_presence(st, t, id);
    auto fk = project_for_share(app, id);

    // An editor's library changes since the last applied state travel as changes on that state;
    // a viewer writes nothing, so nothing of a viewer's is ever offered to the host.
    std::optional<model::SharedProject> pushed;
    if (direction == model::SyncDirection::TwoWay && fk && baseline_doc) {
        const auto level = query_access(st, t, id, p2p::transport::e2ee_local_id(*t), "role check");
        if (level == Access::Edit || level == Access::Admin) {
            auto snapshot = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                auto own = model::snapshot_project(c, *fk, id);
                pushed = own;
                keep_trashed_papers(c, own, *baseline);
                model::restore_what_the_bounds_left_out(own, *baseline);
                model::keep_shared_order(own, *baseline);
                return own;
            });
            const auto refs = blob_refs(*baseline);
            for (auto& p : snapshot.papers) {
                if (auto it = refs.find({p.source_id, p.version}); it != refs.end()) p.pdf_blob = it->second;
            }
            automerge::Document edits = on_own_actor(st, t, id, *baseline_doc);
            const auto before = edits.heads();
            model::share_call([&] {
                auto tx = edits.transaction();
                model::write_project_root(tx, snapshot);
                tx.commit(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
            });
            if (edits.heads() != before) {
                run_on_node<void>(st, kShareOpTimeout, "share sync timed out",
                                  [t, id, edits = std::move(edits)]() mutable -> asio::awaitable<void> {
                                      co_await p2p::transport::merge_share_edits(*t, id, std::move(edits));
                                  });
            }
        }
    }

    const auto stats = run_on_node<p2p::transport::E2eeSyncStats>(
        st, kShareOpTimeout, "share sync timed out", [t, id]() -> asio::awaitable<p2p::transport::E2eeSyncStats> {
            co_return co_await p2p::transport::sync_e2ee_share(*t, id);
        });
    fk = project_for_share(app, id);
    std::optional<model::SharedProject> loaded;
    try {
        loaded = model::load_received_e2ee_project(st.share_dir, id);
    } catch (const model::ShareError& e) {
        if (e.kind() != model::ShareError::NotFound) throw;
    }
    // Content missing for lack of a key must never be taken for a deletion. A mirror that still
    // holds every change of the state last applied lacks nothing of it, whatever older commits
    // stay closed to this member (those sealed before it was invited, say).
    bool complete = stats.no_key + stats.undecryptable == 0;
    if (!complete && loaded && baseline_doc) {
        try {
            const auto mirror = model::read_project_doc(received, sid);
            const auto heads = baseline_doc->heads();
            complete = std::all_of(heads.begin(), heads.end(),
                                   [&](const auto& h) { return mirror.change_by_hash(h).has_value(); });
        } catch (const std::exception&) {
            complete = false;
        }
    }
    if (loaded && fk) {
        if (st.before_library_write) st.before_library_write(id);
        const auto counts =
            core::with_app_db(*app.db, [&](base::sql::Connection& c) -> std::optional<model::DeletionCounts> {
                if (pushed && model::snapshot_project(c, *fk, id) != *pushed) return std::nullopt;
                model::materialize_shared_project(c, *loaded);
                if (!complete || !baseline) return model::DeletionCounts{};
                return model::propagate_deletions(c, *baseline, *loaded, model::Scope::project(*fk));
            });
        if (!counts) return std::nullopt;
        if (counts->papers + counts->notes + counts->annotations + counts->tags != 0) {
            fmt::print("share sync {}: propagated remote deletions papers={} notes={} annotations={} tags={}\n", id,
                       counts->papers, counts->notes, counts->annotations, counts->tags);
        }
        if (complete) save_applied_baseline(received, id);
    }
    touch_file(e2ee_received_doc(st.share_dir, id));
    fmt::print("share sync {}: reader applied={} no_key={} failed={} mirror={} linked={}\n", id, stats.applied,
               stats.no_key, stats.undecryptable, loaded ? "populated" : "empty", fk ? "true" : "false");
    std::fflush(stdout);
    Json o = Json::object();
    o["synced"] = true;
    o["role"] = "reader";
    o["e2ee"] = true;
    o["applied"] = stats.applied;
    o["no_key"] = stats.no_key;
    o["failed"] = stats.undecryptable;
    if (!loaded) {
        o["pending"] = true;
        o["reason"] = stats.no_key > 0          ? "no key for any content"
                      : stats.undecryptable > 0 ? "revoked or awaiting key"
                                                : "awaiting first sync";
    }
    if (stats.no_key + stats.undecryptable != 0) o["undecryptable"] = stats.no_key + stats.undecryptable;
    return o;
}

}  // namespace

Json sync_e2ee_reader(core::AppState& app, ShareState& st, const std::string& id, model::SyncDirection direction) {
    if (direction == model::SyncDirection::LocalToShared) return sync_status("direction", "reader");
    for (int attempt = 0; attempt < kSyncPassAttempts; ++attempt) {
        if (auto answer = reader_pass(app, st, id, direction)) return std::move(*answer);
        log_pass_gave_way(id, attempt);
    }
    return sync_status("the project kept changing in the library during the sync; try again", "reader");
}

}  // namespace norvex::server
