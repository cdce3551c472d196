#pragma once

// The member routes of an encrypted share: the list, invite, revoke, remove, role change and
// the transfer of THE ADMIN role.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

base::Json list_members(ShareState& st, const std::string& id);
base::Json invite_member(core::AppState& app, ShareState& st, const std::string& id,
                         const std::optional<base::Json>& body);
base::Json revoke_member(ShareState& st, const std::string& id, const std::optional<base::Json>& body);
base::Json remove_member(ShareState& st, const std::string& id, const std::string& mid);
base::Json change_member_role_route(core::AppState& app, ShareState& st, const std::string& id, const std::string& mid,
                                    const std::optional<base::Json>& body);
base::Json transfer_admin(ShareState& st, const std::string& id, const std::optional<base::Json>& body);

}  // namespace norvex::server
