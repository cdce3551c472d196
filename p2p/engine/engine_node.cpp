/*
 * Holds the state of a node's sorvane engine, loads it from disk and sees that changes are written
 * back. load_sorvane_state reads the files on a pool thread, fills the core, starts the kv writer
 * and builds the node around them. From then on the store, the blob map and the registry are used
 * under the engine lock, and work on them goes to the node's single drive thread through
 * run_on_core. What a run stored is announced to the writer as a generation, and a caller that
 * needs it on disk waits on the KvTicket. The registry and the parked invites have files and write
 * locks of their own, while grants, peers, invites and the listener sit behind plain mutexes.
 */
#include "p2p/engine/engine_node.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include <asio/post.hpp>

#include "base/codec/record.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "net/blobs/store.hpp"
#include "net/core/error.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;

// ---- grants ----

void PeerGrants::admit(const std::string& peer_id, const sorvane::DocumentId& doc, Level level) {
    std::lock_guard lock(mutex_);
    // Replaces the level held for this document, so admitting at Read after Write lowers the
    // grant.
    grants_[peer_id].insert_or_assign(doc, level);
}

// Takes away every document of the peer at once; a peer with no grants is no error.
void PeerGrants::withdraw(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    grants_.erase(peer_id);
}

void PeerGrants::withdraw(const std::string& peer_id, const sorvane::DocumentId& doc) {
    std::lock_guard lock(mutex_);
    auto p = grants_.find(peer_id);
    if (p == grants_.end()) return;
    p->second.erase(doc);
    // A peer whose last document goes is removed too, so grants_ keeps no empty inner maps.
    if (p->second.empty()) grants_.erase(p);
}

// Gives a copy of the level as it stood under the mutex. An unknown peer and a known peer without
// this document both give none.
std::optional<PeerGrants::Level> PeerGrants::level(const std::string& peer_id, const sorvane::DocumentId& doc) const {
    std::lock_guard lock(mutex_);
    auto p = grants_.find(peer_id);
    if (p == grants_.end()) return std::nullopt;
    auto d = p->second.find(doc);
    if (d == p->second.end()) return std::nullopt;
    return d->second;
}

// The callback keeps references to grants and core, so both must outlive the engine and stay at
// their address. EngineNode meets this by holding the grants itself and the core, with the engine
// inside it, behind a unique_ptr.
std::unique_ptr<sorvane::Engine> make_node_engine(const std::string& peer_id, const PeerGrants& grants,
                                                  const EngineCore& core) {
    // Called by the engine inside a drive, so under the engine lock: blob_docs may be read.
    auto authorize = [&grants, &core](const sorvane::PeerId& peer, const sorvane::AccessTarget& target,
                                      sorvane::Access access) {
        // Brings both kinds of target down to a document: a document stands for itself, a blob for
        // the document blob_docs ties it to. A blob with no entry has no document and is refused.
        std::optional<sorvane::DocumentId> doc;
        if (const auto* d = std::get_if<sorvane::DocumentId>(&target)) {
            doc = *d;
        } else {
            auto it = core.blob_docs.find(std::get<sorvane::BlobHash>(target).bytes);
            if (it != core.blob_docs.end()) doc = it->second;
        }
        if (!doc) return false;
        auto level = grants.level(peer, *doc);
        if (!level) return false;
        // Either level allows Read; any other access needs Write. A peer admitted at Read
        // therefore passes for Read and fails for Write.
        return access == sorvane::Access::Read || *level == PeerGrants::Level::Write;
    };
    return std::make_unique<sorvane::Engine>(peer_id, std::move(authorize));
}

// ---- the node ----

EngineNode::EngineNode(Fixed fixed, std::unique_ptr<EngineCore> core)
    : peer_id(fixed.node_id.hex()),
      node_id(fixed.node_id),
      binding(std::move(fixed.binding)),
      membership(std::move(fixed.membership)),
      pool(std::move(fixed.pool)),
      drives(std::make_shared<base::rt::WorkerPool>(1)),
      executor(fixed.executor),
      registry_path(std::move(fixed.registry_path)),
      pending_path(std::move(fixed.pending_path)),
      lock(fixed.executor),
      registry_write_lock(fixed.executor),
      pending_write_lock(fixed.executor),
      core_(std::move(core)) {
    // Made in the body, once the members are in place, because the engine keeps references to
    // grants and to the core that will own it.
    core_->engine = make_node_engine(peer_id, grants, *core_);
}

