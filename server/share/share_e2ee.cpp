#include "server/share/share_e2ee.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/crash_point.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/config/config.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/versions.hpp"
#include "p2p/node/tickets.hpp"
#include "server/handlers/frame.hpp"
#include "server/share/share_files.hpp"
#include "server/share/sync_memo.hpp"
#include "server/wire/share_errors.hpp"
#include "server/wire/share_records.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/roster.hpp"
#include "share/model/utils.hpp"
#include "share/model/write.hpp"
#include "share/transport/e2ee.hpp"

namespace norvex::server {

namespace {

namespace model = share::model;
using mintrel::Access;
using base::Json;

const char* const kManageOnly = "only admins and co-admins can manage members";
const char* const kSeniority =
    "mintrel causal seniority: only the device that invited this member (or the project host) can revoke or demote "
    "them";

RouteError e2ee_not_found(const std::string& id) { return RouteError(404, fmt::format("e2ee share {} not found", id)); }

// Whether the share was joined here (true) or is hosted here (false).
bool locate_e2ee_share(const ShareState& st, const std::string& id) {
    if (!core::validate_file_name(id)) throw e2ee_not_found(id);
    if (regular_file_exists(e2ee_hosted_doc(st.share_dir, id))) return false;
    if (regular_file_exists(e2ee_received_doc(st.share_dir, id))) return true;
    throw e2ee_not_found(id);
}

std::string self_hex(const TransportHandle& t) {
    try {
        return model::hex_id32(share::e2ee_local_id(*t));
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
}

std::string now_text() { return base::format_rfc3339(base::utc_now()); }

std::optional<Access> query_access(ShareState& st, const TransportHandle& t, const std::string& id,
                                   const p2p::MemberId& member, const std::string& label = "member query",
                                   CheckDeadline deadline = std::nullopt) {
    return with_share_deadline<std::optional<Access>>(
        st, deadline.value_or(share_op_deadline(st)), label, [t, id, member]() -> asio::awaitable<std::optional<Access>> {
            co_return co_await share::member_access(*t, id, member);
        });
}

p2p::MemberId require_member_id(const std::string& text, const char* message = "malformed member id") {
    const auto parsed = model::parse_hex_id32(text);
    if (!parsed) throw RouteError(422, message);
    return *parsed;
}

void log_route_error(const std::string& what, const std::function<void()>& step) {
    try {
        step();
    } catch (const RouteError& e) {
        base::logf("{}: {}", what, e.detail);
    } catch (const std::exception& e) {
        base::logf("{}: {}", what, e.what());
    }
}

// After a member change on a joined share the host must hear of it; a failure waits for the
// next pass.
void push_member_change(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& label,
                        bool received) {
    if (!received) return;
    log_route_error(fmt::format("share {}: pushing {} to host", id, label), [&] {
        with_share_timeout<share::E2eeSyncStats>(st, label, [t, id]() -> asio::awaitable<share::E2eeSyncStats> {
            co_return co_await share::sync_e2ee_share(*t, id);
        });
    });
}

// `crash_point` names the test-build crash point between the document's creation and its flush.
void republish(ShareState& st, const TransportHandle& t, model::SharedProject project,
               std::string_view crash_point = {}) {
    with_share_timeout<void>(st, "secure publish",
                             [t, project = std::move(project), crash_point]() mutable -> asio::awaitable<void> {
                                 const std::string id = project.share_id;
                                 co_await share::create_e2ee_doc(*t, std::move(project));
                                 if (!crash_point.empty()) base::crash_point(crash_point);
                                 co_await share::flush_e2ee_share(*t, id);
                             });
}

// After the readers changed (invite, role change): every PDF sealed again for the new set,
// then the document republished.
void rekey_after_member_change(core::AppState& app, ShareState& st, const TransportHandle& t, const std::string& id,
                               const char* what) {
    model::SharedProject project;
    try {
        project = model::load_project_doc(st.share_dir / model::kE2eeDirName, model::ShareId::require(id));
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
    const bool has_blobs =
        std::any_of(project.papers.begin(), project.papers.end(), [](const auto& p) { return p.pdf_blob.has_value(); });
    if (!has_blobs) return;
    try {
        rekey_share_blobs(st, app, t, project, true);
    } catch (const std::exception& e) {
        base::logf("share {}: blob re-key after {}: {}", id, what, e.what());
        return;
    }
    republish(st, t, std::move(project));
}

// ---- presence bookkeeping ------------------------------------------------------------------

std::mutex& presence_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<std::string>& presence_shares() {
    static std::unordered_set<std::string> s;
    return s;
}
void mark_presence_share(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    presence_shares().insert(id);
}
bool presence_share_known(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    return presence_shares().count(id) != 0;
}

bool presence_reading_enabled() {
    try {
        const auto settings = core::load_settings();
        const auto* v = settings.get("share_presence_reading");
        return v != nullptr && v->is_boolean() && v->get<bool>();
    } catch (const std::exception& e) {
        base::logf("share sync: settings unreadable, presence reading off: {}", e.what());
        return false;
    }
}

std::vector<std::string> e2ee_share_ids(const fs::path& share_dir) {
    auto out = share_doc_ids(share_dir / model::kE2eeDirName);
    auto received = share_doc_ids(model::e2ee_received_dir(share_dir));
    out.insert(out.end(), received.begin(), received.end());
    return out;
}

Json sync_status(const char* reason, const char* role = nullptr) {
    Json o = Json::object();
    o["synced"] = false;
    o["reason"] = reason;
    if (role != nullptr) o["role"] = role;
    return o;
}

// The blob references a project's papers carry, by source id and version.
std::map<std::pair<std::string, int64_t>, std::string> blob_refs(const model::SharedProject& p) {
    std::map<std::pair<std::string, int64_t>, std::string> out;
    for (const auto& paper : p.papers) {
        if (paper.pdf_blob) out.emplace(std::make_pair(paper.source_id, paper.version), *paper.pdf_blob);
    }
    return out;
}

// The papers of `shared` that the library holds in its trash are kept in `snapshot`: a paper
// this device put in the trash (or never took in because it was there) is no removal from the
// share, and must never reach the other members as one.
// The sidecar only mirrors what the node already did, so a failed write is logged, not
// answered: the member change itself stands.
void write_members_sidecar_or_log(const fs::path& share_dir, const std::string& id,
                                  const std::vector<model::MemberSidecarEntry>& entries) {
    try {
        write_members_sidecar(share_dir, id, entries);
    } catch (const std::exception& e) {
        base::logf("share {}: could not persist members sidecar: {}", id, e.what());
    }
}

void keep_trashed_papers(base::sql::Connection& c, model::SharedProject& snapshot, const model::SharedProject& shared) {
    std::set<std::string> present;
    for (const auto& p : snapshot.papers) present.insert(p.source_id);
    for (const auto& p : shared.papers) {
        if (present.count(p.source_id) != 0) continue;
        const auto root = core::get_paper_root(c, p.source_id);
        if (root && root->status == "deleted") snapshot.papers.push_back(p);
    }
}

}  // namespace

std::string body_text(const std::optional<Json>& body, const char* field) {
    if (body && body->is_object()) {
        if (const auto* t = base::json_text_member(*body, field)) return *t;
    }
    throw RouteError(422, fmt::format("missing `{}` in body", field));
}

std::optional<std::string> optional_body_text(const std::optional<Json>& body, const char* field) {
    if (body && body->is_object()) {
        if (const auto* t = base::json_text_member(*body, field)) return *t;
    }
    return std::nullopt;
}

// ---- roles ---------------------------------------------------------------------------------

std::optional<std::string> share_role_word(const AdminLookup& lookup, Access level, const std::string& member_id) {
    switch (level) {
        case Access::Read: return "viewer";
        case Access::Edit: return "editor";
        case Access::Admin: return lookup.admin && *lookup.admin == member_id ? "admin" : "co-admin";
        case Access::Relay: break;
    }
    return std::nullopt;
}

bool is_member_admin(ShareState& st, const TransportHandle& t, const std::string& share_id, const std::string& member_id,
                     CheckDeadline deadline) {
    const auto parsed = model::parse_hex_id32(member_id);
    if (!parsed) return false;
    return query_access(st, t, share_id, *parsed, "role check", deadline) == Access::Admin;
}

AdminLookup lookup_admin_role(ShareState& st, const TransportHandle& t, const std::string& share_id,
                              const std::vector<model::MemberMeta>& roster, bool received, CheckDeadline deadline) {
    // Up to four questions to the node; they share one deadline.
    const auto until = deadline.value_or(share_op_deadline(st));
    AdminLookup out;
    out.self_member_id = self_hex(t);
    const auto marker = with_share_deadline<std::optional<std::string>>(
        st, until, "admin lookup", [t, share_id]() -> asio::awaitable<std::optional<std::string>> {
            co_return co_await share::read_admin_marker(*t, share_id);
        });
    if (marker) {
        if (is_member_admin(st, t, share_id, *marker, until)) {
            out.admin = *marker;
        } else {
            base::logf("share {}: admin marker holder {} lacks mintrel Admin; ignoring", share_id, *marker);
        }
    }
    if (!out.admin) {
        const auto root = std::find_if(roster.begin(), roster.end(), [](const auto& m) { return !m.invited_by; });
        if (root != roster.end()) {
            if (is_member_admin(st, t, share_id, root->member_id, until)) {
                out.admin = root->member_id;
            } else {
                base::logf("share {}: roster root {} lacks mintrel Admin; ignoring", share_id, root->member_id);
            }
        }
    }
    if (!out.admin && !received) out.admin = out.self_member_id;
    out.manages = !received || is_member_admin(st, t, share_id, out.self_member_id, until);
    out.is_admin = out.admin && *out.admin == out.self_member_id;
    return out;
}

bool causal_seniority_ok(const std::vector<model::MemberMeta>& roster, bool received, const std::string& actor,
                         const std::string& target) {
    if (!received) return true;
    std::string current = target;
    for (std::size_t steps = 0;; ++steps) {
        const auto entry =
            std::find_if(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == current; });
        if (entry == roster.end()) return true;
        if (!entry->invited_by) return false;
        if (*entry->invited_by == actor) return true;
        current = *entry->invited_by;
        if (steps >= roster.size()) return false;
    }
}

RevokeCheck revoke_member_checked(ShareState& st, const TransportHandle& t, const std::string& share_id,
                                  const std::string& member_id, bool received, CheckDeadline deadline) {
    const auto parsed = require_member_id(member_id);
    const auto until = deadline.value_or(share_op_deadline(st));
    RevokeCheck check;
    check.member_id = model::hex_id32(parsed);
    bool roster_read = false;
    try {
        check.roster = with_share_deadline<std::vector<model::MemberMeta>>(
            st, until, "roster", [t, share_id]() -> asio::awaitable<std::vector<model::MemberMeta>> {
                co_return co_await share::read_share_members(*t, share_id);
            });
        roster_read = true;
    } catch (const std::exception&) {
        check.roster.clear();
    }
    // On a joined share an empty roster would pass causal seniority for everybody; a roster that
    // could not be read must not open that door.
    if (received && !roster_read) throw RouteError(502, "share roster unreadable; cannot check causal seniority");
    const auto lookup = lookup_admin_role(st, t, share_id, check.roster, received, until);
    if (!lookup.manages) throw RouteError(403, kManageOnly);
    if (check.member_id == lookup.self_member_id) throw RouteError(409, "cannot revoke yourself");
    if (lookup.admin && *lookup.admin == check.member_id) {
        throw RouteError(409, "cannot revoke THE ADMIN; transfer the admin role first");
    }
    check.access = query_access(st, t, share_id, parsed, "member query", until);
    if (!check.access) return check;
    if (*check.access == Access::Admin && !lookup.is_admin) throw RouteError(403, "only THE ADMIN can revoke a co-admin");
    if (!causal_seniority_ok(check.roster, received, lookup.self_member_id, check.member_id)) {
        throw RouteError(409, kSeniority);
    }
    return check;
}

std::vector<model::MemberMeta> refresh_roster(ShareState& st, const TransportHandle& t, const std::string& id,
                                              CheckDeadline deadline) {
    try {
        auto roster = with_share_deadline<std::vector<model::MemberMeta>>(
            st, deadline.value_or(share_op_deadline(st)), "roster", [t, id]() -> asio::awaitable<std::vector<model::MemberMeta>> {
                co_return co_await share::read_share_members(*t, id);
            });
        write_roster_sidecar(st.share_dir, id, roster);
        return roster;
    } catch (const std::exception&) {
        return {};
    }
}

// ---- PDF blobs -----------------------------------------------------------------------------

namespace {

// Sealing runs a batch of PDFs at once on the node, each waiting for the engine's store on disk
// at the same time as the others rather than one after another; a batch holds at most this many
// PDFs and, unless one PDF alone is larger, this many bytes of them in memory.
constexpr size_t kSealBatchCount = 8;
constexpr std::uintmax_t kSealBatchBytes = std::uintmax_t{64} << 20;

struct SealJob {
    size_t paper = 0;
    // A PDF of the library to seal, or, without one, the old blob to seal again.
    std::optional<fs::path> file;
    std::optional<std::string> old_ref;
    std::uintmax_t size = 0;
    std::vector<std::uint8_t> bytes;
};

struct SealOutcome {
    std::optional<std::string> reference;
    std::optional<std::string> error;
};

// One batch sealed on the node under one deadline; a job without an outcome ran out of time.
std::vector<std::optional<SealOutcome>> seal_batch(ShareState& st, const TransportHandle& t, const std::string& id,
                                                   std::vector<SealJob>& batch) {
    struct Outcomes {
        std::mutex mutex;
        std::vector<std::optional<SealOutcome>> got;
    };
    auto outcomes = std::make_shared<Outcomes>();
    outcomes->got.resize(batch.size());
    auto inputs = std::make_shared<std::vector<std::pair<std::optional<std::string>, std::vector<std::uint8_t>>>>();
    for (auto& job : batch) inputs->emplace_back(job.file ? std::nullopt : job.old_ref, std::move(job.bytes));
    try {
        run_on_node<void>(st, kShareOpTimeout, "pdf blob timed out", [t, id, inputs, outcomes]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto left = std::make_shared<std::atomic<size_t>>(inputs->size());
            auto all_in = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            for (size_t i = 0; i < inputs->size(); ++i) {
                asio::co_spawn(
                    ex,
                    [t, id, inputs, i]() -> asio::awaitable<std::string> {
                        auto& [old_ref, bytes] = (*inputs)[i];
                        if (old_ref) {
                            auto plain = co_await share::fetch_share_blob(*t, id, *old_ref, UINT64_MAX);
                            co_return co_await share::add_share_blob(*t, id, std::move(plain));
                        }
                        co_return co_await share::add_share_blob(*t, id, std::move(bytes));
                    },
                    [outcomes, i, left, all_in](std::exception_ptr e, std::string reference) {
                        SealOutcome out;
                        if (e) {
                            try {
                                std::rethrow_exception(e);
                            } catch (const std::exception& failure) {
                                out.error = failure.what();
                            } catch (...) {
                                out.error = "unknown failure";
                            }
                        } else {
                            out.reference = std::move(reference);
                        }
                        {
                            std::lock_guard lock(outcomes->mutex);
                            outcomes->got[i] = std::move(out);
                        }
                        if (left->fetch_sub(1) == 1) all_in->cancel();
                    });
            }
            try {
                co_await all_in->async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
                // Cancelled: every job is done, or the deadline passed.
            }
        });
    } catch (const RouteError&) {
        // The deadline passed: what finished by then stands.
    }
    std::lock_guard lock(outcomes->mutex);
    return outcomes->got;
}

}  // namespace

void rekey_share_blobs(ShareState& st, core::AppState& app, const TransportHandle& t, model::SharedProject& project,
                       bool force) {
    const std::string id = project.share_id;
    std::optional<model::SharedProject> old;
    try {
        old = model::load_project_doc(st.share_dir / model::kE2eeDirName, model::ShareId::require(id));
    } catch (const model::ShareError& e) {
        if (e.kind() != model::ShareError::NotFound) throw;
    }
    const auto refs = old ? blob_refs(*old) : std::map<std::pair<std::string, int64_t>, std::string>{};
    // What each paper needs, in list order; the sealing itself runs in batches below.
    std::vector<SealJob> jobs;
    for (size_t i = 0; i < project.papers.size(); ++i) {
        auto& paper = project.papers[i];
        const auto found = refs.find({paper.source_id, paper.version});
        const std::optional<std::string> old_ref =
            found == refs.end() ? std::nullopt : std::optional<std::string>(found->second);
        if (!force) {
            if (old_ref) {
                paper.pdf_blob = old_ref;
                continue;
            }
            paper.pdf_blob.reset();
        }
        std::optional<std::string> stored;
        try {
            const auto path = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                return core::pdf_path_for_version(c, paper.source_id, paper.version);
            });
            if (path) stored = *path;
        } catch (const std::exception& e) {
            base::logf("share {}: paper lookup for {}: {}", id, paper.source_id, e.what());
        }
        const auto file = core::pdf_file_path(app.pdf_dir, paper.source_id, paper.version, stored);
        if (!file && (!force || !old_ref)) continue;
        SealJob job;
        job.paper = i;
        job.file = file;
        job.old_ref = old_ref;
        if (file) {
            std::error_code ec;
            job.size = fs::file_size(*file, ec);
            if (ec) job.size = 0;
        }
        jobs.push_back(std::move(job));
    }
    size_t next = 0;
    while (next < jobs.size()) {
        std::vector<SealJob> batch;
        std::uintmax_t bytes = 0;
        while (next < jobs.size() && batch.size() < kSealBatchCount &&
               (batch.empty() || bytes + jobs[next].size <= kSealBatchBytes)) {
            auto& job = jobs[next];
            bytes += job.size;
            if (job.file) {
                try {
                    const std::string text = base::read_file(*job.file);
                    job.bytes.assign(text.begin(), text.end());
                } catch (const std::exception& e) {
                    base::logf("share {}: PDF read {}: {}", id, project.papers[job.paper].source_id, e.what());
                    ++next;
                    continue;
                }
            }
            batch.push_back(std::move(job));
            ++next;
        }
        if (batch.empty()) continue;
        const auto outcomes = seal_batch(st, t, id, batch);
        for (size_t k = 0; k < batch.size(); ++k) {
            const SealJob& job = batch[k];
            auto& paper = project.papers[job.paper];
            const auto& outcome = outcomes[k];
            if (outcome && outcome->reference) {
                paper.pdf_blob = outcome->reference;
                continue;
            }
            if (job.file) {
                base::logf("share {}: pdf blob for {}: {}", id, paper.source_id,
                           outcome ? *outcome->error : std::string("pdf blob timed out"));
            } else {
                base::logf("share {}: rekey blob for {}: {}; keeping old-epoch ticket", id, paper.source_id,
                           outcome ? *outcome->error : std::string("rekey blob read timed out"));
                paper.pdf_blob = job.old_ref;
            }
        }
    }
}

