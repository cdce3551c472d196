#pragma once

// Bringing up the share node: the engine node if its side comes up (member signing key,
// membership state, endpoint, device binding, engine state, then the router and the start-up
// refresh), else the plain node, which serves plain shares only. The reason for falling back is
// logged once; only when the plain node cannot start either does the caller get an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "p2p/engine/engine_node.hpp"
#include "p2p/node/sync_node.hpp"

namespace norvex::p2p {

inline constexpr const char* kMemberKeyFileName = "auth.key";
inline constexpr const char* kMembershipDirName = "mintrel";
inline constexpr const char* kEngineDirName = "sorvane";

// What the share transport holds: the plain node's parts (router, endpoint, served documents,
// access check, API slot, pool) and, for an engine node, its state.
struct ShareNode {
    SyncNode node;
    std::shared_ptr<EngineNode> engine;  // none: the plain node
};

using EndpointMaker = std::function<asio::awaitable<std::shared_ptr<net::Endpoint>>(net::SecretKey)>;

struct NodeStartOptions {
    BindOptions bind;
    MembershipOptions membership;
    EngineStateOptions engine_state;
    // How endpoints are made; by default QUIC as `bind` and the relay say. Tests give an
    // in-memory network, or one that fails.
    EndpointMaker make_endpoint;
    // Installed on the engine node before it serves anyone (EngineNode::set_changes_listener).
    std::function<void(const std::string& project_id)> on_peer_changes;
};

// Files under `p2p_dir`: auth.key (the member signing key, by the key-file rule), mintrel/,
// sorvane/ and endpoint_ports.json (the ports the endpoint picked, unless `bind` names a file). `device_key` is the endpoint's identity. Throws the plain node's start-up error.
asio::awaitable<ShareNode> start_sorvane_node(asio::io_context& io, std::filesystem::path p2p_dir,
                                              net::SecretKey device_key, std::optional<StoreKey> store_key,
                                              net::RelayConfig relay, NodeStartOptions options = {});

}  // namespace norvex::p2p
