/*
 * Brings the shares in the share folder into step: a hosted project is written from the library to
 * its document and handed to the node, and a joined one is fetched from its host and merged into
 * the library. The loop's thread calls sync_all_shares, which first gathers into one SyncPass what
 * all shares need, then runs share_sync_one on each. That function records how the sync ended in
 * the state's sync_failures, while sync_one_share takes the share's lock, finds its role from the
 * one document present and calls the function for that role. The sync memo carries over from pass
 * to pass what each hosted share looked like, so an unchanged share costs little.
 */
#include "server/share/share_sync.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/projects.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/node/tickets.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_sync.hpp"
#include "server/share/share_files.hpp"
#include "server/share/sync_memo.hpp"
#include "server/wire/bodies.hpp"
#include "server/wire/share_errors.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

namespace {

namespace model = share::model;
using model::SyncDirection;

// The reason is more than text for the page: note_sync_result reads it back, takes "paused" and
// "direction" as deliberate skips and records any other word as a failure. A new reason for a skip
// has to be added there too.
base::Json status(const char* reason, const char* role = nullptr) {
    base::Json o = base::Json::object();
    o["synced"] = false;
    o["reason"] = reason;
    if (role != nullptr) o["role"] = role;
    return o;
}

base::Json synced(const char* role) {
    base::Json o = base::Json::object();
    o["synced"] = true;
    o["role"] = role;
    return o;
}

// A hoster only sends, so the direction SharedToLocal leaves it nothing to do. Otherwise there are
// three ways through, cheapest first: the pass's start already shows the share in step, one look
// at the library shows it, or the project is read whole, written to its document and served.
base::Json plain_hoster(core::AppState& app, ShareState& st, const std::string& id, SyncDirection dir,
                        SyncPass* pass) {
    if (dir == SyncDirection::SharedToLocal) return status("direction", "hoster");
    auto& memo = share_sync_memo(st);
    const fs::path file = plain_hosted_doc(st.share_dir, id);
    const auto t = current_share_transport(st);
    if (pass && pass->read_at) {
        // The pass's start found the project: a share still in step needs nothing of the library.
        if (const auto p = pass->projects.find(id); p != pass->projects.end() && p->second) {
            // The library, the document and the node must all be as the last sync left them. An
            // edited project, a document file changed by someone else or a newly bound transport
            // each sends the share on to the fuller check below.
            auto held = memo.in_step(id, *p->second, dir);
            if (held && pass->doc_stamp == held->doc && same_transport(held->transport, t)) {
                if (const auto stamp = touch_and_stamp(file, held->doc)) {
                    // The stamp taken after the touch replaces the old one; with the old one kept,
                    // the next pass would compare against the file as it was before this touch.
                    held->doc = *stamp;
                    memo.remember(id, std::move(*held));
                } else {
                    // Without a stamp there is nothing to compare with next time, so the share is
                    // forgotten and the next sync reads it whole.
                    memo.forget(id);
                }
                ++pass->unchanged;
                return synced("hoster");
            }
        }
    }
    // One hold of the library lock tells whether anything changed since the last pass, and
    // reads the project only when something did.
    uint64_t read_at = 0;
    // When the project is found, exactly one of these two is set after the read: step if nothing
    // changed, snapshot if the document has to be written again.
    std::optional<HostedStep> step;
    std::optional<model::SharedProject> snapshot;
    const auto fk = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
        // One read transaction for the fold and the lookups: the file is locked for reading
        // once, not for every statement. Nothing in it writes; it ends rolled back.
        const base::sql::Transaction reading(c, base::sql::Transaction::Mode::Deferred);
        // Folded inside the same transaction as the snapshot, so the read_at remembered at the end
        // belongs to the very library state the snapshot was made from. An edit committed later is
        // then still seen as new by the next pass.
        read_at = memo.fold(c);
        const auto found = core::project_for_share_id(c, id);
        if (!found) return found;
        step = memo.in_step(id, *found, dir);
        if (step && stamp_of(file) == step->doc && same_transport(step->transport, t)) return found;
        // A step that matched the library but not the file or the transport is dropped, because
        // the code after the read takes a set step to mean that nothing needs writing.
        step.reset();
        snapshot = model::snapshot_project(c, *found, id);
        return found;
    });
    if (!fk) {
        memo.forget(id);
        return status("project gone");
    }
    if (step) {
        // The node still serves what the last pass handed it, and the file holds it.
        if (const auto stamp = touch_and_stamp(file)) {
            step->doc = *stamp;
            memo.remember(id, std::move(*step));
        } else {
            memo.forget(id);
        }
        return synced("hoster");
    }
    // Forgotten before the write, not after: if the commit or the serving throws, no old step is
    // left that could make the next pass skip this share.
    memo.forget(id);
    auto doc = model::commit_project_doc(st.share_dir, *snapshot, model::DocWrite::Append);
    // With no node bound the document is still written to disk. The null transport is remembered
    // below, so the step can be told from one whose document a node was given.
    if (t) model::serve_project_doc(*t->node.node.projects, id, std::move(doc));
    if (const auto stamp = touch_and_stamp(file)) {
        HostedStep done;
        done.project_fk = *fk;
        done.direction = dir;
        done.read_at = read_at;
        done.doc = *stamp;
        done.transport = t;
        memo.remember(id, std::move(done));
    }
    return synced("hoster");
}