// ---- presence ------------------------------------------------------------------------------

void forget_presence_share(const std::string& id) {
    std::lock_guard lock(presence_mutex());
    presence_shares().erase(id);
}

void publish_presence(ShareState& st, const TransportHandle& t, const std::string& id) {
    const auto update = presence_share_known(id) && presence_reading_enabled() ? model::ReadingUpdate::keep()
                                                                               : model::ReadingUpdate::clear();
    try {
        run_on_node<bool>(st, kShareOpTimeout, "presence timed out", [t, id, update]() -> asio::awaitable<bool> {
            co_return co_await share::write_presence(*t, id, update, base::utc_now());
        });
        mark_presence_share(id);
    } catch (const RouteError& e) {
        base::logf("share sync {}: presence heartbeat: {}", id, e.detail);
    } catch (const std::exception& e) {
        base::logf("share sync {}: presence heartbeat: {}", id, e.what());
    }
}

Json get_presence(ShareState& st, const std::string& id) {
    locate_e2ee_share(st, id);
    auto t = share_transport_or_err(st);
    const auto roster = refresh_roster(st, t, id);
    auto entries = with_share_timeout<std::vector<model::PresenceEntry>>(
        st, "presence", [t, id]() -> asio::awaitable<std::vector<model::PresenceEntry>> {
            co_return co_await share::read_share_presence(*t, id);
        });
    const auto rows = model::presence_rows(std::move(entries), roster, base::utc_now());
    Json members = Json::array();
    for (const auto& r : rows) {
        Json o = Json::object();
        o["member_id"] = r.member_id;
        o["name"] = r.name ? Json(*r.name) : Json(nullptr);
        o["last_seen"] = r.last_seen;
        o["online"] = r.online;
        o["reading"] = r.reading ? Json(*r.reading) : Json(nullptr);
        members.push_back(std::move(o));
    }
    Json out = Json::object();
    out["members"] = std::move(members);
    out["self_member_id"] = self_hex(t);
    return out;
}