EngineNode::~EngineNode() {
    // The writer ends once its channel closes, after writing what the store holds when its
    // writes so far do not (which only the executor can tell, so the encoding goes along).
    if (core_ && core_->kv) {
        // Encoded now, because the core ends with this object while the posted job runs later. If
        // the encoding fails, this stays null and the writer is closed without it.
        std::shared_ptr<const Bytes> last;
        try {
            last = encode_store_for_kv(*core_);
        } catch (const std::exception& e) {
            // Only logged: an exception leaving a destructor would end the process.
            base::logf("sorvane: persisting kv.bin failed: {}", e.what());
        }
        // The job takes the writer with it, so the writer outlives the node until the job has run.
        // snapshot_due is copied here, while the core still exists.
        asio::post(executor, [kv = std::move(core_->kv), due = core_->snapshot_due, last = std::move(last)] {
            // A change that no run has announced yet is announced before the close, so the writer
            // counts it as unwritten.
            if (due) kv->publish();
            kv->close(last);
        });
    }
}

// The guard is not examined; asking for it makes the caller show that it holds one. The reference
// must not be used once that lock is let go.
EngineCore& EngineNode::core(const net::AsyncMutex::Guard& held) {
    (void)held;
    return *core_;
}

std::optional<MemberId> EngineNode::peer_member(const net::NodeId& node) const {
    std::lock_guard l(peers_mutex_);
    auto it = peer_members_.find(node.bytes());
    if (it == peer_members_.end()) return std::nullopt;
    return it->second;
}

void EngineNode::record_peer_member(const net::NodeId& node, const MemberId& member) {
    std::lock_guard l(peers_mutex_);
    peer_members_.insert_or_assign(node.bytes(), member);
}

// Used while loading, with raw ids whose node half load_files has already checked to be a valid
// key. Like record_peer_member, it replaces an earlier member of the same node.
void EngineNode::put_peer_member(const Id32& node, const Id32& member) {
    std::lock_guard l(peers_mutex_);
    peer_members_.insert_or_assign(node, member);
}

// A copy, so persist_registry can encode the list without holding the mutex.
std::vector<std::pair<Id32, Id32>> EngineNode::peer_members() const {
    std::lock_guard l(peers_mutex_);
    return {peer_members_.begin(), peer_members_.end()};
}

std::optional<std::string> EngineNode::registry_damage() const {
    std::lock_guard l(peers_mutex_);
    return registry_damage_;
}

// Shares the mutex of the peer map. The text says what was wrong with the registry and where its
// copy was kept, or why there is none.
void EngineNode::set_registry_damage(std::string why) {
    std::lock_guard l(peers_mutex_);
    registry_damage_ = std::move(why);
}

// An empty function removes the listener. It is kept behind a shared_ptr so that
// peer_changes_stored can take hold of it under the mutex and call it afterwards.
void EngineNode::set_changes_listener(std::function<void(const std::string& project_id)> listener) {
    auto shared = listener ? std::make_shared<const std::function<void(const std::string&)>>(std::move(listener))
                           : nullptr;
    std::lock_guard l(listener_mutex_);
    changes_listener_ = std::move(shared);
}

void EngineNode::peer_changes_stored(const std::string& project_id) const {
    std::shared_ptr<const std::function<void(const std::string&)>> listener;
    {
        std::lock_guard l(listener_mutex_);
        listener = changes_listener_;
    }
    // Called with the mutex released, so the listener may itself set another listener. One that is
    // replaced at this moment can still get this last call.
    if (listener) (*listener)(project_id);
}

std::optional<std::string> EngineNode::parked_invite(const std::string& project_id) const {
    std::lock_guard l(parked_mutex_);
    auto it = parked_.find(project_id);
    if (it == parked_.end()) return std::nullopt;
    return it->second;
}

// One invite per project: a later ticket replaces the earlier one. This changes memory only;
// persist_pending_invites brings it to disk.
void EngineNode::park_invite(const std::string& project_id, std::string ticket) {
    std::lock_guard l(parked_mutex_);
    parked_.insert_or_assign(project_id, std::move(ticket));
}

