#pragma once

// The per-project document sync of plain shares, on "norvex/sync/0". The joining side dials
// the host, sends the share id with its access secret, and both sides run rounds of the
// document library's sync messages until neither has anything to say. The host only ever
// gives: what a joiner sends is taken into the session's own copy so the protocol can finish,
// and dropped with it.

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"
#include "p2p/node/sync_node.hpp"
#include "share/model/model.hpp"

namespace norvex::p2p {

// The documents a session works on, owned jointly by the session and the blocking jobs it
// starts, so a job outlives a session that was abandoned mid-round.
struct SyncSession {
    std::string project_id;
    automerge::Document copy;
    automerge::sync::State state;
    std::uint32_t rounds = 0;
    std::uint64_t bytes_sent = 0;  // frames, length prefixes included
    std::uint64_t bytes_received = 0;
};

// What one session cost (the benchmark reports it).
struct SyncStats {
    std::uint32_t rounds = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};

struct SyncLoop {
    bool speaks_first = false;
    // Whether what the peer sends reaches the registered document (the joining side only).
    bool merge_into_registry = false;
    SyncOptions options;
};

// The rounds of one session. Throws P2pError: "decoding sync message", "applying sync
// message", "merging synced changes", "project <id> vanished mid-sync", "sync did not
// converge within 10000 rounds", and the frame errors.
asio::awaitable<void> run_sync_loop(net::SendStream& send, net::RecvStream& recv,
                                    std::shared_ptr<share::model::ServedDocs> projects,
                                    const std::shared_ptr<SyncSession>& session, const SyncLoop& loop,
                                    base::rt::WorkerPool& pool);

// The host's side of one connection. A refusal (no check, the check says no, the share is not
// served) closes the connection with code 1 "refused" and is a success.
asio::awaitable<void> serve_sync_session(std::shared_ptr<share::model::ServedDocs> projects,
                                         std::shared_ptr<AccessCheck> check, std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<base::rt::WorkerPool> pool, SyncOptions options);

class SyncProtocol final : public net::ProtocolHandler {
public:
    SyncProtocol(std::shared_ptr<share::model::ServedDocs> projects, std::shared_ptr<AccessCheck> check,
                 std::shared_ptr<base::rt::WorkerPool> pool, SyncOptions options)
        : projects_(std::move(projects)), check_(std::move(check)), pool_(std::move(pool)), options_(options) {}
    std::string debug_name() const override { return "SyncProtocol"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override;
    bool gates_admission() const override { return true; }

private:
    std::shared_ptr<share::model::ServedDocs> projects_;
    std::shared_ptr<AccessCheck> check_;
    std::shared_ptr<base::rt::WorkerPool> pool_;
    SyncOptions options_;
};

// Joins or follows a plain share: syncs the ticket's share from its host into the node's
// registry and saves the result as `dir`/received/<id>.automerge. Throws ShareError: NotFound
// "share not found or revoked" for an id that cannot name a file or a host that refused;
// Transport for every other failure of the session, and when the document names another share
// (then nothing is saved); Crdt when its model is unreadable; Io when the copy cannot be saved.
asio::awaitable<share::model::SharedProject> sync_share_from_host(SyncNode& node, const ShareTicket& ticket,
                                                                  std::filesystem::path dir,
                                                                  SyncStats* stats = nullptr);

// Makes the node serve a share's document file from `dir` and gives its ticket, which names
// the node (only its relay when it has one) and carries the share's access secret. Throws
// ShareError: NotFound (id refused or no file), Io, Crdt, Transport.
asio::awaitable<ShareTicket> publish_share(SyncNode& node, std::filesystem::path dir, std::string share_id);

// Stops serving a share (an unpublish); false when it was not served.
bool withdraw_share(SyncNode& node, const std::string& share_id);

}  // namespace norvex::p2p