// Checks the ticket and the transport before any network step, then works in a fixed order: load
// the baseline, fetch, merge, carry over deletions, save the new baseline. The early returns are
// failures that leave the library and the documents untouched.
base::Json plain_reader(core::AppState& app, ShareState& st, const std::string& id, SyncDirection dir) {
    if (dir == SyncDirection::LocalToShared) return status("direction", "reader");
    std::optional<std::string> text;
    try {
        text = read_ticket_sidecar(st.share_dir, id);
    } catch (const std::exception&) {
        // A ticket file that cannot be read is answered like one that is not there.
        text.reset();
    }
    if (!text) {
        base::logf("share sync {}: no ticket file", id);
        return status("no ticket");
    }
    std::optional<p2p::ShareTicket> ticket;
    try {
        ticket = p2p::ShareTicket::parse(base::trim(*text));
    } catch (const std::exception&) {
        base::logf("share sync {}: bad ticket", id);
        return status("bad ticket");
    }
    auto t = current_share_transport(st);
    if (!t) {
        base::logf("share sync {}: p2p offline", id);
        return status("p2p offline");
    }
    // The baseline has to be loaded before the fetch. Its fallback is the received document, which
    // the fetch replaces; loaded afterwards it would equal the fresh one and no deletion would
    // show.
    const fs::path received = st.share_dir / model::kReceivedDirName;
    std::optional<model::SharedProject> baseline;
    try {
        baseline = model::load_project_doc(received / "applied", model::ShareId::require(id));
    } catch (const std::exception&) {
        try {
            baseline = model::load_received_project(st.share_dir, id);
        } catch (const std::exception&) {
            // With neither document readable the sync still goes on, but deletions are not carried
            // over this time.
            baseline.reset();
        }
    }
    // The returned project is not used: the merge below loads the received document from disk. The
    // wait is bounded at 30 seconds, past which run_on_node throws a 504.
    run_on_node<model::SharedProject>(st, kShareJoinTimeout, "share sync fetch timed out",
                                      [t, tk = *ticket]() -> asio::awaitable<model::SharedProject> {
                                          co_return co_await p2p::transport::sync_share_from_host(*t, tk);
                                      });
    // A share with no project in the library gets its received document refreshed and nothing
    // more; a sync does not create the project.
    if (project_for_share(app, id)) {
        const auto fresh = model::load_received_project(st.share_dir, id);
        const int64_t fk = core::with_app_db(
            *app.db, [&](base::sql::Connection& c) { return model::materialize_shared_project(c, fresh); });
        // Materializing only brings in what the fresh document has, so removals need the
        // comparison with the baseline. If the baseline holds papers A and B and the fresh
        // document only A, then B was removed on the other side; a paper C in neither is local and
        // is not such a removal.
        if (baseline) {
            const auto counts = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                return model::propagate_deletions(c, *baseline, fresh, model::Scope::project(fk));
            });
            if (counts.papers + counts.notes + counts.annotations + counts.tags != 0) {
                fmt::print("share sync {}: propagated remote deletions papers={} notes={} annotations={} tags={}\n", id,
                           counts.papers, counts.notes, counts.annotations, counts.tags);
                std::fflush(stdout);
            }
        }
        // Saved last, so that a failure while merging or deleting leaves the earlier applied
        // baseline in place and the next sync compares against it again.
        save_applied_baseline(received, id);
    }
    touch_file(plain_received_doc(st.share_dir, id));
    return synced("reader");
}

}  // namespace

