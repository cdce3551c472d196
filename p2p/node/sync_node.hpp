#pragma once

// The node of plainly shared projects: one endpoint keyed by the device key, with a router
// that serves the per-project document sync ("norvex/sync/0") and the API lane
// ("norvex-api/1", whose slot this system leaves empty), and the shared objects those
// handlers read: the documents served, the plain-share access check and the API slot.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/rt.hpp"
#include "net/core/relay_config.hpp"
#include "net/core/router.hpp"
#include "p2p/node/frames.hpp"
#include "p2p/node/tickets.hpp"
#include "share/model/utils.hpp"

namespace norvex::p2p {

inline constexpr std::string_view kSyncAlpn = "norvex/sync/0";
inline constexpr std::string_view kApiAlpn = "norvex-api/1";

// The limits of the document sync. Tests shorten them; the defaults are the protocol's.
struct SyncOptions {
    std::chrono::milliseconds frame_timeout = kFrameTimeout;
    std::uint32_t max_rounds = 10'000;
};

// Decides whether a peer may sync a plain share: the peer's node id, the share id and the
// access secret the peer presented. Called under the check's lock; must not block.
using AccessCheckFn =
    std::function<bool(const net::NodeId& peer, std::string_view share_id, std::span<const std::uint8_t> secret)>;

class AccessCheck {
public:
    // Replaces any earlier check.
    void install(AccessCheckFn fn);
    bool installed() const;
    // The installed check's answer; without one, nobody is let in.
    bool allows(const net::NodeId& peer, std::string_view share_id, std::span<const std::uint8_t> secret) const;
    // "AccessCheck { set: true }" or "AccessCheck { set: false }".
    std::string debug() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const AccessCheckFn> fn_;
};

// The key from which a host derives the access secrets of its plain shares. Derived from the
// device key, so a host's tickets stay valid across restarts and name nothing else.
using ShareAccessKey = base::crypto::SecretBytes<32>;
ShareAccessKey derive_share_access_key(const net::SecretKey& device_key);
AccessSecret share_access_secret(const ShareAccessKey& key, std::string_view share_id);

// The plain-share check of a host: the share id names a file, its document file exists in
// `dir` as a regular file, and the secret is the one derived for the id (compared in constant
// time). The peer's node id plays no part: the ticket is the grant.
AccessCheckFn plain_share_access_check(std::filesystem::path dir, std::shared_ptr<const ShareAccessKey> key);

// The handler slot of the API lane. Empty here: every incoming lane connection is closed with
// application code 1 and an empty reason. A lane server (a test harness) may fill it.
class ApiSlot final : public net::ProtocolHandler {
public:
    std::string debug_name() const override { return "ApiSlot"; }
    void install(std::shared_ptr<net::ProtocolHandler> handler);
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override;
    // "ApiSlot { handler: None }" or "ApiSlot { handler: Some(<name>) }".
    std::string debug() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<net::ProtocolHandler> handler_;
};

// The running node, held by the share transport for its whole life.
struct SyncNode {
    net::Router router;
    std::shared_ptr<share::model::ServedDocs> projects;
    std::shared_ptr<AccessCheck> access_check;
    std::shared_ptr<ApiSlot> api_slot;
    // The node's own workers for blocking work; callers' threads only wait for the node.
    std::shared_ptr<base::rt::WorkerPool> pool;
    std::shared_ptr<const ShareAccessKey> access_key;
    SyncOptions options;

    const std::shared_ptr<net::Endpoint>& endpoint() const { return router.endpoint(); }
};

// Where and how the endpoint binds. The protocol's choices (identity, relay) are
// bind_sync_node's arguments; these are the machine's.
struct BindOptions {
    std::vector<net::DirectAddr> bind = {net::DirectAddr(asio::ip::address_v4::any(), 0),
                                         net::DirectAddr(asio::ip::address_v6::any(), 0)};
    bool direct_paths = true;
    // Where the node keeps the ports it bound for the addresses above whose port is 0, and asks
    // for them again at the next bind: the direct addresses in the tickets and invites it handed
    // out stay good across restarts. A port another program holds by then is given up for a new
    // one. Empty: nothing is kept.
    std::filesystem::path port_file;
    SyncOptions sync;
    std::size_t pool_threads = 2;
};

inline constexpr const char* kBoundPortsFileName = "endpoint_ports.json";

// The ports a port file keeps, each with its bind address; none for a file that is missing or
// does not read (a damaged one is named on standard error and replaced at the next bind).
std::vector<net::DirectAddr> read_bound_ports(const std::filesystem::path& file);
// Writes the file whole (crash-safe, 0600); a failure is logged, never thrown.
void remember_bound_ports(const std::filesystem::path& file, const std::vector<net::DirectAddr>& bound);

// Binds the QUIC endpoint with the device key: with a relay URL in `relay` the endpoint
// registers with that relay alone (its token goes with it and nowhere else); without one it is
// reachable on its direct addresses only. Then starts the router with "norvex/sync/0" and
// "norvex-api/1". A bind failure is ShareError::Transport "share transport: binding endpoint
// failed: …". The endpoint runs on `io`, which one thread runs.
asio::awaitable<SyncNode> bind_sync_node(asio::io_context& io, net::RelayConfig relay, net::SecretKey device_key,
                                         BindOptions options = {});

// The QUIC endpoint alone, bound as bind_sync_node binds it (the same failure).
asio::awaitable<std::shared_ptr<net::Endpoint>> bind_node_endpoint(asio::io_context& io, net::RelayConfig relay,
                                                                  net::SecretKey device_key, const BindOptions& options);

// The same on an endpoint bound elsewhere (the in-memory network of tests; the engine node's
// start-up, which registers more protocols through `extra`).
SyncNode start_sync_node(std::shared_ptr<net::Endpoint> endpoint, const net::SecretKey& device_key,
                         SyncOptions options = {}, std::size_t pool_threads = 2,
                         const std::function<net::RouterBuilder(net::RouterBuilder)>& extra = {});
// With a pool made before the node (the engine node's, which loads its state on it first).
SyncNode start_sync_node(std::shared_ptr<net::Endpoint> endpoint, const net::SecretKey& device_key,
                         SyncOptions options, std::shared_ptr<base::rt::WorkerPool> pool,
                         const std::function<net::RouterBuilder(net::RouterBuilder)>& extra = {});

// Adds the document sync to a router builder, served from `projects` under `check`.
net::RouterBuilder register_sync_protocol(net::RouterBuilder builder, std::shared_ptr<share::model::ServedDocs> projects,
                                          std::shared_ptr<AccessCheck> check, std::shared_ptr<base::rt::WorkerPool> pool,
                                          SyncOptions options);
net::RouterBuilder register_api_protocol(net::RouterBuilder builder, std::shared_ptr<ApiSlot> slot);

}  // namespace norvex::p2p