// Tells whether there was an invite, which lets clear_parked_invite leave the file alone when
// nothing changed.
bool EngineNode::unpark_invite(const std::string& project_id) {
    std::lock_guard l(parked_mutex_);
    return parked_.erase(project_id) > 0;
}

PendingFile EngineNode::parked_invites() const {
    std::lock_guard l(parked_mutex_);
    return {parked_.begin(), parked_.end()};
}

// The guard is shared so that a job on another thread can hold the lock too, and keep it when the
// coroutine that started the job stops waiting.
asio::awaitable<EngineGuard> lock_engine(EngineNode& node) {
    co_return std::make_shared<net::AsyncMutex::Guard>(co_await node.lock.lock());
}

// Asks the writer for this generation without waiting, where wait_durable waits for it to be
// written. No writer, or generation 0, means there is nothing to ask for.
void start_durable(const KvTicket& ticket) {
    if (ticket.writer && ticket.generation != 0) ticket.writer->want(ticket.generation);
}

// Must not be awaited with the engine lock held: the writer's source takes that lock to read the
// store, so the write could wait for the caller while the caller waits for the write.
asio::awaitable<void> wait_durable(const KvTicket& ticket) {
    if (!ticket.writer || ticket.generation == 0) co_return;
    co_await ticket.writer->wait_written(ticket.generation);
}

// Encodes the whole store into one buffer, for the last write when the writer is closed. The core
// must not change until it returns.
std::shared_ptr<const Bytes> encode_store_for_kv(const EngineCore& core) {
    try {
        return std::make_shared<const Bytes>(encode_kv_file(core.store, core.blob_docs));
    } catch (const std::exception& e) {
        throw P2pError(std::string("encoding sorvane kv: ") + e.what());
    }
}

// Sends the encoded snapshot to the sink piece by piece. It reads the snapshot and not the core,
// so it runs without the engine lock.
void encode_store_for_kv(const KvSnapshot& snapshot, const KvSink& sink) {
    // Tells the two sources of failure apart. The encoder lets the sink's exception pass through
    // it, so the handler below could not otherwise know whether encoding or writing went wrong.
    std::exception_ptr from_sink;
    auto guarded = [&](std::span<const std::uint8_t> piece) {
        try {
            sink(piece);
        } catch (...) {
            from_sink = std::current_exception();
            throw;
        }
    };
    try {
        encode_kv_file(snapshot, guarded);
    } catch (const std::exception& e) {
        // The sink's own error goes on with its type unchanged, so a failed disk write is not
        // reported as an encoding error.
        if (from_sink) std::rethrow_exception(from_sink);
        throw P2pError(std::string("encoding sorvane kv: ") + e.what());
    }
}

// Runs fn on the drive thread while the caller waits on the executor, then announces what it
// stored. The guard must be for this node's engine lock. The ticket has no writer when nothing is
// due. If fn throws, its changes are still announced but the caller gets the exception and no
// ticket.
asio::awaitable<KvTicket> run_on_core(EngineNode& node, const EngineGuard& held, std::function<void(EngineCore&)> fn) {
    EngineCore& core = node.core(*held);
    // The node lives until the job has ended, for a caller may stop waiting for it. It is let go
    // of on the executor, after the lock: never on the drive thread, which the node's end joins.
    struct Keep {
        std::shared_ptr<EngineNode> node;
        EngineGuard held;
    };
    auto keep = std::make_shared<Keep>(Keep{node.shared_from_this(), held});
    // Refers to the core without owning it; the Keep passed along holds the node, and so the core,
    // until the job has ended.
    auto job = [&core, fn = std::move(fn)] { fn(core); };
    std::exception_ptr failure;
    try {
        co_await run_blocking(*node.drives, std::move(job), std::move(keep));
    } catch (const net::NetError& e) {
        // Our wait was cancelled while the job still runs under the lock: the core is the
        // job's until it ends, and the next run publishes what it leaves.
        if (e.kind() == net::NetError::Kind::Cancelled) throw;
        failure = std::current_exception();
    } catch (...) {
        // The job is over in this case, so the core may be read below. The error is held back
        // until the announcement is made.
        failure = std::current_exception();
    }
    // Announced even when the run failed: what its earlier passes stored must reach the disk.
    KvTicket ticket;
    if (core.snapshot_due && core.kv) {
        ticket.writer = core.kv;
        ticket.generation = core.kv->publish(core.stored_bytes);
    }
    // A cancelled wait never gets here, so the marks its job leaves remain for the next run, or
    // for take_kv_writer, to announce.
    core.snapshot_due = false;
    core.stored_bytes = 0;
    if (failure) std::rethrow_exception(failure);
    co_return ticket;
}