Json update_presence(ShareState& st, const std::optional<Json>& body) {
    std::optional<std::string> reading;
    if (body) {
        if (!body->is_object()) throw RouteError(422, "invalid type: expected a presence update object");
        if (const auto* r = base::json_member(*body, "reading")) {
            if (r->is_string()) {
                reading = r->get<std::string>();
            } else if (!r->is_null()) {
                throw RouteError(422, "invalid type for `reading`: expected a string or null");
            }
        }
    }
    auto t = share_transport_or_err(st);
    const auto update =
        reading && presence_reading_enabled() ? model::ReadingUpdate::set(*reading) : model::ReadingUpdate::clear();
    for (const auto& id : e2ee_share_ids(st.share_dir)) {
        auto guard = lock_share(st, id, "presence");
        try {
            with_share_timeout<bool>(st, "presence", [t, id, update]() -> asio::awaitable<bool> {
                co_return co_await share::write_presence(*t, id, update, base::utc_now());
            });
            mark_presence_share(id);
        } catch (const RouteError& e) {
            forget_presence_share(id);
            base::logf("share {}: presence reading: {}", id, e.detail);
        }
    }
    Json o = Json::object();
    o["ok"] = true;
    return o;
}

// ---- publishing and joining ----------------------------------------------------------------

Json publish_secure(core::AppState& app, ShareState& st, const std::string& pid) {
    const int64_t project_id = parse_int_segment(pid);
    auto snapshot = core::with_app_db(
        *app.db, [&](base::sql::Connection& c) { return model::prepare_project_for_share(c, project_id); });
    const std::string id = snapshot.share_id;
    if (regular_file_exists(plain_received_doc(st.share_dir, id)) || regular_file_exists(e2ee_received_doc(st.share_dir, id))) {
        throw RouteError(409, "project is linked to a received share; leave the share before publishing");
    }
    if (regular_file_exists(plain_hosted_doc(st.share_dir, id))) {
        throw RouteError(409, "project is published as a plain share; unpublish it before publishing encrypted");
    }
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "secure publish");
    restore_unpublished_doc(st.share_dir / model::kE2eeDirName, id);
    const bool existed = regular_file_exists(e2ee_hosted_doc(st.share_dir, id));
    if (existed) {
        rekey_share_blobs(st, app, t, snapshot, false);
        republish(st, t, snapshot);
    } else {
        // The document and its membership exist from here on, its commits not yet.
        republish(st, t, snapshot, "publish_secure:created-unflushed");
        rekey_share_blobs(st, app, t, snapshot, false);
        const bool blobs = std::any_of(snapshot.papers.begin(), snapshot.papers.end(),
                                       [](const auto& p) { return p.pdf_blob.has_value(); });
        if (blobs) republish(st, t, snapshot);
    }

    std::optional<std::string> self;
    try {
        self = model::hex_id32(share::e2ee_local_id(*t));
    } catch (const std::exception&) {
        self.reset();
    }
    auto entries = read_members_sidecar(st.share_dir, id);
    if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.role == "hoster"; }) && self) {
        model::MemberSidecarEntry e;
        e.member_id_hex = *self;
        e.role = "hoster";
        e.invited_at = now_text();
        entries.push_back(std::move(e));
        write_members_sidecar_or_log(st.share_dir, id, entries);
    }
    if (self) {
        try {
            const auto marker = with_share_timeout<std::optional<std::string>>(
                st, "admin lookup", [t, id]() -> asio::awaitable<std::optional<std::string>> {
                    co_return co_await share::read_admin_marker(*t, id);
                });
            if (!marker) {
                log_route_error(fmt::format("share {}: seeding admin marker", id), [&] {
                    with_share_timeout<void>(st, "admin seed", [t, id, me = *self]() -> asio::awaitable<void> {
                        co_await share::seed_admin_marker(*t, id, me);
                    });
                });
            }
        } catch (const RouteError& e) {
            base::logf("share {}: reading admin marker: {}", id, e.detail);
        }
        const auto roster = refresh_roster(st, t, id);
        if (std::none_of(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == *self; })) {
            log_route_error(fmt::format("share {}: seeding roster root", id), [&] {
                model::MemberMeta root{*self, std::nullopt, now_text(), std::nullopt};
                with_share_timeout<void>(st, "roster", [t, id, root]() -> asio::awaitable<void> {
                    co_await share::add_roster_member(*t, id, root);
                });
            });
            refresh_roster(st, t, id);
        }
    }
    Json o = Json::object();
    o["share_id"] = id;
    o["e2ee"] = true;
    return o;
}