namespace {

// A failure extends the share's run of failures (its start stays); a sync that went through
// ends it. A sync skipped on purpose (paused, or its direction) says nothing either way.
// How a joined share's sync answers when the host refuses this device's session (the transport
// gives the host's refusal no other form).
constexpr const char* kHostRefused = "shared project not found: access revoked or removed";

// Only the first failure of a run sets since; later ones replace the error and the refused flag.
// Failures at 10:00 and 10:05 leave since at 10:00 with the second one's text. The refused flag
// rests on an exact match with kHostRefused, so the two texts must stay identical.
void note_sync_failure(ShareState& st, const std::string& id, const std::string& error) {
    std::lock_guard lock(st.sync_failures_mutex);
    auto [it, fresh] = st.sync_failures.try_emplace(id);
    if (fresh) it->second.since = base::format_rfc3339(base::utc_now());
    it->second.error = error;
    it->second.refused = error == kHostRefused;
}

// Takes the outcome from the JSON answer itself. An answer that is neither synced nor gives a
// reason as a string is recorded as a failure with an empty text.
void note_sync_result(ShareState& st, const std::string& id, const base::Json& result) {
    const auto* synced = base::json_member(result, "synced");
    if (synced != nullptr && synced->is_boolean() && synced->get<bool>()) {
        std::lock_guard lock(st.sync_failures_mutex);
        st.sync_failures.erase(id);
        return;
    }
    const auto* reason = base::json_member(result, "reason");
    const std::string word = reason != nullptr && reason->is_string() ? reason->get<std::string>() : std::string();
    if (word == "paused" || word == "direction") return;
    note_sync_failure(st, id, word);
}

base::Json sync_one_share(core::AppState& app, ShareState& st, const std::string& id,
                          p2p::transport::LaterFlushes* later, SyncPass* pass);

}  // namespace

// Returns a copy made under the lock, since a sync on another thread may change or erase the entry
// right after.
std::optional<ShareState::SyncFailure> share_sync_failure(ShareState& st, const std::string& id) {
    std::lock_guard lock(st.sync_failures_mutex);
    auto it = st.sync_failures.find(id);
    if (it == st.sync_failures.end()) return std::nullopt;
    return it->second;
}

void forget_sync_failure(ShareState& st, const std::string& id) {
    std::lock_guard lock(st.sync_failures_mutex);
    st.sync_failures.erase(id);
}

// The entry point for a single share, with or without a pass. It leaves the answer and the
// exceptions as they are and only notes them on the way out, so a route and the loop feed the same
// failure list.
base::Json share_sync_one(core::AppState& app, ShareState& st, const std::string& id,
                          p2p::transport::LaterFlushes* later, SyncPass* pass) {
    // Only shares that exist here are remembered, so a sync asked for an unknown id adds nothing.
    const auto failed = [&](const std::string& error) {
        // The name is checked first because the id becomes part of a file path.
        if (core::validate_file_name(id) && share_doc_exists(st.share_dir, id)) note_sync_failure(st, id, error);
    };
    try {
        auto result = sync_one_share(app, st, id, later, pass);
        note_sync_result(st, id, result);
        return result;
    } catch (const RouteError& e) {
        failed(e.detail);
        throw;
    } catch (const std::exception& e) {
        failed(e.what());
        throw;
    }
}

