#pragma once

// The end-to-end-encrypted side of the share routes: who manages a share and who THE ADMIN is,
// the member routes, presence, re-keying and the PDF blobs, the encrypted publish, join,
// unpublish and leave checks, and the encrypted roles of the single-share sync.
//
// Roles are never stored: each check derives them from the member's level in the membership
// document, the admin marker and the roster of the share's document.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "mintrel/access.hpp"
#include "server/share/share_state.hpp"
#include "share/model/model.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server {

// A required text field of a route's body; anything else is the field's 422.
// The local project a share belongs to, when the library holds one.
std::optional<int64_t> project_for_share(core::AppState& app, const std::string& id);

std::string body_text(const std::optional<base::Json>& body, const char* field);
// The field's text, or none when the body has no such text field.
std::optional<std::string> optional_body_text(const std::optional<base::Json>& body, const char* field);

struct AdminLookup {
    std::string self_member_id;
    std::optional<std::string> admin;
    bool manages = false;
    bool is_admin = false;
};

struct RevokeCheck {
    std::string member_id;
    std::vector<share::model::MemberMeta> roster;
    std::optional<mintrel::Access> access;
};

std::optional<std::string> share_role_word(const AdminLookup& lookup, mintrel::Access level, const std::string& member_id);

// The checks below ask the node several times. A route passes its one deadline
// (share_op_deadline, taken when its checks begin) to all of them, so they give up together;
// without one each call takes a fresh deadline of its own.
using CheckDeadline = std::optional<base::rt::SteadyTime>;

// Whether the member (64 hex digits) holds Admin in the share; false for a malformed id.
bool is_member_admin(ShareState& st, const TransportHandle& t, const std::string& share_id, const std::string& member_id,
                     CheckDeadline deadline = std::nullopt);
AdminLookup lookup_admin_role(ShareState& st, const TransportHandle& t, const std::string& share_id,
                              const std::vector<share::model::MemberMeta>& roster, bool received,
                              CheckDeadline deadline = std::nullopt);
bool causal_seniority_ok(const std::vector<share::model::MemberMeta>& roster, bool received, const std::string& actor,
                         const std::string& target);
RevokeCheck revoke_member_checked(ShareState& st, const TransportHandle& t, const std::string& share_id,
                                  const std::string& member_id, bool received, CheckDeadline deadline = std::nullopt);

// The roster read under its deadline and copied to the roster sidecar; empty on any failure.
std::vector<share::model::MemberMeta> refresh_roster(ShareState& st, const TransportHandle& t, const std::string& id,
                                                     CheckDeadline deadline = std::nullopt);

// The PDF blob step: every paper of `project` gets its blob reference.
void rekey_share_blobs(ShareState& st, core::AppState& app, const TransportHandle& t, share::model::SharedProject& project,
                       bool force);

// The presence heartbeat of the sync pass; never fails.
void publish_presence(ShareState& st, const TransportHandle& t, const std::string& id);
void forget_presence_share(const std::string& id);

// Routes.
base::Json publish_secure(core::AppState& app, ShareState& st, const std::string& pid);
base::Json join_encrypted(ShareState& st, const std::string& ticket_text, const std::string& share_id);
base::Json list_members(ShareState& st, const std::string& id);
base::Json invite_member(core::AppState& app, ShareState& st, const std::string& id, const std::optional<base::Json>& body);
base::Json revoke_member(ShareState& st, const std::string& id, const std::optional<base::Json>& body);
base::Json remove_member(ShareState& st, const std::string& id, const std::string& mid);
base::Json change_member_role_route(core::AppState& app, ShareState& st, const std::string& id, const std::string& mid,
                                    const std::optional<base::Json>& body);
base::Json transfer_admin(ShareState& st, const std::string& id, const std::optional<base::Json>& body);
base::Json get_presence(ShareState& st, const std::string& id);
base::Json update_presence(ShareState& st, const std::optional<base::Json>& body);
base::Json rekey_route(core::AppState& app, ShareState& st, const std::string& id);
base::Json fetch_shared_pdf(core::AppState& app, ShareState& st, const std::string& id, const std::optional<base::Json>& body);
// The encrypted half of unpublish, under the caller's share lock.
base::Json unpublish_encrypted(ShareState& st, const std::string& id);
// Leave's admin check and the node forgetting the share; whether it was forgotten.
bool leave_encrypted(ShareState& st, const TransportHandle& t, const std::string& id);
// This device's role word in a received encrypted share; none when it cannot be told.
std::optional<std::string> received_role(ShareState& st, const TransportHandle& t, const std::string& id);

// The encrypted roles of the single-share sync.
base::Json sync_e2ee_hoster(core::AppState& app, ShareState& st, const std::string& id,
                            share::model::SyncDirection direction);
base::Json sync_e2ee_reader(core::AppState& app, ShareState& st, const std::string& id,
                            share::model::SyncDirection direction);

}  // namespace norvex::server
