#pragma once

// Presence in encrypted shares: the heartbeat each sync pass writes, what a member reads (only
// while the user lets it be shown), and the presence route's rows.

#include <optional>
#include <string>

#include "automerge/document.hpp"
#include "base/json.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

// The presence heartbeat of the sync pass; never fails. Given the node document's heads as the
// pass found them, it leaves the node alone when the presence list last seen at those heads
// (note_presence_seen) shows this device's entry needs no write. Answers whether it asked the
// node, whose document may then hold a new change.
bool publish_presence(ShareState& st, const TransportHandle& t, const std::string& id,
                      const std::optional<automerge::Heads>& node_heads = std::nullopt);
// Remembers the presence list of a copy of the node's document the pass holds.
void note_presence_seen(ShareState& st, const std::string& id, const automerge::Document& node_doc);
void forget_presence_share(const std::string& id);

base::Json get_presence(ShareState& st, const std::string& id);
base::Json update_presence(ShareState& st, const std::optional<base::Json>& body);

}  // namespace norvex::server