Json join_encrypted(ShareState& st, const std::string& ticket_text, const std::string& share_id) {
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, share_id, "share join");
    if (share_doc_exists(st.share_dir, share_id)) {
        throw RouteError(409, "share id is already published or mirrored here; unpublish or leave it first");
    }
    const auto accepted = with_share_timeout<share::AcceptResult>(
        st, "share join", [t, ticket_text]() -> asio::awaitable<share::AcceptResult> {
            co_return co_await share::accept_invite(*t, ticket_text);
        });
    if (accepted.parked) {
        return wire::join_pending_answer_json(
            accepted.share_id, "host unreachable; the invite is saved and will finish syncing when the host is online");
    }
    try {
        return wire::join_answer_json(model::load_received_e2ee_project(st.share_dir, accepted.share_id), true);
    } catch (const model::ShareError& e) {
        if (e.kind() != model::ShareError::NotFound) throw route_error_from_share_error(e);
    }
    return wire::join_pending_answer_json(accepted.share_id,
                                          "joined, but no content has decrypted yet; it will finish syncing shortly");
}

// ---- members -------------------------------------------------------------------------------

namespace {

// Every member's access asked at once, all under the route's one deadline, so the list waits
// for the slowest answer rather than for their sum. A member id that does not parse, a query
// that fails and one still unanswered at the deadline give no answer; the rest keep theirs.
std::vector<std::optional<std::optional<Access>>> ask_access_together(ShareState& st, const TransportHandle& t,
                                                                      const std::string& id,
                                                                      const std::vector<std::string>& member_ids,
                                                                      base::rt::SteadyTime deadline) {
    struct Answers {
        std::mutex mutex;
        std::vector<std::optional<std::optional<Access>>> got;
    };
    auto answers = std::make_shared<Answers>();
    answers->got.resize(member_ids.size());
    std::vector<std::pair<size_t, p2p::MemberId>> asks;
    for (size_t i = 0; i < member_ids.size(); ++i) {
        if (const auto parsed = model::parse_hex_id32(member_ids[i])) asks.emplace_back(i, *parsed);
    }
    if (!asks.empty()) {
        try {
            run_on_node_until<void>(st, deadline, "member query timed out",
                                    [t, id, asks, answers]() -> asio::awaitable<void> {
                                        auto ex = co_await asio::this_coro::executor;
                                        auto left = std::make_shared<std::atomic<size_t>>(asks.size());
                                        auto all_in = std::make_shared<asio::steady_timer>(
                                            ex, asio::steady_timer::time_point::max());
                                        for (const auto& [index, member] : asks) {
                                            asio::co_spawn(
                                                ex,
                                                [t, id, member]() -> asio::awaitable<std::optional<Access>> {
                                                    co_return co_await share::member_access(*t, id, member);
                                                },
                                                [answers, index, left, all_in](std::exception_ptr e,
                                                                               std::optional<Access> level) {
                                                    if (!e) {
                                                        std::lock_guard lock(answers->mutex);
                                                        answers->got[index] = level;
                                                    }
                                                    if (left->fetch_sub(1) == 1) all_in->cancel();
                                                });
                                        }
                                        try {
                                            co_await all_in->async_wait(asio::use_awaitable);
                                        } catch (const std::system_error&) {
                                            // Cancelled: every answer is in, or the deadline passed.
                                        }
                                    });
        } catch (const RouteError&) {
            // The deadline passed (or no loop runs): what came in by then stands.
        }
    }
    std::lock_guard lock(answers->mutex);
    return answers->got;
}

}  // namespace

Json list_members(ShareState& st, const std::string& id) {
    const bool received = locate_e2ee_share(st, id);
    const auto entries = read_members_sidecar(st.share_dir, id);
    auto t = current_share_transport(st);
    if (!t) {
        if (received) throw RouteError(503, "share transport not initialized");
        Json members = Json::array();
        for (const auto& r : model::member_rows(entries)) {
            Json o = Json::object();
            o["member_id"] = r.member_id;
            o["name"] = r.name ? Json(*r.name) : Json(nullptr);
            o["role"] = r.role;
            o["invited_at"] = r.invited_at;
            o["revoked"] = r.revoked;
            o["verified"] = r.verified;
            o["invite"] = r.invite ? Json(*r.invite) : Json(nullptr);
            members.push_back(std::move(o));
        }
        Json out = Json::object();
        out["members"] = std::move(members);
        return out;
    }
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);

    struct Record {
        std::string member_id;
        std::string invited_at;
        std::optional<std::string> name;
        std::optional<model::MemberSidecarEntry> entry;
        bool in_roster = false;
    };
    std::vector<Record> records;
    for (const auto& m : roster) records.push_back({m.member_id, m.invited_at, m.name, std::nullopt, true});
    for (const auto& e : entries) {
        auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.member_id == e.member_id_hex; });
        if (it != records.end()) {
            it->entry = e;
            if (e.name) it->name = e.name;
        } else {
            records.push_back({e.member_id_hex, e.invited_at, e.name, e, false});
        }
    }
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.member_id == lookup.self_member_id; })) {
        records.push_back({lookup.self_member_id, "", std::nullopt, std::nullopt, false});
    }
    if (!received) {
        for (const auto& r : records) {
            if (r.in_roster || (r.entry && r.entry->revoked) || r.member_id.empty()) continue;
            log_route_error(fmt::format("share {}: roster backfill for {}", id, r.member_id), [&] {
                model::MemberMeta m{r.member_id, r.name, r.invited_at,
                                    r.member_id == lookup.self_member_id ? std::nullopt
                                                                         : std::optional<std::string>(lookup.self_member_id)};
                with_share_timeout<void>(st, "roster", [t, id, m]() -> asio::awaitable<void> {
                    co_await share::add_roster_member(*t, id, m);
                });
            });
        }
    }
    std::vector<std::string> member_ids;
    for (const auto& r : records) member_ids.push_back(r.member_id);
    const auto answers = ask_access_together(st, t, id, member_ids, checks);
    Json members = Json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        std::string stored = r.entry ? r.entry->role : "viewer";
        if (stored == "hoster") stored = *share_role_word(lookup, Access::Admin, r.member_id);
        const std::optional<std::optional<Access>>& answer = answers[i];
        Json o = Json::object();
        o["member_id"] = r.member_id;
        o["name"] = r.name ? Json(*r.name) : Json(nullptr);
        const std::optional<std::string> word =
            answer && *answer ? share_role_word(lookup, **answer, r.member_id) : std::nullopt;
        const bool live = word.has_value();
        o["role"] = live ? *word : stored;
        o["invited_at"] = r.invited_at;
        if (answer) {
            o["revoked"] = !live;
            o["verified"] = true;
            o["invite"] = live && r.entry && r.entry->invite ? Json(*r.entry->invite) : Json(nullptr);
        } else {
            const bool revoked = r.entry && r.entry->revoked;
            o["revoked"] = revoked;
            o["verified"] = false;
            o["invite"] = !revoked && r.entry && r.entry->invite ? Json(*r.entry->invite) : Json(nullptr);
        }
        members.push_back(std::move(o));
    }
    Json out = Json::object();
    out["members"] = std::move(members);
    out["self_member_id"] = lookup.self_member_id;
    out["self_role"] = lookup.is_admin ? "admin" : "co-admin";
    return out;
}

