#pragma once

// The harness node's commands for end-to-end-encrypted projects over the engine node: hosting,
// invitations by member code, accepting, syncing, blobs and member changes, and scripted
// sessions and blob fetches no honest node makes. Only a node started with --engine has them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/json.hpp"
#include "net/core/endpoint.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/transport/transport.hpp"

namespace norvex::harness {

struct SessionContext {
    // Accepting and syncing go through the share transport, as the share routes do, so the
    // received document file is the one the application keeps.
    std::shared_ptr<p2p::transport::ShareTransport> transport;
    std::shared_ptr<p2p::EngineNode> engine;
    std::shared_ptr<net::Endpoint> endpoint;
    // The member key the engine node's membership state was opened with (the rogue sessions
    // sign with it).
    const base::crypto::Ed25519SigningKey* member = nullptr;
};

// The answer of one of these commands; none when `cmd` is not one of them.
asio::awaitable<std::optional<base::Json>> session_command(const SessionContext& ctx, const std::string& cmd,
                                                          const std::vector<std::string>& words);

}  // namespace norvex::harness
