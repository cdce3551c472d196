#pragma once

// Which relay the share node uses, read from the user's settings at every bind and reconnect,
// and binding the node with it: at start-up (`bind_share_node`) and from the reconnect route.
// Beside the URL and the token the user may keep the relay's own CA certificate in the data
// folder (a self-hosted relay's private CA); it is trusted for the relay only, beside the
// system's certificates. The routes here also say how the node stands: bound or why not, and
// what the relay made of it (accepted, refused and why, or not reached and why).

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/config/p2p_store_key.hpp"
#include "net/core/endpoint.hpp"
#include "net/core/relay_config.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

// In the data folder; a certificate is no secret, but the file is read as outside input.
inline constexpr const char* kRelayCaFileName = "relay_ca.pem";

struct RelaySettings {
    enum Kind { Default, Refuse, Custom } kind = Default;
    net::RelayConfig relay;  // Custom: the URL and the token
    // The kept CA file's certificates (PEM), and why a kept file is not used.
    std::vector<std::string> trust_pem;
    std::string ca_problem;
};

// Never fails. An https URL only: the relay client refuses anything else, so a plain-text URL is
// as invalid as a malformed one. A kept CA file that does not check out is left unused with one
// warning (the relay then cannot be trusted, which its state shows).
RelaySettings read_relay_settings();

// Opens a transport for the settings on the state's node loop and waits for it (the transport's
// own start-up steps bound it). Throws ShareError.
TransportHandle open_transport_for(ShareState& state, const RelaySettings& settings,
                                   const std::optional<core::P2pStoreKey>& key);

// Fills the slot when the node binds; false (with one warning, and the reason kept for the
// status route) when it does not. The key is asked for only once the relay settings allow a
// node at all. Throws the I/O error when the share folder cannot be made.
bool bind_share_node(ShareState& state, const std::function<core::P2pKeyOutcome()>& obtain_key);
bool bind_share_node(ShareState& state, const std::optional<core::P2pStoreKey>& key);

// POST relay/reconnect: {"ok": true}, with "relay" (its state once it gave a first answer, or
// after a bounded wait) when a relay is set.
base::Json relay_reconnect(ShareState& state, const std::function<void()>& start_background_sync);

// GET status: {"sharing": "on"|"off", "off": null or {code, message, action}, "relay": {...},
// "relay_ca": null or {...}}.
base::Json share_status(ShareState& state);

// POST relay/ca {"path": "/abs/file.pem"}: checks the file and keeps a copy as relay_ca.pem.
// 400 for a path or file that does not do. DELETE relay/ca: forgets it.
base::Json set_relay_ca(const std::optional<base::Json>& body);
base::Json remove_relay_ca();

// The relay's state as the page reads it.
base::Json relay_status_json(const net::RelayStatus& status);

}  // namespace norvex::server