Json invite_member(core::AppState& app, ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string code = body_text(body, "member_code");
    const std::string role = body_text(body, "role");
    if (code.empty() || code.size() % 2 != 0 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        throw RouteError(422, "`member_code` must be lowercase hex");
    }
    Access level = Access::Read;
    if (role == "editor") {
        level = Access::Edit;
    } else if (role == "viewer") {
        level = Access::Read;
    } else if (role == "admin" || role == "co-admin") {
        throw RouteError(422, "invite as \"editor\" or \"viewer\"; promote to co-admin after they join");
    } else {
        throw RouteError(422, "role must be \"editor\" or \"viewer\"");
    }
    const auto name = optional_body_text(body, "name");
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "invite");
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);

    const auto invited = with_share_timeout<share::InviteOutcome>(
        st, "invite", [t, id, code, level]() -> asio::awaitable<share::InviteOutcome> {
            co_return co_await share::invite_by_member_code(*t, id, code, level);
        });
    const std::string member = model::hex_id32(invited.member);
    auto entries = read_members_sidecar(st.share_dir, id);
    const bool already_listed =
        std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.member_id_hex == member && !e.revoked; }) ||
        std::any_of(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == member; });
    // The invite itself sealed the history again where the member could not open it; the PDFs
    // the host holds follow here.
    if (!received) rekey_after_member_change(app, st, t, id, "invite");

    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.member_id_hex == member; });
    if (entry != entries.end()) {
        entry->role = role;
        if (name) entry->name = name;
        entry->revoked = false;
        entry->invite = invited.ticket;
    } else {
        model::MemberSidecarEntry e;
        e.member_id_hex = member;
        e.name = name;
        e.role = role;
        e.invited_at = now_text();
        e.invite = invited.ticket;
        entries.push_back(std::move(e));
        entry = entries.end() - 1;
    }
    const auto entry_name = entry->name;
    try {
        write_members_sidecar(st.share_dir, id, entries);
    } catch (const std::exception& e) {
        if (!already_listed) {
            try {
                with_share_timeout<void>(st, "revoke", [t, id, m = invited.member]() -> asio::awaitable<void> {
                    co_await share::revoke_share_member(*t, id, m);
                });
            } catch (const std::exception&) {
            }
        }
        throw RouteError(500, std::string("could not persist members sidecar: ") + e.what());
    }
    const auto in_roster = std::find_if(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == member; });
    model::MemberMeta meta;
    meta.member_id = member;
    meta.name = entry_name ? entry_name : (in_roster != roster.end() ? in_roster->name : std::nullopt);
    meta.invited_at = in_roster != roster.end() ? in_roster->invited_at : now_text();
    meta.invited_by = in_roster != roster.end() ? in_roster->invited_by : std::optional<std::string>(lookup.self_member_id);
    log_route_error(fmt::format("share {}: roster entry for {}", id, member), [&] {
        with_share_timeout<void>(st, "roster", [t, id, meta]() -> asio::awaitable<void> {
            co_await share::add_roster_member(*t, id, meta);
        });
    });
    push_member_change(st, t, id, "invite", received);
    Json o = Json::object();
    o["invite"] = invited.ticket;
    return o;
}

namespace {

void revoke_in_doc(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& member_hex) {
    const auto member = *model::parse_hex_id32(member_hex);
    with_share_timeout<void>(st, "revoke", [t, id, member]() -> asio::awaitable<void> {
        co_await share::revoke_share_member(*t, id, member);
    });
}

void remove_from_roster(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& member) {
    log_route_error(fmt::format("share {}: roster removal for {}", id, member), [&] {
        with_share_timeout<void>(st, "roster", [t, id, member]() -> asio::awaitable<void> {
            co_await share::remove_roster_member(*t, id, member);
        });
    });
}

}  // namespace

Json revoke_member(ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string mid = body_text(body, "member_id");
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "revoke");
    const bool received = locate_e2ee_share(st, id);
    const auto check = revoke_member_checked(st, t, id, mid, received);
    if (check.access) revoke_in_doc(st, t, id, check.member_id);
    auto entries = read_members_sidecar(st.share_dir, id);
    for (auto& e : entries) {
        if (e.member_id_hex == check.member_id) {
            e.revoked = true;
            e.invite.reset();
        }
    }
    write_members_sidecar_or_log(st.share_dir, id, entries);
    remove_from_roster(st, t, id, check.member_id);
    refresh_roster(st, t, id);
    push_member_change(st, t, id, "revoke", received);
    Json o = Json::object();
    o["revoked"] = true;
    return o;
}

Json remove_member(ShareState& st, const std::string& id, const std::string& mid) {
    locate_e2ee_share(st, id);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "remove");
    const bool received = locate_e2ee_share(st, id);
    const auto check = revoke_member_checked(st, t, id, mid, received);
    auto entries = read_members_sidecar(st.share_dir, id);
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.member_id_hex == check.member_id; }) ||
        std::any_of(check.roster.begin(), check.roster.end(), [&](const auto& m) { return m.member_id == check.member_id; });
    if (!listed && !check.access) throw RouteError(404, "member not found on this share");
    if (check.access) revoke_in_doc(st, t, id, check.member_id);
    entries = read_members_sidecar(st.share_dir, id);
    std::erase_if(entries, [&](const auto& e) { return e.member_id_hex == check.member_id; });
    try {
        write_members_sidecar(st.share_dir, id, entries);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not persist members sidecar: ") + e.what());
    }
    remove_from_roster(st, t, id, check.member_id);
    refresh_roster(st, t, id);
    push_member_change(st, t, id, "remove", received);
    Json o = Json::object();
    o["removed"] = true;
    o["member_id"] = check.member_id;
    return o;
}

