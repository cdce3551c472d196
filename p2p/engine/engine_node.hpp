#pragma once

// The engine node: the sync engine hosted beside the peer-to-peer endpoint, with its persistent
// state. One asynchronous lock, the engine lock, guards the engine, its key/value store, the
// blob-document map and the project registry together (EngineCore, reached only with the lock
// held); the peers' member ids and the parked invites have short plain locks of their own.
//
// Lock order: the engine lock comes before every lock of the membership state; nobody waits for
// the engine lock while holding one of those. The engine lock is never held across a frame, a
// dial or the wait for kv.bin: work under it runs as jobs on the node's drive thread, which keep
// it held until they end even when their caller has gone.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "automerge/document.hpp"
#include "base/rt.hpp"
#include "net/core/async_mutex.hpp"
#include "net/core/node_addr.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/kv_writer.hpp"
#include "p2p/engine/state_files.hpp"
#include "p2p/node/binding.hpp"

namespace norvex::net::blobs {
class BlobStore;
}

namespace norvex::p2p {

struct EngineCore;

// How a registered project's host is reached.
struct ProjectHost {
    RegistryHost::Kind kind = RegistryHost::Kind::None;
    std::optional<net::NodeAddr> addr;  // Ticket only
};

// Which peers the live engine may serve, and what: nobody until a session admits a peer for a
// document. Blobs follow the document that references them.
class PeerGrants {
public:
    enum class Level : std::uint8_t { Read, Write };
    void admit(const std::string& peer_id, const sorvane::DocumentId& doc, Level level);
    void withdraw(const std::string& peer_id);
    // The peer's grant for one document alone.
    void withdraw(const std::string& peer_id, const sorvane::DocumentId& doc);
    std::optional<Level> level(const std::string& peer_id, const sorvane::DocumentId& doc) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<sorvane::DocumentId, Level>> grants_;
};

class EngineNode : public std::enable_shared_from_this<EngineNode> {
public:
    struct Fixed {
        net::NodeId node_id;
        DeviceBinding binding;
        std::shared_ptr<MembershipAuth> membership;
        std::shared_ptr<base::rt::WorkerPool> pool;
        asio::any_io_executor executor;
        std::optional<std::filesystem::path> registry_path;
        std::optional<std::filesystem::path> pending_path;
    };
    EngineNode(Fixed fixed, std::unique_ptr<EngineCore> core);
    ~EngineNode();
    EngineNode(const EngineNode&) = delete;
    EngineNode& operator=(const EngineNode&) = delete;

    // The node id as 64 lower-case hex digits: how the engine names this node.
    const std::string peer_id;
    const net::NodeId node_id;
    const DeviceBinding binding;
    const std::shared_ptr<MembershipAuth> membership;
    const std::shared_ptr<base::rt::WorkerPool> pool;
    // The one thread every run under the engine lock (run_on_core) goes to. Those runs make what
    // the store and the documents keep, and free what they used meanwhile, so on one thread they
    // fill one of the allocator's arenas and take up again what an earlier run freed; spread
    // over the pool they filled one arena per worker with the same history. The engine lock lets
    // only one run at a time anyway, and the pool stays free for the decoding and the writes
    // that go on beside them.
    const std::shared_ptr<base::rt::WorkerPool> drives;
    const asio::any_io_executor executor;
    const std::optional<std::filesystem::path> registry_path;
    const std::optional<std::filesystem::path> pending_path;

    net::AsyncMutex lock;  // the engine lock
    // Keep registry.bin and pending.bin snapshots reaching the disk in the order they were taken.
    net::AsyncMutex registry_write_lock;
    net::AsyncMutex pending_write_lock;
    PeerGrants grants;
    std::shared_ptr<net::blobs::BlobStore> blob_store;

    // Only with the engine lock held (the guard is the caller's proof).
    EngineCore& core(const net::AsyncMutex::Guard& held);