// ---- loading ----

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The file's bytes; none only when it does not exist. Any other failure to look at it or read
// it is thrown, so a file that is there is never taken for an absent one.
std::optional<std::string> read_if_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as absent. With EACCES, for example, the file may well be there, and
        // starting empty would let the next write replace it.
        if (errno == ENOENT) return std::nullopt;
        base::throw_io_error(errno, "stat", path);
    }
    return base::read_file(path);
}

// A damaged file is kept under a name of its own before the part it held starts empty, so its
// content survives the first rewrite.
std::string set_aside_copy(const fs::path& path, const std::string& bytes) {
    // For kv.bin the names tried are kv.bin.corrupt, then kv.bin.corrupt.1 up to
    // kv.bin.corrupt.99, and the first free one is taken. The original stays where it is. The
    // result is the name used or a text that starts with "not kept", which kept_note relies on.
    for (int i = 0; i < 100; ++i) {
        auto target = path;
        target += i == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(i);
        try {
            base::write_file_exclusive(target, bytes, 0600);
            return target.filename().string();
        } catch (const std::system_error& e) {
            // Only a name already taken is worth another try; a full disk, say, would fail for the
            // next name as well.
            if (e.code() != std::errc::file_exists) return std::string("not kept: ") + e.what();
        }
    }
    return "not kept: too many earlier copies";
}

// rfind from position 0 can match only at the start, so this is a test for the "not kept"
// beginning. A copy gives, for example, " (kept as kv.bin.corrupt)".
std::string kept_note(const std::string& kept) {
    return kept.rfind("not kept", 0) == 0 ? " (" + kept + ")" : " (kept as " + kept + ")";
}

// Everything read from the folder, gathered on the pool thread before a node exists, so filling it
// needs no lock.
struct LoadedFiles {
    EngineStore store;
    BlobDocs blob_docs;
    std::vector<std::pair<std::string, ProjectRecord>> projects;
    std::vector<std::pair<Id32, Id32>> peers;
    PendingFile pending;
    std::size_t kv_size = 0;  // of the kv.bin read
    std::optional<std::string> registry_damage;
};

ProjectHost convert_host(const std::string& project_id, const RegistryHost& stored) {
    ProjectHost host;
    host.kind = stored.kind;
    // Only a Ticket host has an address. persist_registry reads addr for that kind alone, so a
    // host must not be of kind Ticket with addr unset.
    if (stored.kind != RegistryHost::Kind::Ticket) return host;
    try {
        host.addr = net::EndpointTicket::parse(stored.ticket).addr;
    } catch (const std::exception& e) {
        base::logf("sorvane: bad host ticket in registry for {}: {}", project_id, e.what());
        // A ticket that does not parse costs the address but not the project, which stays
        // registered under this kind.
        host.kind = RegistryHost::Kind::Unreadable;
    }
    return host;
}

// The file gives the engine document id and the host. The record's own document is left as built,
// to be filled by a later refresh.
std::vector<std::pair<std::string, ProjectRecord>> convert_projects(const RegistryFile& file) {
    std::vector<std::pair<std::string, ProjectRecord>> out;
    for (const auto& e : file.projects) {
        ProjectRecord r;
        r.engine_doc = e.doc;
        r.host = convert_host(e.project_id, e.host);
        out.emplace_back(e.project_id, std::move(r));
    }
    return out;
}