namespace {

// Picks the role's sync from which document exists. With a pass it relies on the pass's listing as
// far as that still holds; without one, or when the listed document has gone, it looks at all four
// places.
base::Json sync_one_share(core::AppState& app, ShareState& st, const std::string& id,
                          p2p::transport::LaterFlushes* later, SyncPass* pass) {
    if (!core::validate_file_name(id)) throw RouteError(404, "share " + id + " not found");
    // A pass read every settings file there was at its start; a share without one has the defaults.
    wire::ShareSettings settings;
    if (!pass) {
        settings = wire::read_share_settings(st.share_dir, id);
    } else if (const auto listed = pass->settings.find(id); listed != pass->settings.end()) {
        settings = listed->second;
    }
    // Checked before the lock, so a paused share answers at once even while another operation
    // holds it.
    if (settings.paused) return status("paused");
    // Held until the function returns, so finding the role and syncing it are one step for
    // everyone who takes this lock. A wait past the 60-second operation deadline throws a 504.
    auto guard = lock_share(st, id, "share sync");
    using DocPath = fs::path (*)(const fs::path&, const std::string&);
    // The position is the role number: bit i in the pass's docs and case i in the switch below
    // mean the same place. Reordering one means reordering all three, start_pass's directories
    // included.
    static constexpr DocPath doc_paths[] = {plain_hosted_doc, plain_received_doc, e2ee_hosted_doc, e2ee_received_doc};
    int present = 0;
    int first = -1;
    if (pass) {
        pass->doc_stamp.reset();
        // The pass's listing names the share's one document: while it is still there, the other
        // three are taken to be as absent as the listing found them, and its stamp serves the role.
        const auto listed = pass->docs.find(id);
        const unsigned bits = listed == pass->docs.end() ? 0u : listed->second;
        // True when more than one bit is set: 5 & 4 is 4, a share hosted both plain and encrypted,
        // while 4 & 3 is 0, a single role.
        if (bits != 0 && (bits & (bits - 1)) != 0) {
            throw RouteError(500, "share " + id + " has doc files in more than one role");
        }
        for (int i = 0; i < 4 && bits != 0; ++i) {
            if (bits != (1u << i)) continue;
            pass->doc_stamp = stamp_of(doc_paths[i](st.share_dir, id));
            if (pass->doc_stamp) {
                present = 1;
                first = i;
            }
        }
    }
    // Reached without a pass, for a share the listing did not have, or when its document vanished
    // or moved since. The stamp stays empty then, which keeps plain_hoster off its quickest path.
    if (present == 0) {
        for (int i = 0; i < 4; ++i) {
            if (regular_file_exists(doc_paths[i](st.share_dir, id))) {
                ++present;
                if (first < 0) first = i;
            }
        }
        if (pass) pass->doc_stamp.reset();
    }
    if (present > 1) throw RouteError(500, "share " + id + " has doc files in more than one role");
    if (present == 0) throw RouteError(404, "share " + id + " not found");
    try {
        switch (first) {
            case 0:
                return plain_hoster(app, st, id, settings.direction, pass);
            case 1:
                return plain_reader(app, st, id, settings.direction);
            case 2:
                return sync_e2ee_hoster(app, st, id, settings.direction, later, pass);
            default:
                return sync_e2ee_reader(app, st, id, settings.direction);
        }
    } catch (const model::ShareError& e) {
        throw route_error_from_share_error(e);
    } catch (const core::ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
}

}  // namespace

namespace {

// Everything a pass reads once for all its shares (see SyncPass).
SyncPass start_pass(core::AppState& app, ShareState& st) {
    // Filled in the order its parts depend on each other: the documents decide whose settings are
    // read, and both decide which projects and steps are looked up. The share locks are not held
    // here, so each sync checks its document again under its own lock.
    SyncPass pass;
    const fs::path dirs[] = {st.share_dir, st.share_dir / model::kReceivedDirName, st.share_dir / model::kE2eeDirName,
                             model::e2ee_received_dir(st.share_dir)};
    for (unsigned i = 0; i < 4; ++i) {
        // A share found in several directories collects several bits: plain hosted and encrypted
        // hosted give 1 | 4 = 5, which sync_one_share refuses.
        for (auto& s : share_doc_ids(dirs[i])) pass.docs[std::move(s)] |= 1u << i;
    }
    // Only the settings files there are read; a share without one has the defaults.
    {
        // The "x" is only there to form a path whose parent is the settings directory; no such
        // share is meant.
        const fs::path settings_dir = wire::share_settings_path(st.share_dir, "x").parent_path();
        std::error_code ec;
        // A missing directory sets the error code at once, so the loop does not run and every
        // share has the default settings.
        for (fs::directory_iterator it(settings_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path name = it->path().filename();
            if (name.extension() != ".json") continue;
            const std::string stem = name.stem().string();
            if (pass.docs.count(stem) != 0) pass.settings[stem] = wire::read_share_settings(st.share_dir, stem);
        }
    }
    const auto settings_of = [&](const std::string& id) {
        const auto it = pass.settings.find(id);
        return it == pass.settings.end() ? wire::ShareSettings{} : it->second;
    };
    std::vector<std::string> encrypted_hosts;
    try {
        core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            const base::sql::Transaction reading(c, base::sql::Transaction::Mode::Deferred);
            pass.read_at = share_sync_memo(st).fold(c);
            for (const auto& [id, bits] : pass.docs) {
                // Only shares with the single role of plain host (1) or encrypted host (4) are
                // looked up; readers and shares with two roles get no entry.
                if (bits != 1u && bits != 4u) continue;
                const auto fk = core::project_for_share_id(c, id);
                // Stored even when no project was found, so users of the map must check the value
                // as well as the key.
                pass.projects[id] = fk;
                if (bits != 4u) continue;
                encrypted_hosts.push_back(id);
                const auto s = settings_of(id);
                if (fk && !s.paused) pass.steps[id] = e2ee_step_at_pass_start(c, app, st, pass, id, *fk, s.direction);
            }
        });
    } catch (const std::exception& e) {
        // Each share then reads the library in its own turn, as a sync of it alone does.
        base::logf("share interval sync: library: {}", e.what());
        // The read may have failed halfway through the shares, so what it gathered is dropped
        // together. The empty read_at is what turns off the shortcut in plain_hoster.
        pass.read_at.reset();
        pass.projects.clear();
        pass.steps.clear();
    }
    const auto t = current_share_transport(st);
    if (t && t->node.engine && !encrypted_hosts.empty()) {
        try {
            // One trip to the node asks for the heads of all encrypted hosts, under one deadline,
            // instead of one trip for each share.
            auto heads = run_on_node<std::vector<std::optional<automerge::Heads>>>(
                st, kShareOpTimeout, "share sync timed out",
                [engine = t->node.engine,
                 ids = encrypted_hosts]() -> asio::awaitable<std::vector<std::optional<automerge::Heads>>> {
                    co_return co_await p2p::registered_projects_heads(*engine, ids);
                });
            // Answers are matched to shares by position, and the second bound covers a list
            // shorter than the one asked for.
            for (size_t i = 0; i < encrypted_hosts.size() && i < heads.size(); ++i) {
                pass.node_heads[encrypted_hosts[i]] = std::move(heads[i]);
            }
            // Ties the heads to the transport they were read from, since a reconnect during the
            // pass can put another one in the slot.
            pass.heads_from = t;
        } catch (const std::exception&) {
            // Each share asks for its own, as a sync of it alone does.
            pass.node_heads.clear();
        }
    }
    return pass;
}

}  // namespace

