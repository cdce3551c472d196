#pragma once

// The share layer's handle on the peer-to-peer side: the node (engine node or plain node) with
// its endpoint and router, the documents it serves to plain-share joiners, and the
// end-to-end-encryption state when the engine side came up. The share routes and the share
// sync reach the network only through it.
//
// Two folders: the share folder holds the documents (published ones at its top, received and
// end-to-end-encrypted ones below); the peer-to-peer folder (0700) holds the device key, the
// member signing key and the node's state, so no secret ever sits among the documents.
//
// Every operation is awaited on the node's executor and fails with ShareError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "mintrel/access.hpp"
#include "p2p/engine/start.hpp"
#include "p2p/node/doc_sync.hpp"
#include "share/model/model.hpp"

namespace norvex::p2p::transport {

inline constexpr const char* kDeviceKeyFileName = "device.key";
inline constexpr std::chrono::milliseconds kShutdownDeadline{5000};

struct TransportOptions {
    p2p::NodeStartOptions node;
};

struct ShareTransport {
    std::filesystem::path share_dir;
    std::filesystem::path p2p_dir;
    p2p::ShareNode node;

    const std::shared_ptr<net::Endpoint>& endpoint() const { return node.node.endpoint(); }
};

// What end-to-end-encrypted sharing works with.
struct E2eeHandles {
    std::shared_ptr<p2p::MembershipAuth> auth;
    std::shared_ptr<p2p::EngineNode> engine;
    std::shared_ptr<net::Endpoint> endpoint;
};

// Opens the node: the device key from <p2p_dir>/device.key by the key-file rule (sealed under
// `store_key` when there is one), the node start with `relay`, the plain-share check over the
// share folder's documents and their tickets' secrets, and every document already published
// served again. A document that cannot be served is skipped with one log line. Throws
// ShareError: Io for the folders, the device key and a share folder that cannot be listed; the
// node start's error.
asio::awaitable<std::shared_ptr<ShareTransport>> open_share_transport(
    asio::io_context& io, std::filesystem::path share_dir, std::filesystem::path p2p_dir, net::RelayConfig relay,
    std::optional<p2p::StoreKey> store_key, TransportOptions options = {});

// Stops the router (and with it every protocol), then lets the kv.bin writer write the last
// snapshot and end, and closes the blob store, all within `deadline`. Past it the writer is
// abandoned with a log line and the call fails; the transport is stopped either way. Throws
// ShareError::Transport ("share transport: router shutdown: …", "share transport: kv.bin writer
// did not finish within the shutdown deadline").
asio::awaitable<void> shutdown_share_transport(ShareTransport& transport,
                                               std::chrono::milliseconds deadline = kShutdownDeadline);

// The end-to-end-encryption state, or ShareError::Transport "e2ee sharing unavailable: mintrel
// auth state failed to load" when the node runs without it.
E2eeHandles require_e2ee_auth(const ShareTransport& transport);
// This device's member id; the same error.
p2p::MemberId e2ee_local_id(const ShareTransport& transport);

// The member's access in the project, none when it is not a member. NotFound for a share id
// that cannot name a file; Transport for the lookups' failures.
asio::awaitable<std::optional<mintrel::Access>> member_access(ShareTransport& transport, std::string share_id,
                                                              std::span<const std::uint8_t> member_id);

// This device's member code (its contact card as hex text).
asio::awaitable<std::string> device_member_code(ShareTransport& transport);

// Drops a received end-to-end-encrypted share from the engine node and clears its parked
// invite; whether a registered project was removed. Refuses a share this node hosts.
asio::awaitable<bool> forget_e2ee_share(ShareTransport& transport, std::string share_id);

// An end-to-end-encrypted project created here, or one created before brought up to date (see
// p2p/engine/create.hpp).
asio::awaitable<void> create_e2ee_doc(ShareTransport& transport, share::model::SharedProject project);
// Its local edits into the engine, answered once they are on disk (p2p::add_commits_to_doc);
// with `later`, answered once the engine holds them, and what to wait for is added to `later`
// for wait_flushed, so that flushes of many shares share the kv.bin writes.
struct LaterFlushes {
    std::vector<p2p::KvTicket> tickets;
};
asio::awaitable<void> flush_e2ee_share(ShareTransport& transport, std::string share_id, bool re_add_all = false,
                                       LaterFlushes* later = nullptr);
// Answers once every flush in `later` is on disk; the kv.bin writer's errors otherwise.
asio::awaitable<void> wait_flushed(LaterFlushes later);

// Plain shares: publishing (its ticket), withdrawing, and joining or following one.
asio::awaitable<p2p::ShareTicket> publish_share(ShareTransport& transport, std::string share_id);
bool withdraw_share(ShareTransport& transport, const std::string& share_id);
asio::awaitable<share::model::SharedProject> sync_share_from_host(ShareTransport& transport,
                                                                  const p2p::ShareTicket& ticket,
                                                                  p2p::SyncStats* stats = nullptr);

}  // namespace norvex::p2p::transport