// Two kinds of trouble are handled differently. A file that cannot be read stops the load with an
// exception, except for the pending invites. A file that can be read but not decoded is copied
// aside, and the part it held starts empty.
LoadedFiles load_files(const fs::path& dir) {
    LoadedFiles out;
    try {
        base::create_dirs(dir, 0700);
    } catch (...) {
        throw P2pError::context("creating " + dir.string(), std::current_exception());
    }

    // Stays false when there is no kv.bin, when it does not decode, or when it carries no blob
    // map; the older separate file is looked at in those cases.
    bool blob_docs_found = false;
    const auto kv_path = dir / kKvFileName;
    std::optional<std::string> kv;
    try {
        kv = read_if_present(kv_path);
    } catch (...) {
        throw P2pError::context("reading sorvane kv", std::current_exception());
    }
    if (kv) {
        // Taken from the bytes as read, before decoding, so the writer is told the size on disk
        // even when the content turns out malformed.
        out.kv_size = kv->size();
        try {
            auto content = decode_kv_file(as_bytes(*kv));
            for (auto& e : content.entries) {
                // Gives either the key or a text saying why there is none. A bad key costs its own
                // entry and the others still load.
                auto key = storage_key_from_components(e.components);
                if (auto* reason = std::get_if<std::string>(&key)) {
                    base::logf("sorvane: skipping kv entry {}: {}", components_debug(e.components), *reason);
                    continue;
                }
                out.store.insert_or_assign(std::move(std::get<sorvane::StorageKey>(key)), std::move(e.value));
            }
            if (content.blob_docs) {
                blob_docs_found = true;
                for (auto& [hash, doc] : *content.blob_docs) out.blob_docs.insert_or_assign(std::move(hash), doc);
            }
        } catch (const base::codec::RecordError& e) {
            const auto kept = set_aside_copy(kv_path, *kv);
            base::logf("sorvane: malformed kv.bin, starting empty: {}{}", e.what(), kept_note(kept));
        }
    }

    // A blob map found in kv.bin is used alone, even if it is empty: the older file is not merged
    // into it, which could bring back entries dropped since.
    if (!blob_docs_found) {
        const auto legacy = dir / kLegacyBlobDocsFileName;
        std::optional<std::string> bytes;
        try {
            bytes = read_if_present(legacy);
        } catch (...) {
            throw P2pError::context("reading blob map", std::current_exception());
        }
        if (bytes) {
            try {
                for (auto& [hash, doc] : decode_blob_docs_file(as_bytes(*bytes))) {
                    out.blob_docs.insert_or_assign(std::move(hash), doc);
                }
            } catch (const base::codec::RecordError& e) {
                const auto kept = set_aside_copy(legacy, *bytes);
                base::logf("sorvane: malformed blob_docs.bin, starting empty: {}{}", e.what(), kept_note(kept));
            }
        }
    }

    const auto registry_path = dir / kRegistryFileName;
    std::optional<std::string> registry;
    try {
        registry = read_if_present(registry_path);
    } catch (...) {
        throw P2pError::context("reading project registry", std::current_exception());
    }
    if (registry) {
        try {
            const auto file = decode_registry_file(as_bytes(*registry));
            out.projects = convert_projects(file);
            for (const auto& [node, member] : file.peers) {
                if (!net::NodeId::from_bytes(node)) {
                    base::logf("sorvane: skipping registry peer entry: node id is not a valid Ed25519 key");
                    continue;
                }
                out.peers.emplace_back(node, member);
            }
        } catch (const base::codec::RecordError& e) {
            const auto kept = set_aside_copy(registry_path, *registry);
            // Cleared in case the error came after some entries had been taken, so the registry is
            // loaded whole or not at all.
            out.projects.clear();
            out.peers.clear();
            // Passed to the node as well as logged, so it can still be asked for later through
            // registry_damage.
            out.registry_damage = std::string(e.what()) + kept_note(kept);
            base::logf("sorvane: malformed project registry, starting empty: {}{}", e.what(), kept_note(kept));
        }
    }

    const auto pending_path = dir / kPendingFileName;
    std::optional<std::string> pending;
    try {
        pending = read_if_present(pending_path);
    } catch (const std::exception& e) {
        // Parked invites are not worth stopping the node for, but the file is not ours to
        // overwrite unread: it moves aside (a rename needs no read access).
        auto aside = pending_path;
        aside += ".unreadable";
        std::error_code ec;
        // The error-code form does not throw, so a failed rename shows up in the log line and the
        // load goes on with no invites.
        fs::rename(pending_path, aside, ec);
        base::logf("sorvane: malformed pending invites, starting empty: {}{}", e.what(),
                   ec ? " (could not set it aside: " + ec.message() + ")" : " (set aside as " + aside.filename().string() + ")");
    }
    if (pending) {
        try {
            out.pending = decode_pending_file(as_bytes(*pending));
        } catch (const base::codec::RecordError& e) {
            const auto kept = set_aside_copy(pending_path, *pending);
            base::logf("sorvane: malformed pending invites, starting empty: {}{}", e.what(), kept_note(kept));
        }
    }
    return out;
}

}  // namespace