// One share's failure is logged and the next share goes on. Only the wait for the deferred flushes
// comes after all of them, so a share can first count as synced and still be marked as failed at
// the end.
void sync_all_shares(core::AppState& app, ShareState& st) {
    SyncPass pass = start_pass(app, st);
    std::vector<std::string> ids;
    for (const auto& [id, bits] : pass.docs) ids.push_back(id);
    // The encrypted hosts' republishes are waited for once, at the end: every share's flush
    // then lands in the same few kv.bin writes instead of one whole file each.
    auto& later = pass.later;
    std::vector<std::string> deferred;
    for (const auto& id : ids) {
        const auto before = later.tickets.size();
        try {
            share_sync_one(app, st, id, &later, &pass);
        } catch (const RouteError& e) {
            base::logf("share interval sync {}: {} {}", id, e.status, e.detail);
        } catch (const std::exception& e) {
            base::logf("share interval sync {}: 500 {}", id, e.what());
        }
        // A grown ticket count shows that this share left a flush to wait for, even if its sync
        // threw afterwards: 2 tickets before and 3 after put it on the list.
        if (later.tickets.size() != before) deferred.push_back(id);
    }
    if (pass.unchanged != 0) {
        fmt::print("share sync: {} hosted shares as the last pass left them\n", pass.unchanged);
        std::fflush(stdout);
    }
    if (later.tickets.empty()) return;
    try {
        // The tickets are moved into the step, which may outlive this call when the deadline
        // passes. The ids needed for the error path are kept apart in deferred.
        run_on_node<void>(st, kShareOpTimeout, "share sync durability timed out",
                          [later = std::move(later)]() mutable -> asio::awaitable<void> {
                              co_await p2p::transport::wait_flushed(std::move(later));
                          });
    } catch (const std::exception& e) {
        // Not on disk: the next pass reads these shares whole and flushes them again.
        for (const auto& id : deferred) {
            // The wait is shared, so its failure cannot be pinned on one share and all the
            // deferred ones are treated as not flushed. Noting the failure here undoes the success
            // share_sync_one recorded for them earlier in the pass.
            share_sync_memo(st).forget(id);
            note_sync_failure(st, id, e.what());
            base::logf("share interval sync {}: {}", id, e.what());
        }
    }
}

