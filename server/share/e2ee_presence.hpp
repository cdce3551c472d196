#pragma once

// Presence in encrypted shares: the heartbeat each sync pass writes, what a member reads (only
// while the user lets it be shown), and the presence route's rows.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

// The presence heartbeat of the sync pass; never fails.
void publish_presence(ShareState& st, const TransportHandle& t, const std::string& id);
void forget_presence_share(const std::string& id);

base::Json get_presence(ShareState& st, const std::string& id);
base::Json update_presence(ShareState& st, const std::optional<base::Json>& body);

}  // namespace norvex::server