Json change_member_role_route(core::AppState& app, ShareState& st, const std::string& id, const std::string& mid,
                              const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string role = body_text(body, "role");
    Access level = Access::Read;
    if (role == "admin") {
        throw RouteError(409, "THE ADMIN role moves via POST /api/share/{id}/transfer_admin");
    } else if (role == "editor") {
        level = Access::Edit;
    } else if (role == "viewer") {
        level = Access::Read;
    } else if (role == "co-admin") {
        level = Access::Admin;
    } else {
        throw RouteError(422, "role must be \"editor\", \"viewer\" or \"co-admin\"");
    }
    const auto member = require_member_id(mid);
    const std::string target = model::hex_id32(member);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "role change");
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);
    if (target == lookup.self_member_id) throw RouteError(409, "cannot change your own role");
    if (lookup.admin && *lookup.admin == target) {
        throw RouteError(409, "cannot change THE ADMIN's role; transfer the admin role first");
    }
    if (level == Access::Admin && !lookup.is_admin) throw RouteError(403, "only THE ADMIN can promote a member to co-admin");
    const auto current = query_access(st, t, id, member, "member query", checks);
    if (!current || *current == Access::Relay) throw RouteError(404, "member not found on this share");
    if (*current == Access::Admin && !lookup.is_admin) throw RouteError(403, "only THE ADMIN can demote a co-admin");
    Json answer = Json::object();
    answer["member_id"] = target;
    answer["role"] = role;
    if (*current == level) return answer;
    if (!causal_seniority_ok(roster, received, lookup.self_member_id, target)) throw RouteError(409, kSeniority);
    with_share_timeout<void>(st, "role change", [t, id, member, level]() -> asio::awaitable<void> {
        co_await share::change_share_member_role(*t, id, member, level);
    });
    if (!received) rekey_after_member_change(app, st, t, id, "role change");
    auto entries = read_members_sidecar(st.share_dir, id);
    for (auto& e : entries) {
        if (e.member_id_hex == target) {
            e.role = role;
            e.invite.reset();
        }
    }
    write_members_sidecar_or_log(st.share_dir, id, entries);
    if (received) {
        log_route_error(fmt::format("share {}: pushing role change to host", id), [&] {
            with_share_timeout<share::E2eeSyncStats>(st, "role-change sync",
                                                     [t, id]() -> asio::awaitable<share::E2eeSyncStats> {
                                                         co_return co_await share::sync_e2ee_share(*t, id);
                                                     });
        });
    }
    return answer;
}

namespace {

void finish_admin_transfer(ShareState& st, const TransportHandle& t, const std::string& id, bool received) {
    if (received) {
        with_share_timeout<share::E2eeSyncStats>(st, "admin transfer", [t, id]() -> asio::awaitable<share::E2eeSyncStats> {
            co_return co_await share::sync_e2ee_share(*t, id);
        });
    } else {
        with_share_timeout<void>(st, "admin transfer", [t, id]() -> asio::awaitable<void> {
            co_await share::rekey_share_document(*t, id);
        });
    }
}

}  // namespace

Json transfer_admin(ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string mid = body_text(body, "member_id");
    const auto member = require_member_id(mid, "malformed `member_id`");
    const std::string target = model::hex_id32(member);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "admin transfer");
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    Json answer = Json::object();
    answer["transferred"] = true;
    answer["admin"] = target;
    if (lookup.admin && *lookup.admin == target && target != lookup.self_member_id) {
        if (!lookup.manages) throw RouteError(403, kManageOnly);
        finish_admin_transfer(st, t, id, received);
        return answer;
    }
    if (!lookup.is_admin) throw RouteError(403, "only THE ADMIN can transfer the role");
    if (target == lookup.self_member_id) throw RouteError(409, "this device already holds THE ADMIN role");
    if (query_access(st, t, id, member, "member query", checks) != Access::Admin) {
        throw RouteError(409, "the transfer target must be a co-admin; promote them first");
    }
    with_share_timeout<void>(st, "admin transfer", [t, id, target]() -> asio::awaitable<void> {
        co_await share::seed_admin_marker(*t, id, target);
    });
    finish_admin_transfer(st, t, id, received);
    return answer;
}

// ---- re-keying and PDFs --------------------------------------------------------------------

Json rekey_route(core::AppState& app, ShareState& st, const std::string& id) {
    const auto require_hosted = [&] {
        if (!core::validate_file_name(id) || !regular_file_exists(e2ee_hosted_doc(st.share_dir, id))) throw e2ee_not_found(id);
    };
    require_hosted();
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "re-key");
    require_hosted();
    with_share_timeout<void>(st, "re-key", [t, id]() -> asio::awaitable<void> { co_await share::rekey_share_document(*t, id); });
    model::SharedProject project;
    try {
        project = model::load_project_doc(st.share_dir / model::kE2eeDirName, model::ShareId::require(id));
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
    if (std::any_of(project.papers.begin(), project.papers.end(), [](const auto& p) { return p.pdf_blob.has_value(); })) {
        try {
            rekey_share_blobs(st, app, t, project, true);
        } catch (const model::ShareError& e) {
            throw share_error_status(e);
        }
    }
    const auto papers = project.papers.size();
    republish(st, t, std::move(project));
    const auto n = share_member_count(st.share_dir, id);
    fmt::print("share {}: re-keyed and republished papers={} members={}\n", id, papers, n);
    std::fflush(stdout);
    Json o = Json::object();
    o["rekeyed"] = true;
    o["members"] = n;
    return o;
}

Json fetch_shared_pdf(core::AppState& app, ShareState& st, const std::string& id, const std::optional<Json>& body) {
    const std::string source_id = body_text(body, "source_id");
    model::SharedProject project;
    try {
        project = model::load_received_e2ee_project(st.share_dir, id);
    } catch (const model::ShareError& e) {
        throw route_error_from_share_error(e);
    }
    const auto paper = std::find_if(project.papers.begin(), project.papers.end(),
                                    [&](const auto& p) { return p.source_id == source_id; });
    if (paper == project.papers.end()) throw RouteError(404, fmt::format("paper {} not in share", source_id));
    if (!paper->pdf_blob) throw RouteError(404, "no PDF shared for this paper");
    const int64_t version = paper->version;
    // The source id comes from a peer: it may only ever name one file inside the PDF folder.
    const std::string name = core::pdf_file_name(source_id, version);
    if (name.size() > 255 || !core::validate_file_name(name)) {
        throw RouteError(422, "the paper's source id cannot name a PDF file");
    }
    const fs::path file = app.pdf_dir / name;
    const bool known = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
        return core::pdf_path_for_version(c, source_id, version).has_value();
    });
    if (!known) throw RouteError(409, "import the share before downloading PDFs");
    const auto mark = [&] {
        core::with_app_db(*app.db, [&](base::sql::Connection& c) {
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), source_id, version});
        });
    };
    const auto answer = [&] {
        Json o = Json::object();
        o["source_id"] = source_id;
        o["version"] = version;
        o["path"] = file.string();
        return o;
    };
    if (regular_file_exists(file)) {
        mark();
        return answer();
    }
    auto t = share_transport_or_err(st);
    const uint64_t limit = core::pdf_save_limit_bytes(core::load_settings());
    const uint64_t used = core::pdf_storage_total(app.pdf_dir);
    const uint64_t cap = used >= limit ? 0 : limit - used;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = run_on_node<std::vector<std::uint8_t>>(
            st, kPdfFetchTimeout, "shared PDF fetch timed out",
            [t, id, ref = *paper->pdf_blob, cap]() -> asio::awaitable<std::vector<std::uint8_t>> {
                co_return co_await share::fetch_share_blob(*t, id, ref, cap);
            });
    } catch (const model::ShareError& e) {
        throw route_error_from_share_error(e);
    }
    auto guard = lock_share(st, id, "shared PDF");
    if (regular_file_exists(file)) {
        try {
            mark();
        } catch (const std::exception& e) {
            throw RouteError(500, e.what());
        }
        return answer();
    }
    try {
        core::check_pdf_save_limit(app.pdf_dir, bytes.size(), limit);
    } catch (const core::ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
    try {
        base::create_dirs(app.pdf_dir, 0777);
        const fs::path tmp = app.pdf_dir / (name + "." + id + ".tmp");
        base::write_file_atomic_via(file, tmp,
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not save shared PDF: ") + e.what());
    }
    core::record_pdf_size(file, bytes.size());
    try {
        mark();
    } catch (const std::exception& e) {
        core::drop_cached_pdf_size(app.pdf_dir, name);
        throw RouteError(500, e.what());
    }
    return answer();
}

// ---- unpublish and leave -------------------------------------------------------------------

Json unpublish_encrypted(ShareState& st, const std::string& id) {
    auto t = share_transport_or_err(st);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, false, checks);
    if (!lookup.is_admin) throw RouteError(403, "only THE ADMIN can unpublish; transfer the admin role back first");
    auto entries = read_members_sidecar(st.share_dir, id);
    std::vector<std::string> failures;
    std::set<std::string> asked;
    // Every candidate but this device is asked, revoked marks included: a member marked revoked
    // here may have been given access again from another admin's device.
    const auto revoke_if_member = [&](const std::string& member_hex) -> bool {
        const auto parsed = model::parse_hex_id32(member_hex);
        if (!parsed) return true;
        const std::string normal = model::hex_id32(*parsed);
        if (normal == lookup.self_member_id) return false;
        if (!asked.insert(normal).second) return true;
        std::optional<Access> access;
        bool known = false;
        try {
            access = query_access(st, t, id, *parsed);
            known = true;
        } catch (const std::exception&) {
            known = false;
        }
        if (known && !access) return true;
        try {
            revoke_in_doc(st, t, id, normal);
            return true;
        } catch (const RouteError& e) {
            failures.push_back(member_hex + ": " + e.detail);
        }
        return false;
    };
    for (auto& e : entries) {
        if (e.role == "hoster") continue;
        if (!model::parse_hex_id32(e.member_id_hex)) {
            if (!e.revoked) base::logf("share {}: marking malformed member id {} revoked", id, e.member_id_hex);
            e.revoked = true;
            continue;
        }
        if (revoke_if_member(e.member_id_hex)) {
            e.revoked = true;
            e.invite.reset();
        }
    }
    for (const auto& m : roster) {
        if (!m.invited_by) continue;
        const auto parsed = model::parse_hex_id32(m.member_id);
        if (!parsed) continue;
        const auto before = failures.size();
        if (revoke_if_member(m.member_id) && failures.size() == before) {
            try {
                with_share_timeout<void>(st, "roster", [t, id, mid = m.member_id]() -> asio::awaitable<void> {
                    co_await share::remove_roster_member(*t, id, mid);
                });
            } catch (const std::exception&) {
            }
        }
    }
    refresh_roster(st, t, id);
    write_members_sidecar_or_log(st.share_dir, id, entries);
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        throw RouteError(502, "unpublish aborted, could not revoke: " + joined);
    }
    const fs::path doc = e2ee_hosted_doc(st.share_dir, id);
    std::error_code ec;
    fs::rename(doc, unpublished_doc_path(st.share_dir / model::kE2eeDirName, id), ec);
    if (ec) throw RouteError(500, "could not unpublish: " + ec.message());
    fs::remove(wire::share_settings_path(st.share_dir, id), ec);
    fs::remove(members_sidecar_path(st.share_dir, id), ec);
    Json o = Json::object();
    o["unpublished"] = true;
    o["share_id"] = id;
    o["e2ee"] = true;
    return o;
}