ShareSyncLoop::ShareSyncLoop(core::AppState app, std::shared_ptr<ShareState> state, base::rt::Notifier& wake)
    : app_(std::move(app)), state_(std::move(state)), wake_(wake) {}

ShareSyncLoop::~ShareSyncLoop() { stop(); }

void ShareSyncLoop::start() {
    // A second start while the thread exists does nothing. After stop has joined it, the thread is
    // no longer joinable and a new start is possible.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The stop request is looked at only between passes, so the join waits for a pass under way to
// end. ShareRuntime::shutdown takes the transport first for this reason, so that such a pass does
// not sit out its network waits.
void ShareSyncLoop::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

// Counts passes since the loop object was made, not since the call. There is no timeout, so a
// count the loop never reaches blocks the caller for good.
void ShareSyncLoop::wait_for_passes(std::uint64_t n) const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return passes_.load() >= n; });
}

void ShareSyncLoop::run(std::stop_token stop) {
    for (;;) {
        // The first pass runs as soon as the thread starts; the waiting comes after it.
        sync_all_shares(app_, *state_);
        {
            // The count goes up under the mutex so that a waiter which has just checked it cannot
            // miss the notification before it falls asleep.
            std::lock_guard lock(mutex_);
            ++passes_;
        }
        cv_.notify_all();
        // Any reason other than Stopped, be it the timer or a wake, leads to another full pass.
        if (base::rt::wait_next_sync_tick(wake_, kShareSyncPeriod, kShareSyncSettle, stop) ==
            base::rt::WakeReason::Stopped) {
            return;
        }
    }
}

}  // namespace norvex::server
