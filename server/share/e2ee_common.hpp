#pragma once

// What the end-to-end-encrypted share routes and sync passes have in common: finding a share
// here, the node's answers under a route's deadline, republishing a project, the route bodies'
// text fields and the sync's status answer.
//
// Roles are never stored: each check derives them from the member's level in the membership
// document, the admin marker and the roster of the share's document (e2ee_roles.hpp).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "core/error/route_error.hpp"
#include "core/service/app_state.hpp"
#include "mintrel/access.hpp"
#include "server/share/share_state.hpp"
#include "share/model/member_entries.hpp"
#include "share/model/model.hpp"
#include "share/model/roster.hpp"

namespace norvex::server {

extern const char* const kManageOnly;
extern const char* const kSeniority;

// The checks ask the node several times. A route passes its one deadline (share_op_deadline,
// taken when its checks begin) to all of them, so they give up together; without one each call
// takes a fresh deadline of its own.
using CheckDeadline = std::optional<base::rt::SteadyTime>;

RouteError e2ee_not_found(const std::string& id);
// Whether the share was joined here (true) or is hosted here (false); 404 when neither.
bool locate_e2ee_share(const ShareState& st, const std::string& id);
// This device's member id, 64 hex digits.
std::string self_hex(const TransportHandle& t);
std::string now_text();
std::optional<mintrel::Access> query_access(ShareState& st, const TransportHandle& t, const std::string& id,
                                            const p2p::MemberId& member, const std::string& label = "member query",
                                            CheckDeadline deadline = std::nullopt);
p2p::MemberId require_member_id(const std::string& text, const char* message = "malformed member id");
// Runs `step`, logging instead of answering what it throws.
void log_route_error(const std::string& what, const std::function<void()>& step);
// After a member change on a joined share the host must hear of it; a failure waits for the
// next pass.
void push_member_change(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& label,
                        bool received);
// The project made the share's document again and its commits flushed. `crash_point` names the
// test-build crash point between the two.
void republish(ShareState& st, const TransportHandle& t, share::model::SharedProject project,
               std::string_view crash_point = {});
// After the readers changed (invite, role change): every PDF sealed again for the new set, then
// the document republished.
void rekey_after_member_change(core::AppState& app, ShareState& st, const TransportHandle& t, const std::string& id,
                               const char* what);

// Every encrypted share here, hosted and received.
std::vector<std::string> e2ee_share_ids(const std::filesystem::path& share_dir);
// A sync pass that did not sync: `{"synced": false, "reason": …}`.
base::Json sync_status(const char* reason, const char* role = nullptr);
// The blob references a project's papers carry, by source id and version.
std::map<std::pair<std::string, int64_t>, std::string> blob_refs(const share::model::SharedProject& p);
void write_members_sidecar_or_log(const std::filesystem::path& share_dir, const std::string& id,
                                  const std::vector<share::model::MemberSidecarEntry>& entries);
void keep_trashed_papers(base::sql::Connection& c, share::model::SharedProject& snapshot,
                         const share::model::SharedProject& shared);

// A required text field of a route's body; anything else is the field's 422.
std::string body_text(const std::optional<base::Json>& body, const char* field);
// The field's text, or none when the body has no such text field.
std::optional<std::string> optional_body_text(const std::optional<base::Json>& body, const char* field);

// The local project a share belongs to, when the library holds one.
std::optional<int64_t> project_for_share(core::AppState& app, const std::string& id);

}  // namespace norvex::server