// The order is files, core, writer, node, blob store. The writer starts before the node exists,
// which is why its source finds the node through a cell. If the blob store does not open, the node
// is dropped and its destructor closes the writer again.
asio::awaitable<std::shared_ptr<EngineNode>> load_sorvane_state(asio::any_io_executor ex,
                                                                std::shared_ptr<base::rt::WorkerPool> pool, fs::path dir,
                                                                std::shared_ptr<MembershipAuth> membership,
                                                                net::NodeId node_id, DeviceBinding binding,
                                                                EngineStateOptions options) {
    // Copies dir, because the coroutine still needs it below and the job may go on after a
    // cancelled wait.
    auto read = [dir] { return load_files(dir); };
    auto files = co_await run_blocking(*pool, std::move(read));

    auto core = std::make_unique<EngineCore>();
    core->store = std::move(files.store);
    core->blob_docs = std::move(files.blob_docs);
    for (auto& [id, record] : files.projects) core->registry.insert_or_assign(id, std::move(record));
    // The writer takes the store as it stands under the engine lock, which costs a reference
    // per entry, and encodes and writes it once the lock is let go, so drives and refreshes do
    // not wait on the disk. It reaches the node through a cell filled once the node exists, and
    // gives nothing once the node is gone.
    auto cell = std::make_shared<std::weak_ptr<EngineNode>>();
    KvSource source = [cell](KvSink sink) -> asio::awaitable<bool> {
        // Held until the end of the write, so the node and its pool stay alive while the snapshot
        // is encoded.
        auto node = cell->lock();
        if (!node) co_return false;
        auto held = co_await lock_engine(*node);
        // On the drive thread, as a run under the lock: putting what was stored lately in order
        // regrows and copies the store's ordered list, which then stays with the runs' arena
        // instead of taking pages of the executor's beside it.
        auto take = [](EngineCore& c) {
            return std::make_shared<const KvSnapshot>(snapshot_for_kv(c.store, c.blob_docs));
        };
        auto snapshot = co_await with_core(*node, held, std::move(take));
        held.reset();
        auto encode = [snapshot, sink = std::move(sink)] { encode_store_for_kv(*snapshot, sink); };
        co_await run_blocking(*node->pool, std::move(encode));
        co_return true;
    };
    KvWriterOptions kv_options;
    kv_options.write = std::move(options.kv_write);
    kv_options.settle = options.kv_settle;
    kv_options.longest = options.kv_longest;
    kv_options.on_disk = files.kv_size;
    core->kv = KvWriter::start(ex, pool, dir / kKvFileName, std::move(source), std::move(kv_options));

    EngineNode::Fixed fixed{node_id, std::move(binding), std::move(membership), pool, ex, dir / kRegistryFileName,
                            dir / kPendingFileName};
    // Has to be owned by a shared_ptr, because run_on_core calls shared_from_this to keep the node
    // alive during a job.
    auto node = std::make_shared<EngineNode>(std::move(fixed), std::move(core));
    *cell = node;
    for (const auto& [n, m] : files.peers) node->put_peer_member(n, m);
    if (files.registry_damage) node->set_registry_damage(std::move(*files.registry_damage));
    for (auto& [id, ticket] : files.pending) node->park_invite(id, std::move(ticket));

    try {
        node->blob_store = co_await net::blobs::BlobStore::open_dir(dir / kBlobStoreDirName);
    } catch (...) {
        throw P2pError::context("loading blob store", std::current_exception());
    }
    co_return node;
}