bool leave_encrypted(ShareState& st, const TransportHandle& t, const std::string& id) {
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    try {
        const auto lookup = lookup_admin_role(st, t, id, roster, true, checks);
        if (lookup.is_admin) throw RouteError(409, "this device holds THE ADMIN role; transfer it before leaving");
    } catch (const RouteError& e) {
        if (e.status != 404) throw;
        base::logf("share {}: leave admin check skipped: {}", id, e.detail);
    }
    with_share_timeout<bool>(st, "leave share", [t, id]() -> asio::awaitable<bool> {
        co_return co_await share::forget_e2ee_share(*t, id);
    });
    forget_presence_share(id);
    return true;
}

std::optional<std::string> received_role(ShareState& st, const TransportHandle& t, const std::string& id) {
    const auto checks = share_op_deadline(st);
    std::optional<Access> level;
    try {
        const auto self = share::e2ee_local_id(*t);
        level = query_access(st, t, id, self, "role query", checks);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!level) return std::nullopt;
    if (*level != Access::Admin) {
        AdminLookup none;
        return share_role_word(none, *level, "");
    }
    try {
        const auto lookup = lookup_admin_role(st, t, id, refresh_roster(st, t, id, checks), true, checks);
        return lookup.is_admin ? "admin" : "co-admin";
    } catch (const std::exception&) {
        return "co-admin";
    }
}

// ---- the encrypted roles of the sync -------------------------------------------------------

