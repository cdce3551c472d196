#pragma once

// The share side of `norvex-dev serve` and `norvex-dev api`: the same start-up as the
// application's (key-store key, node bound with the relay settings, the routes' state and pool,
// the sync loop once bound), with the test hooks a developer needs: fixed QUIC addresses for the
// node and a CA trusted for a test relay.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/router/request.hpp"
#include "server/share/share_runtime.hpp"

namespace norvex::tools {

struct DevShareOptions {
    // host:port pairs the node's QUIC endpoint binds instead of any address.
    std::vector<std::string> p2p_bind;
    // A PEM file trusted for the relay beside the system's certificates.
    std::optional<std::filesystem::path> relay_ca;
    // Off (--p2p-no-direct): no UDP socket of its own, every connection through the relay.
    bool direct_paths = true;
    bool run_loop = true;
};

// Reads --p2p-bind ADDR:PORT (repeatable), --relay-ca FILE and --p2p-no-direct out of `args`
// (consuming them); the error text for a malformed value.
std::optional<std::string> take_dev_share_args(std::vector<std::string>& args, DevShareOptions& out);

// Throws std::runtime_error for an address or CA file that does not read.
std::unique_ptr<server::ShareRuntime> start_dev_share_runtime(const std::filesystem::path& data_dir,
                                                              const core::AppState& app, const DevShareOptions& options,
                                                              base::rt::Notifier* wake);

// Whether a request belongs to the share routes ("/api/share/…" once decoded).
bool is_share_request(const server::ApiRequest& req);

}  // namespace norvex::tools