// With no paths and no kv writer, nothing reaches the disk: both persist functions return without
// writing, and tickets carry no writer, so wait_durable ends at once.
std::shared_ptr<EngineNode> in_memory_engine_node(asio::any_io_executor ex, std::shared_ptr<base::rt::WorkerPool> pool,
                                                  std::shared_ptr<MembershipAuth> membership, net::NodeId node_id) {
    // Read before membership is moved into the node's fixed part below.
    auto member = membership->member_id();
    DeviceBinding binding;
    binding.node_key = node_id.bytes();
    binding.member_key = member;
    EngineNode::Fixed fixed{node_id, std::move(binding), std::move(membership), std::move(pool), ex, std::nullopt,
                            std::nullopt};
    return std::make_shared<EngineNode>(std::move(fixed), std::make_unique<EngineCore>());
}

// ---- registry and parked invites ----

asio::awaitable<void> persist_registry(EngineNode& node, EngineGuard held) {
    // Owns the engine lock from here on and unlocks it by name on each way out, since the guard is
    // shared and dropping this copy alone might not release it.
    if (!node.registry_path) {
        held->unlock();
        co_return;
    }
    RegistryFile file;
    {
        auto& core = node.core(*held);
        for (const auto& [id, r] : core.registry) {
            RegistryEntry e{id, r.engine_doc, {}};
            e.host.kind = r.host.kind;
            if (r.host.kind == RegistryHost::Kind::Ticket) e.host.ticket = net::EndpointTicket{*r.host.addr}.encode();
            file.projects.push_back(std::move(e));
        }
    }
    file.peers = node.peer_members();
    Bytes body;
    try {
        body = encode_registry_file(file);
    } catch (const std::exception& e) {
        held->unlock();
        throw P2pError(std::string("encoding project registry: ") + e.what());
    }
    // Taken while the engine lock is still held, so the registry cannot change between the copy
    // above and this file's turn. A later call copies a newer registry and waits behind this
    // write, so an older state never replaces a newer one.
    auto write_guard = std::make_shared<net::AsyncMutex::Guard>(co_await node.registry_write_lock.lock());
    held->unlock();
    auto write = [path = *node.registry_path, body = std::move(body)] { write_file_atomic(path, body); };
    try {
        // The job holds the write lock too, so a cancelled wait does not let a second write begin
        // while this one still runs.
        co_await run_blocking(*node.pool, std::move(write), write_guard);
    } catch (const P2pError& e) {
        if (e.find<share::model::TaskFailure>()) throw P2pError::context("registry write task", e);
        throw;
    }
}

// Needs no engine lock, since the parked invites are behind a mutex of their own. A node without a
// pending path keeps them in memory only.
asio::awaitable<void> persist_pending_invites(EngineNode& node) {
    if (!node.pending_path) co_return;
    Bytes body;
    try {
        body = encode_pending_file(node.parked_invites());
    } catch (const std::exception& e) {
        throw P2pError(std::string("encoding pending invites: ") + e.what());
    }
    // Separate from the registry's write lock, so writing one file does not hold up the other.
    auto write_guard = std::make_shared<net::AsyncMutex::Guard>(co_await node.pending_write_lock.lock());
    auto write = [path = *node.pending_path, body = std::move(body)] { write_file_atomic(path, body); };
    try {
        co_await run_blocking(*node.pool, std::move(write), write_guard);
    } catch (const P2pError& e) {
        if (e.find<share::model::TaskFailure>()) throw P2pError::context("pending invite write task", e);
        throw;
    }
}

// Removes the invite from memory first, then rewrites the file. A failed write is logged and not
// thrown: the invite is gone for this run, but the file lists it until a later write succeeds.
asio::awaitable<void> clear_parked_invite(EngineNode& node, std::string project_id) {
    if (!node.unpark_invite(project_id)) co_return;
    try {
        co_await persist_pending_invites(node);
    } catch (const std::exception& e) {
        base::logf("sorvane: clearing parked invite for {}: {}", project_id, e.what());
    }
}

// ---- the project documents ----

void merge_or_crdt_error(automerge::Document& into, const automerge::Document& from) {
    // A ShareError goes on as it is and any other standard exception becomes a crdt ShareError, so
    // callers have one type to handle.
    try {
        into.merge(from);
    } catch (const share::model::ShareError&) {
        throw;
    } catch (const std::exception& e) {
        throw share::model::ShareError::crdt(e.what());
    }
}

// True only for the moment the lock was held; the project may be forgotten before the caller acts
// on the answer.
asio::awaitable<bool> project_registered(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);
    co_return node.core(*held).registry.contains(project_id);
}

