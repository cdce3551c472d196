#pragma once

// Which relay the share node uses, read from the user's settings at every bind and reconnect,
// and binding the node with it: at start-up (`bind_share_node`) and from the reconnect route.

#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "core/config/p2p_store_key.hpp"
#include "net/core/relay_config.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

struct RelaySettings {
    enum Kind { Default, Refuse, Custom } kind = Default;
    net::RelayConfig relay;  // Custom: the URL and the token
};

// Never fails. An https URL only: the relay client refuses anything else, so a plain-text URL is
// as invalid as a malformed one.
RelaySettings read_relay_settings();

// Opens a transport for the settings on the state's node loop and waits for it (the transport's
// own start-up steps bound it). Throws ShareError.
TransportHandle open_transport_for(ShareState& state, const RelaySettings& settings,
                                   const std::optional<core::P2pStoreKey>& key);

// Fills the slot when the node binds; false (with one warning) when it does not. Throws the I/O
// error when the share folder cannot be made.
bool bind_share_node(ShareState& state, const std::optional<core::P2pStoreKey>& key);

// POST relay/reconnect.
base::Json relay_reconnect(ShareState& state, const std::function<void()>& start_background_sync);

}  // namespace norvex::server