    // A peer's member id, by the peer's node id.
    std::optional<MemberId> peer_member(const net::NodeId& node) const;
    void record_peer_member(const net::NodeId& node, const MemberId& member);
    std::vector<std::pair<Id32, Id32>> peer_members() const;
    // Loading only.
    void put_peer_member(const Id32& node, const Id32& member);

    // Why registry.bin could not be read at start, and where its bytes were kept, or none. The
    // node then started without the projects it named: they reach no member until published
    // again, and the share passes and the Shared page must say so.
    std::optional<std::string> registry_damage() const;
    // Loading only.
    void set_registry_damage(std::string why);

    // Told of each project into which a peer's session stored changes (a member's edits reaching
    // this host), once the session has taken them into the project's document; called on the
    // node's executor, so it must not block. Replaces any earlier listener.
    void set_changes_listener(std::function<void(const std::string& project_id)> listener);
    void peer_changes_stored(const std::string& project_id) const;

    std::optional<std::string> parked_invite(const std::string& project_id) const;
    void park_invite(const std::string& project_id, std::string ticket);
    bool unpark_invite(const std::string& project_id);
    PendingFile parked_invites() const;

private:
    std::unique_ptr<EngineCore> core_;
    mutable std::mutex peers_mutex_;
    std::map<Id32, Id32> peer_members_;
    mutable std::mutex parked_mutex_;
    std::map<std::string, std::string> parked_;
    std::optional<std::string> registry_damage_;  // under peers_mutex_
    mutable std::mutex listener_mutex_;
    std::shared_ptr<const std::function<void(const std::string&)>> changes_listener_;
};

// The engine lock, shared by the caller and the pool jobs it starts under it: it is let go when
// the last of them is done.
using EngineGuard = std::shared_ptr<net::AsyncMutex::Guard>;
asio::awaitable<EngineGuard> lock_engine(EngineNode& node);

// What a change must wait for to be on disk: the kv.bin generation its drive published. With no
// writer or no generation there is nothing to wait for.
struct KvTicket {
    std::shared_ptr<KvWriter> writer;
    std::uint64_t generation = 0;
};
// Waits (never under the engine lock) until kv.bin holds the ticket's generation or a later
// one; the writer's errors otherwise.
asio::awaitable<void> wait_durable(const KvTicket& ticket);
// Has the write that wait_durable will wait for start now, so it overlaps what comes first.
void start_durable(const KvTicket& ticket);

// The store's kv.bin body; "encoding sorvane kv: …". Only with the engine lock held.
std::shared_ptr<const Bytes> encode_store_for_kv(const EngineCore& core);
// The bytes of a snapshot taken under the lock, handed to `sink` in pieces without it; what the
// sink throws passes through as it is.
void encode_store_for_kv(const KvSnapshot& snapshot, const KvSink& sink);

// Runs `fn` with the core on the node's drive thread while `held` keeps the engine lock, then,
// back on the executor, announces to the kv.bin writer the change the run made (drives mark one
// when they changed the store). Gives what to wait for to know that change is on disk.
asio::awaitable<KvTicket> run_on_core(EngineNode& node, const EngineGuard& held, std::function<void(EngineCore&)> fn);

template <typename F>
auto with_core(EngineNode& node, const EngineGuard& held, F f, KvTicket* published = nullptr)
    -> asio::awaitable<std::invoke_result_t<F&, EngineCore&>> {
    using R = std::invoke_result_t<F&, EngineCore&>;
    if constexpr (std::is_void_v<R>) {
        std::function<void(EngineCore&)> job = std::move(f);
        auto ticket = co_await run_on_core(node, held, std::move(job));
        if (published) *published = std::move(ticket);
    } else {
        auto out = std::make_shared<std::optional<R>>();
        // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
        std::function<void(EngineCore&)> job = [fn = std::move(f), out](EngineCore& c) mutable {
            out->emplace(fn(c));
        };
        auto ticket = co_await run_on_core(node, held, std::move(job));
        if (published) *published = std::move(ticket);
        co_return std::move(**out);
    }
}

struct EngineStateOptions {
    // The writer of kv.bin; empty, the store is encoded straight into the file (KvWriterOptions).
    // Tests put one in that fails or waits.
    FileWriter kv_write;
    // How long a change nobody waits for may stay off disk (KvWriterOptions).
    std::chrono::milliseconds kv_settle = KvWriterOptions{}.settle;
    std::chrono::milliseconds kv_longest = KvWriterOptions{}.longest;
};

// Builds the node's state from the "sorvane" folder: creates it, loads kv.bin (or the older
// forms), registry.bin and pending.bin, opens the blob store and starts the kv.bin writer.
// Lenient about content, strict about access: a file that does not decode is copied aside as
// <name>.corrupt and the part starts empty (one log line); a bad entry is logged and skipped;
// a file that exists and cannot be read fails the load ("reading sorvane kv: …", "reading
// project registry: …", "reading blob map: …"), as do "creating <dir>: …" and "loading blob
// store: …". An unreadable pending.bin is set aside as pending.bin.unreadable instead.
asio::awaitable<std::shared_ptr<EngineNode>> load_sorvane_state(asio::any_io_executor ex,
                                                                std::shared_ptr<base::rt::WorkerPool> pool,
                                                                std::filesystem::path dir,
                                                                std::shared_ptr<MembershipAuth> membership,
                                                                net::NodeId node_id, DeviceBinding binding,
                                                                EngineStateOptions options = {});

// A node without files or blob store, for tests and benchmarks: nothing it does is written.
std::shared_ptr<EngineNode> in_memory_engine_node(asio::any_io_executor ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                                  std::shared_ptr<MembershipAuth> membership, net::NodeId node_id);

// Writes registry.bin from the registry and the peer map as they are under the held lock,
// which it lets go once it holds the registry write lock. Throws P2pError "encoding project
// registry: …", "registry write task: …" or the write's own error.
asio::awaitable<void> persist_registry(EngineNode& node, EngineGuard held);
// Writes pending.bin; "encoding pending invites: …", "pending invite write task: …".
asio::awaitable<void> persist_pending_invites(EngineNode& node);
// Forgets a parked invite and rewrites pending.bin when there was one; a failed rewrite is only
// logged ("sorvane: clearing parked invite for <id>: …").
asio::awaitable<void> clear_parked_invite(EngineNode& node, std::string project_id);

// Whether the registry holds the project.
asio::awaitable<bool> project_registered(EngineNode& node, std::string project_id);
// The heads of the project's document in the registry, without copying it; none when it is not
// registered.
asio::awaitable<std::optional<automerge::Heads>> registered_project_heads(EngineNode& node, std::string project_id);
// registered_project_heads for several projects under one hold of the engine, in the order asked.
asio::awaitable<std::vector<std::optional<automerge::Heads>>> registered_projects_heads(EngineNode& node,
                                                                                       std::vector<std::string> project_ids);
// A copy of the project's document in the registry; none when it is not registered.
asio::awaitable<std::optional<automerge::Document>> registered_project_doc(EngineNode& node, std::string project_id);
// Merges `from` into the registered project's document (it gains every change it lacks), under
// the engine lock: the one way in for edits made outside the node. False when the project is
// not registered; ShareError::Crdt with the document library's failure (the document is left as
// it was).
asio::awaitable<bool> merge_into_project_doc(EngineNode& node, std::string project_id, automerge::Document from);

enum class ForgetOutcome { NotRegistered, HostedHere, Removed };
// Drops a received project from the registry and rewrites registry.bin (whose failure is thrown
// with the entry already gone from memory). A project this node hosts is left alone.
asio::awaitable<ForgetOutcome> forget_registered_project(EngineNode& node, std::string project_id);

// Takes the kv.bin writer out of the node (nothing more is published to it) and closes it: it
// writes the store once more when its writes so far do not hold it, and ends
// (KvWriter::ended). None when there was no writer.
asio::awaitable<std::shared_ptr<KvWriter>> take_kv_writer(EngineNode& node);

}  // namespace norvex::p2p