// None means that the project is not registered, which is different from a registered project
// whose document has no heads yet.
asio::awaitable<std::optional<automerge::Heads>> registered_project_heads(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);
    auto& core = node.core(*held);
    auto it = core.registry.find(project_id);
    if (it == core.registry.end()) co_return std::nullopt;
    co_return it->second.doc.heads();
}

// The whole list is answered under one lock, so the heads belong to the same moment. The answer
// has one place per id, in the order given: a known id followed by an unknown one gives its heads,
// then none.
asio::awaitable<std::vector<std::optional<automerge::Heads>>> registered_projects_heads(EngineNode& node,
                                                                                       std::vector<std::string> project_ids) {
    auto held = co_await lock_engine(node);
    auto& core = node.core(*held);
    std::vector<std::optional<automerge::Heads>> out;
    out.reserve(project_ids.size());
    for (const auto& id : project_ids) {
        const auto it = core.registry.find(id);
        out.push_back(it == core.registry.end() ? std::nullopt : std::optional<automerge::Heads>(it->second.doc.heads()));
    }
    co_return out;
}

// Gives a copy of the document, so the caller can go on using it after the lock is let go.
asio::awaitable<std::optional<automerge::Document>> registered_project_doc(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);
    auto& core = node.core(*held);
    auto it = core.registry.find(project_id);
    if (it == core.registry.end()) co_return std::nullopt;
    co_return it->second.doc;
}

// The merge runs on the drive thread, and the job owns both the id and the other document, so they
// last even if the caller stops waiting. It changes the record's document and puts nothing in the
// engine's store. False means the project is not registered.
asio::awaitable<bool> merge_into_project_doc(EngineNode& node, std::string project_id, automerge::Document from) {
    auto held = co_await lock_engine(node);
    auto merge = [id = std::move(project_id), from = std::move(from)](EngineCore& core) {
        auto it = core.registry.find(id);
        if (it == core.registry.end()) return false;
        merge_or_crdt_error(it->second.doc, from);
        return true;
    };
    co_return co_await with_core(node, held, std::move(merge));
}

// A host of kind None means the project is hosted here, and such a project is not removed.
// Forgetting takes out the registry entry only; the engine's stored keys and the blob map are left
// as they are.
asio::awaitable<ForgetOutcome> forget_registered_project(EngineNode& node, std::string project_id) {
    auto held = co_await lock_engine(node);
    auto& registry = node.core(*held).registry;
    auto it = registry.find(project_id);
    if (it == registry.end()) co_return ForgetOutcome::NotRegistered;
    if (it->second.host.kind == RegistryHost::Kind::None) co_return ForgetOutcome::HostedHere;
    registry.erase(it);
    // The lock goes along, so no other registry change can come between the erase and the copy
    // that is written. If the write throws, the entry is already gone from memory.
    co_await persist_registry(node, std::move(held));
    co_return ForgetOutcome::Removed;
}

// Takes the writer out of the core for shutting down, so later runs find none and announce
// nothing. The caller gets the writer, already closed, and a second call gives null.
asio::awaitable<std::shared_ptr<KvWriter>> take_kv_writer(EngineNode& node) {
    auto held = co_await lock_engine(node);
    auto& core = node.core(*held);
    auto writer = std::move(core.kv);
    core.kv.reset();
    if (!writer) co_return writer;
    // A change a cancelled drive left unannounced still counts before the channel closes.
    if (core.snapshot_due) writer->publish();
    core.snapshot_due = false;
    std::shared_ptr<const Bytes> last;
    // The whole store is encoded only if the writer still lacks something. Otherwise, or when the
    // encoding fails, last stays null.
    if (writer->needs_last()) {
        auto encode = [&core] { return encode_store_for_kv(core); };
        try {
            // The job holds the engine lock as well, so the store cannot change under the encoder
            // even if this wait is cancelled.
            last = co_await run_blocking(*node.pool, std::move(encode), held);
        } catch (const std::exception& e) {
            base::logf("sorvane: persisting kv.bin failed: {}", e.what());
        }
    }
    // Reached after a failed encoding too, so the writer is still told to finish. The announcement
    // above has to come first, because needs_last depends on what has been announced.
    writer->close(std::move(last));
    co_return writer;
}

}  // namespace norvex::p2p
