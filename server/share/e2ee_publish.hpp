#pragma once

// An encrypted share's life here: publishing a project, joining with an invite, unpublishing
// (every member revoked first) and leaving, and this device's role in a share it joined.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

base::Json publish_secure(core::AppState& app, ShareState& st, const std::string& pid);
base::Json join_encrypted(ShareState& st, const std::string& ticket_text, const std::string& share_id);
// The encrypted half of unpublish, under the caller's share lock.
base::Json unpublish_encrypted(ShareState& st, const std::string& id);
// Leave's admin check and the node forgetting the share; whether it was forgotten.
bool leave_encrypted(ShareState& st, const TransportHandle& t, const std::string& id);
// This device's role word in a received encrypted share; none when it cannot be told.
// This device's role in a share it joined, and whether the membership answered that it holds
// no access at all (revoked or removed); a query that failed or timed out tells neither.
struct ReceivedAccess {
    std::optional<std::string> role;
    bool revoked = false;
};
ReceivedAccess received_access(ShareState& st, const TransportHandle& t, const std::string& id);
std::optional<std::string> received_role(ShareState& st, const TransportHandle& t, const std::string& id);

}  // namespace norvex::server