namespace {

// A library edit made while a pass runs (a rename, say) is in neither what the pass read nor
// what it pushed, so applying the share's state over it would silently undo it. Such a pass
// writes nothing to the library and gives way to a fresh one, which carries the edit.
constexpr int kSyncPassAttempts = 3;

void log_pass_gave_way(const std::string& id, int attempt) {
    base::logf("share sync {}: the project changed in the library during the sync (pass {} of {}); syncing again", id,
               attempt + 1, kSyncPassAttempts);
}

Json hoster_answer(const std::string& id, size_t papers, size_t notes, size_t annotations, uint64_t members) {
    fmt::print("share sync {}: hoster republished papers={} notes={} annotations={} members={}\n", id, papers, notes,
               annotations, members);
    std::fflush(stdout);
    Json o = Json::object();
    o["synced"] = true;
    o["role"] = "hoster";
    o["e2ee"] = true;
    o["members"] = members;
    return o;
}

// Whether a PDF is now stored for a paper that had none to seal at the last pass. A lookup that
// fails counts as one: the blob step then runs and logs it.
bool pdf_appeared(base::sql::Connection& c, const core::AppState& app, const HostedStep& step) {
    if (step.without_pdf.empty()) return false;
    try {
        const auto stored = core::stored_pdf_paths(c);
        for (const auto& [source_id, version] : step.without_pdf) {
            const auto it = stored.find({source_id, version});
            const auto path = it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
            if (core::pdf_file_path(app.pdf_dir, source_id, version, path)) return true;
        }
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// A pass over a share whose project, document file, node and PDFs are as the last pass left
// them: the heartbeat, then what the members sent since, if it touches the project, hands over
// to a full pass. What they sent that does not (presence, roster) goes into the document file,
// as a full pass's merge would put it there. None: a full pass is needed.
std::optional<Json> e2ee_hoster_idle(ShareState& st, const std::string& id, model::SyncDirection direction,
                                     HostedStep step, const TransportHandle& t, bool& presence_written) {
    publish_presence(st, t, id);
    presence_written = true;
    const fs::path dir = st.share_dir / model::kE2eeDirName;
    const auto sid = model::ShareId::require(id);
    if (direction == model::SyncDirection::TwoWay) {
        auto node_doc = run_on_node<automerge::Document>(st, kShareOpTimeout, "share sync timed out",
                                                         [t, id]() -> asio::awaitable<automerge::Document> {
                                                             co_return co_await share::load_share_doc(*t, id);
                                                         });
        const bool descends = std::all_of(step.doc_heads.begin(), step.doc_heads.end(),
                                          [&](const auto& h) { return node_doc.change_by_hash(h).has_value(); });
        if (!descends) return std::nullopt;
        const auto extra = node_doc.changes_since(step.doc_heads);
        if (!extra.empty()) {
            if (model::share_call([&] { return model::changes_touch_project(node_doc, extra); })) return std::nullopt;
            model::store_project_doc_over(dir, sid, node_doc, step.doc_heads);
            step.doc_heads = node_doc.heads();
        }
    }
    const fs::path file = e2ee_hosted_doc(st.share_dir, id);
    touch_file(file);
    refresh_roster(st, t, id);
    const auto m = share_member_count(st.share_dir, id);
    auto& memo = share_sync_memo(st);
    if (const auto stamp = stamp_of(file)) {
        step.doc = *stamp;
        const auto counts = std::make_tuple(step.papers, step.notes, step.annotations);
        memo.remember(id, std::move(step));
        return hoster_answer(id, std::get<0>(counts), std::get<1>(counts), std::get<2>(counts), m);
    }
    memo.forget(id);
    return hoster_answer(id, step.papers, step.notes, step.annotations, m);
}

std::optional<Json> e2ee_hoster_pass(core::AppState& app, ShareState& st, const std::string& id,
                                     model::SyncDirection direction) {
    auto& memo = share_sync_memo(st);
    const fs::path file = e2ee_hosted_doc(st.share_dir, id);
    const auto bound = current_share_transport(st);
    uint64_t read_at = 0;
    std::optional<HostedStep> step;
    const auto fk = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
        read_at = memo.fold(c);
        const auto found = core::project_for_share_id(c, id);
        if (!found) return found;
        step = memo.in_step(id, *found, direction);
        if (step && (!bound || stamp_of(file) != step->doc || !same_transport(step->transport, bound) ||
                     pdf_appeared(c, app, *step))) {
            step.reset();
        }
        return found;
    });
    if (!fk) {
        memo.forget(id);
        return sync_status("project gone");
    }
    bool presence_written = false;
    if (step) {
        if (auto answer = e2ee_hoster_idle(st, id, direction, std::move(*step), bound, presence_written)) return answer;
    }
    memo.forget(id);
    const auto snapshot_now = [&] {
        return core::with_app_db(*app.db, [&](base::sql::Connection& c) { return model::snapshot_project(c, *fk, id); });
    };
    auto snapshot = snapshot_now();
    const auto read_at_start = snapshot;
    auto t = current_share_transport(st);
    if (!t) {
        base::logf("share sync {}: p2p offline", id);
        return sync_status("p2p offline");
    }
    if (!presence_written) publish_presence(st, t, id);
    const fs::path dir = st.share_dir / model::kE2eeDirName;
    const auto sid = model::ShareId::require(id);
    // The changes the document file holds once the snapshot is in it; none until then.
    std::optional<automerge::Heads> file_heads;
    if (direction == model::SyncDirection::TwoWay) {
        // The library's own edits go into the document first, so what the members sent is merged
        // over them rather than overwriting them; then the members' edits reach the library,
        // deletions included, before the republish below could take them for removals.
        rekey_share_blobs(st, app, t, snapshot, false);
        const auto own = model::commit_project_doc(dir, snapshot, model::DocWrite::Append);
        file_heads = own.heads();
        auto node_doc = run_on_node<automerge::Document>(st, kShareOpTimeout, "share sync timed out",
                                                         [t, id]() -> asio::awaitable<automerge::Document> {
                                                             co_return co_await share::load_share_doc(*t, id);
                                                         });
        automerge::Document merged = own;
        model::share_call([&] { merged.merge(node_doc); });
        const bool members_edited =
            merged.heads() != own.heads() &&
            model::share_call([&] { return model::changes_touch_project(merged, merged.changes_since(own.heads())); });
        if (merged.heads() != own.heads() && !members_edited) {
            // Presence or roster only: the file takes them in; the project and the library stay.
            model::store_project_doc_over(dir, sid, merged, own.heads());
            file_heads = merged.heads();
        } else if (members_edited) {
            const auto before = model::share_call([&] { return model::hydrate_project(own); });
            const auto after = model::share_call([&] { return model::hydrate_project(merged); });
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
            model::store_project_doc_over(dir, sid, merged, own.heads());
            snapshot = snapshot_now();
            core::with_app_db(*app.db, [&](base::sql::Connection& c) { keep_trashed_papers(c, snapshot, after); });
            file_heads.reset();
        }
    }
    if (!file_heads) {
        rekey_share_blobs(st, app, t, snapshot, false);
        // Committed here, appending, so that the publish below finds the snapshot in the file.
        file_heads = model::commit_project_doc(dir, snapshot, model::DocWrite::Append).heads();
    }
    HostedStep done;
    done.project_fk = *fk;
    done.direction = direction;
    done.read_at = read_at;
    done.transport = t;
    done.doc_heads = *file_heads;
    for (const auto& p : snapshot.papers) {
        if (!p.pdf_blob) done.without_pdf.emplace_back(p.source_id, p.version);
    }
    done.papers = snapshot.papers.size();
    done.notes = snapshot.notes.size();
    done.annotations = snapshot.annotations.size();
    run_on_node<void>(st, kShareOpTimeout, "share sync publish timed out",
                      [t, snapshot = std::move(snapshot)]() mutable -> asio::awaitable<void> {
                          const std::string sid_text = snapshot.share_id;
                          co_await share::create_e2ee_doc(*t, std::move(snapshot));
                          co_await share::flush_e2ee_share(*t, sid_text);
                      });
    touch_file(file);
    refresh_roster(st, t, id);
    const auto m = share_member_count(st.share_dir, id);
    const size_t papers = done.papers, notes = done.notes, annotations = done.annotations;
    if (const auto stamp = stamp_of(file)) {
        done.doc = *stamp;
        memo.remember(id, std::move(done));
    }
    return hoster_answer(id, papers, notes, annotations, m);
}

std::optional<Json> e2ee_reader_pass(core::AppState& app, ShareState& st, const std::string& id,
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
        const auto level = query_access(st, t, id, share::e2ee_local_id(*t), "role check");
        if (level == Access::Edit || level == Access::Admin) {
            auto snapshot = core::with_app_db(*app.db, [&](base::sql::Connection& c) {
                auto own = model::snapshot_project(c, *fk, id);
                pushed = own;
                keep_trashed_papers(c, own, *baseline);
                model::restore_what_the_bounds_left_out(own, *baseline);
                return own;
            });
            const auto refs = blob_refs(*baseline);
            for (auto& p : snapshot.papers) {
                if (auto it = refs.find({p.source_id, p.version}); it != refs.end()) p.pdf_blob = it->second;
            }
            automerge::Document edits = *baseline_doc;
            edits.set_actor(automerge::Document().actor());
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
                                      co_await share::merge_share_edits(*t, id, std::move(edits));
                                  });
            }
        }
    }

    const auto stats = run_on_node<share::E2eeSyncStats>(st, kShareOpTimeout, "share sync timed out",
                                                         [t, id]() -> asio::awaitable<share::E2eeSyncStats> {
                                                             co_return co_await share::sync_e2ee_share(*t, id);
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
        const auto counts = core::with_app_db(*app.db, [&](base::sql::Connection& c) -> std::optional<model::DeletionCounts> {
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
        o["reason"] = stats.no_key > 0 ? "no key for any content"
                      : stats.undecryptable > 0 ? "revoked or awaiting key"
                                                : "awaiting first sync";
    }
    if (stats.no_key + stats.undecryptable != 0) o["undecryptable"] = stats.no_key + stats.undecryptable;
    return o;
}

}  // namespace

Json sync_e2ee_hoster(core::AppState& app, ShareState& st, const std::string& id, model::SyncDirection direction) {
    if (direction == model::SyncDirection::SharedToLocal) return sync_status("direction", "hoster");
    for (int attempt = 0; attempt < kSyncPassAttempts; ++attempt) {
        if (auto answer = e2ee_hoster_pass(app, st, id, direction)) return std::move(*answer);
        log_pass_gave_way(id, attempt);
    }
    return sync_status("the project kept changing in the library during the sync; try again", "hoster");
}

Json sync_e2ee_reader(core::AppState& app, ShareState& st, const std::string& id, model::SyncDirection direction) {
    if (direction == model::SyncDirection::LocalToShared) return sync_status("direction", "reader");
    for (int attempt = 0; attempt < kSyncPassAttempts; ++attempt) {
        if (auto answer = e2ee_reader_pass(app, st, id, direction)) return std::move(*answer);
        log_pass_gave_way(id, attempt);
    }
    return sync_status("the project kept changing in the library during the sync; try again", "reader");
}

std::optional<int64_t> project_for_share(core::AppState& app, const std::string& id) {
    return core::with_app_db(*app.db, [&](base::sql::Connection& c) { return core::project_for_share_id(c, id); });
}

}  // namespace norvex::server
