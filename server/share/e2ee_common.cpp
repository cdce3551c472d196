#include "server/share/e2ee_common.hpp"

#include <set>

#include <fmt/format.h>

#include "base/crash_point.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/projects.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_rekey.hpp"
#include "server/share/share_files.hpp"
#include "server/wire/share_errors.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/utils.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
}  // namespace

const char* const kManageOnly = "only admins and co-admins can manage members";
const char* const kSeniority =
    "mintrel causal seniority: only the device that invited this member (or the project host) can revoke or demote "
    "them";

RouteError e2ee_not_found(const std::string& id) {
    return RouteError(404, fmt::format("e2ee share {} not found", id));
}

// Whether the share was joined here (true) or is hosted here (false).
bool locate_e2ee_share(const ShareState& st, const std::string& id) {
    if (!core::validate_file_name(id)) throw e2ee_not_found(id);
    if (regular_file_exists(e2ee_hosted_doc(st.share_dir, id))) return false;
    if (regular_file_exists(e2ee_received_doc(st.share_dir, id))) return true;
    throw e2ee_not_found(id);
}

std::string self_hex(const TransportHandle& t) {
    try {
        return model::hex_id32(p2p::transport::e2ee_local_id(*t));
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
}

std::string now_text() {
    return base::format_rfc3339(base::utc_now());
}

std::optional<Access> query_access(ShareState& st, const TransportHandle& t, const std::string& id,
                                   const p2p::MemberId& member, const std::string& label, CheckDeadline deadline) {
    return with_share_deadline<std::optional<Access>>(st, deadline.value_or(share_op_deadline(st)), label,
                                                      [t, id, member]() -> asio::awaitable<std::optional<Access>> {
                                                          co_return co_await p2p::transport::member_access(*t, id,
                                                                                                           member);
                                                      });
}

p2p::MemberId require_member_id(const std::string& text, const char* message) {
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
        with_share_timeout<p2p::transport::E2eeSyncStats>(
            st, label, [t, id]() -> asio::awaitable<p2p::transport::E2eeSyncStats> {
                co_return co_await p2p::transport::sync_e2ee_share(*t, id);
            });
    });
}

// `crash_point` names the test-build crash point between the document's creation and its flush.
void republish(ShareState& st, const TransportHandle& t, model::SharedProject project, std::string_view crash_point) {
    with_share_timeout<void>(st, "secure publish",
                             [t, project = std::move(project), crash_point]() mutable -> asio::awaitable<void> {
                                 const std::string id = project.share_id;
                                 co_await p2p::transport::create_e2ee_doc(*t, std::move(project));
                                 if (!crash_point.empty()) base::crash_point(crash_point);
                                 co_await p2p::transport::flush_e2ee_share(*t, id);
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

std::vector<std::string> e2ee_share_ids(const fs::path& share_dir) {
    auto out = share_doc_ids(share_dir / model::kE2eeDirName);
    auto received = share_doc_ids(model::e2ee_received_dir(share_dir));
    out.insert(out.end(), received.begin(), received.end());
    return out;
}

Json sync_status(const char* reason, const char* role) {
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

// The papers of `shared` that the library holds in its trash are kept in `snapshot`: a paper
// this device put in the trash (or never took in because it was there) is no removal from the
// share, and must never reach the other members as one.
void keep_trashed_papers(base::sql::Connection& c, model::SharedProject& snapshot, const model::SharedProject& shared) {
    std::set<std::string> present;
    for (const auto& p : snapshot.papers) present.insert(p.source_id);
    for (const auto& p : shared.papers) {
        if (present.count(p.source_id) != 0) continue;
        const auto root = core::get_paper_root(c, p.source_id);
        if (root && root->status == "deleted") snapshot.papers.push_back(p);
    }
}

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

std::optional<int64_t> project_for_share(core::AppState& app, const std::string& id) {
    return core::with_app_db(*app.db, [&](base::sql::Connection& c) { return core::project_for_share_id(c, id); });
}

}  // namespace norvex::server
