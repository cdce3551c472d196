#include "p2p/engine/blobs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/codec/utf8.hpp"
#include "base/crypto/aead.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "net/blobs/download.hpp"
#include "net/blobs/provider.hpp"
#include "net/blobs/store.hpp"
#include "net/blobs/ticket.hpp"
#include "net/core/deadline.hpp"
#include "net/core/signal.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/frames.hpp"

namespace norvex::p2p {

namespace {

using base::as_text;
net::blobs::BlobTicket parse_blob_ticket(const std::string& text) {
    try {
        return net::blobs::BlobTicket::parse(text);
    } catch (const std::exception& e) {
        throw P2pError(std::string("bad blob ticket: ") + e.what());
    }
}

net::blobs::BlobStore& store_of(EngineNode& node) {
    if (!node.blob_store) throw P2pError("node has no blob store");
    return *node.blob_store;
}

// How much of a fetched PDF is written before its writeback is started.
constexpr std::uint64_t kWritebackStep = 8 << 20;

P2pError too_large() { return P2pError::of(BlobFetchError{BlobFetchError::Kind::TooLarge, {}}); }

}  // namespace

asio::awaitable<bool> member_may_fetch(EngineNode& node, std::string project_id, MemberId member) {
    std::optional<mintrel::Access> level;
    try {
        level = co_await check_member_access(node.membership, project_id, member);
    } catch (const std::exception&) {
        co_return false;
    }
    co_return level && *level != mintrel::Access::Relay;
}

asio::awaitable<bool> blob_access_gate(EngineNode& node, MemberId member, net::blobs::Hash hash,
                                       std::optional<sorvane::DocumentId> announced) {
    struct Owner {
        bool tied = false;
        bool allowed_by_announce = false;
        std::optional<std::string> project;
    };
    Owner owner;
    {
        auto held = co_await lock_engine(node);
        auto look = [name = hash.hex(), announced](EngineCore& core) {
            Owner o;
            auto it = core.blob_docs.find(name);
            if (it == core.blob_docs.end()) return o;
            o.tied = true;
            if (announced) {
                o.allowed_by_announce = it->second == *announced;
                return o;
            }
            for (const auto& [id, rec] : core.registry) {
                if (rec.engine_doc == it->second) {
                    o.project = id;
                    break;
                }
            }
            return o;
        };
        owner = co_await with_core(node, held, std::move(look));
    }
    if (!owner.tied) co_return false;
    if (announced) co_return owner.allowed_by_announce;
    if (!owner.project) co_return false;
    co_return co_await member_may_fetch(node, *owner.project, member);
}

asio::awaitable<void> serve_gated_blobs(std::shared_ptr<EngineNode> node, std::shared_ptr<net::Connection> conn,
                                        BlobGateOptions options) {
    const auto remote = conn->remote_node_id();
    auto accepted = co_await net::within(options.announce_wait, conn->accept_uni());
    if (!accepted) throw P2pError("no blob announce stream within deadline");
    auto frame = co_await read_frame_timed(*accepted, kSmallFrameCap, options.announce_wait);

    auto member = node->peer_member(remote);
    if (!member) {
        refuse_peer(*conn);
        co_return;
    }
    std::optional<sorvane::DocumentId> announced;
    if (frame) {
        if (auto bad = base::codec::find_utf8_error(*frame)) throw P2pError(bad->text());
        const std::string project_id(as_text(*frame));
        auto held = co_await lock_engine(*node);
        auto look = [project_id](EngineCore& core) -> std::optional<sorvane::DocumentId> {
            auto it = core.registry.find(project_id);
            if (it == core.registry.end()) return std::nullopt;
            return it->second.engine_doc;
        };
        announced = co_await with_core(*node, held, std::move(look));
        held.reset();
        if (!announced || !co_await member_may_fetch(*node, project_id, *member)) {
            refuse_peer(*conn);
            co_return;
        }
    }
    conn->mark_admitted();

    auto hook = std::make_shared<const net::blobs::ProviderHook>(
        [weak = std::weak_ptr<EngineNode>(node), member = *member,
         announced](net::blobs::ProviderRequest req) -> asio::awaitable<net::blobs::Verdict> {
            auto n = weak.lock();
            if (!n || req.kind == net::blobs::RequestKind::Observe) co_return net::blobs::Verdict::Deny;
            for (const auto& h : req.hashes) {
                if (!co_await blob_access_gate(*n, member, h, announced)) co_return net::blobs::Verdict::Deny;
            }
            co_return net::blobs::Verdict::Allow;
        });
    co_await net::blobs::serve_provider(conn, node->blob_store, hook);
}

asio::awaitable<void> GatedBlobs::accept(std::shared_ptr<net::Connection> conn) {
    if (!node_->blob_store) {
        refuse_peer(*conn);
        co_return;
    }
    co_await serve_gated_blobs(node_, std::move(conn), options_);
}

net::RouterBuilder register_blob_protocol(net::RouterBuilder builder, std::shared_ptr<EngineNode> node,
                                          BlobGateOptions options) {
    return std::move(builder).accept(std::string(net::blobs::kBlobsAlpn),
                                     std::make_shared<GatedBlobs>(std::move(node), options));
}

asio::awaitable<std::string> add_blob(EngineNode& node, net::NodeAddr self, std::string project_id, Bytes pdf) {
    auto blob = co_await encrypt_content_for_doc(node.membership, project_id, pdf);
    const auto hash = net::blobs::Hash::of(blob);
    KvTicket durable;
    {
        auto held = co_await lock_engine(node);
        auto tie = [project_id, name = hash.hex()](EngineCore& core) {
            auto it = core.registry.find(project_id);
            if (it == core.registry.end()) throw P2pError("unknown project " + project_id);
            core.blob_docs.insert_or_assign(name, it->second.engine_doc);
            core.blob_docs_changed = true;
            publish_store_snapshot(core);
        };
        co_await with_core(node, held, std::move(tie), &durable);
    }
    // The blob's tie to its project is on disk before the blob can be handed out.
    co_await wait_durable(durable);
    auto& store = store_of(node);
    std::exception_ptr failure;
    net::blobs::AddOutcome added;
    try {
        added = co_await store.add_bytes(std::move(blob));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("adding blob", failure);
    co_return net::blobs::BlobTicket{std::move(self), added.hash, added.format}.encode();
}

namespace {

P2pError decrypt_error(ContentKeyError key) {
    return P2pError::of(BlobFetchError{BlobFetchError::Kind::Decrypt, std::move(key)});
}

// What one read hands from the store's thread to the sink: kept apart from the coroutine, so
// a job that outlives an abandoned read still has it.
struct Opening {
    std::unique_ptr<base::crypto::XChaCha20Poly1305Opener> opener;
    std::uint64_t begin = 0, tag_at = 0, end = 0;  // ciphertext, tag, end of the body
    std::array<std::uint8_t, 16> tag{};
    Bytes out;
    PlainSink sink;

    // The ciphertext in a piece of the record that starts at `offset`, and where it begins in
    // the ciphertext.
    std::pair<std::uint64_t, std::span<const std::uint8_t>> ciphertext_in(std::uint64_t offset,
                                                                        std::span<const std::uint8_t> piece) const {
        const std::uint64_t lo = std::max(offset, begin), hi = std::min(offset + piece.size(), tag_at);
        if (lo >= hi) return {0, {}};
        return {lo - begin, piece.subspan(static_cast<std::size_t>(lo - offset), static_cast<std::size_t>(hi - lo))};
    }

    void keep_tag(std::uint64_t offset, std::span<const std::uint8_t> piece) {
        const std::uint64_t tlo = std::max(offset, tag_at), thi = std::min(offset + piece.size(), end);
        for (std::uint64_t i = tlo; i < thi; ++i)
            tag[static_cast<std::size_t>(i - tag_at)] = piece[static_cast<std::size_t>(i - offset)];
    }

    void take(std::uint64_t offset, std::span<const std::uint8_t> piece) {
        const auto [at, part] = ciphertext_in(offset, piece);
        if (!part.empty()) {
            out.resize(part.size());
            opener->update(part, out);
            sink(tag_at - begin, out);
        }
        keep_tag(offset, piece);
    }
};

}  // namespace

asio::awaitable<std::uint64_t> read_local_blob_into(EngineNode& node, std::string project_id, std::string ticket_text,
                                                    std::uint64_t cap, PlainSink sink) {
    const auto ticket = parse_blob_ticket(ticket_text);
    constexpr const char* kNotLocal = "blob not in local store (fetch it first?)";
    std::exception_ptr failure;
    std::uint64_t size = 0;
    Bytes head;
    try {
        auto& store = store_of(node);
        auto known = co_await store.readable_size(ticket.hash);
        if (!known) throw net::blobs::BlobError::not_found(ticket.hash);
        size = *known;
        head = co_await store.read_at(ticket.hash, 0,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(size, kSealedHeadMax)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context(kNotLocal, failure);
    if (size > cap) throw too_large();
    const auto layout = read_sealed_layout(head, size);
    if (!layout)
        throw decrypt_error(ContentKeyError{ContentKeyError::Kind::Other, "sealed content record is malformed"});
    if (layout->body_size < base::crypto::kXChaChaTagBytes) {
        throw decrypt_error(ContentKeyError{ContentKeyError::Kind::Other, "Decryption error: aead::Error"});
    }
    Bytes trailer;
    try {
        trailer = co_await store_of(node).read_at(ticket.hash, layout->trailer_offset(), kSealedTrailer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context(kNotLocal, failure);

    auto open = std::make_shared<Opening>();
    try {
        open->opener = co_await open_content_for_doc(node.membership, project_id, head, trailer);
    } catch (const P2pError& e) {
        const auto* key = e.find<ContentKeyError>();
        throw decrypt_error(key ? *key : ContentKeyError{});
    }
    open->begin = layout->body_offset;
    open->end = layout->trailer_offset();
    open->tag_at = open->end - base::crypto::kXChaChaTagBytes;
    open->sink = std::move(sink);
    bool store_failed = false;
    try {
        // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
        net::blobs::BlobStore::PieceSink take = [open](std::uint64_t at, std::span<const std::uint8_t> piece) {
            open->take(at, piece);
        };
        co_await store_of(node).read_verified(ticket.hash, std::move(take));
    } catch (const net::blobs::BlobError&) {
        // The sink's own failures come out as they are; only the store's are the blob's.
        failure = std::current_exception();
        store_failed = true;
    }
    if (store_failed) throw P2pError::context(kNotLocal, failure);
    if (!open->opener->verify(open->tag)) {
        throw decrypt_error(ContentKeyError{ContentKeyError::Kind::Other, "Decryption error: aead::Error"});
    }
    co_return open->tag_at - open->begin;
}

asio::awaitable<Bytes> read_local_blob(EngineNode& node, std::string project_id, std::string ticket_text,
                                       std::uint64_t cap) {
    auto out = std::make_shared<Bytes>();
    PlainSink append = [out](std::uint64_t total, std::span<const std::uint8_t> piece) {
        if (out->empty()) out->reserve(static_cast<std::size_t>(total));
        out->insert(out->end(), piece.begin(), piece.end());
    };
    co_await read_local_blob_into(node, std::move(project_id), std::move(ticket_text), cap, std::move(append));
    co_return std::move(*out);
}

namespace {

// The provider named by a ticket must be one this node already trusts with the project.
asio::awaitable<void> require_trusted_provider(EngineNode& node, const std::string& project_id,
                                               const net::NodeId& provider) {
    std::optional<net::NodeId> host;
    {
        auto held = co_await lock_engine(node);
        auto look = [project_id](EngineCore& core) -> std::optional<net::NodeId> {
            auto it = core.registry.find(project_id);
            if (it == core.registry.end() || !it->second.host.addr) return std::nullopt;
            return it->second.host.addr->id();
        };
        host = co_await with_core(node, held, std::move(look));
    }
    if (host && *host == provider) co_return;
    if (auto member = node.peer_member(provider)) {
        if (co_await member_may_fetch(node, project_id, *member)) co_return;
    }
    throw P2pError("blob provider is neither the project's host nor an admitted member");
}

using OnVerified = std::function<asio::awaitable<void>()>;

// What runs beside a download besides its own work: `watch` may set the download's watchers
// and gives a task that runs on the same connection until the download is over (it is then
// cancelled, and the download waits for it); `on_verified` runs once the bytes matched their
// hash, while the blob's file is synced.
struct Beside {
    using Task = std::function<asio::awaitable<void>()>;
    std::function<Task(const std::shared_ptr<net::Connection>&, net::blobs::DownloadOptions&)> watch;
    OnVerified on_verified;
};

// Runs the download, giving up when no bytes arrive for `stall` before all of them are in.
asio::awaitable<void> download_watched(std::shared_ptr<net::Connection> conn, net::blobs::BlobStore& store,
                                       net::blobs::Hash hash, std::uint64_t cap, std::chrono::milliseconds stall,
                                       Beside beside) {
    namespace ex = asio::experimental;
    using clock = std::chrono::steady_clock;
    auto last = std::make_shared<clock::time_point>(clock::now());
    auto received_all = std::make_shared<bool>(false);
    net::blobs::DownloadOptions opts;
    opts.max_size = cap;
    opts.on_progress = [last](std::uint64_t) {
        *last = clock::now();
        return true;
    };
    if (beside.on_verified) {
        opts.on_verified = [received_all, on_verified = std::move(beside.on_verified)](const net::blobs::Hash&) {
            *received_all = true;
            return on_verified();
        };
    }
    Beside::Task alongside;
    if (beside.watch) alongside = beside.watch(conn, opts);
    auto executor = co_await asio::this_coro::executor;
    auto watch = [last, stall, received_all]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            // Nothing more comes from the provider: the local pass is not a stall.
            if (*received_all) {
                t.expires_at(clock::time_point::max());
                co_await t.async_wait(asio::use_awaitable);
                continue;
            }
            const auto due = *last + stall;
            if (clock::now() >= due) co_return;
            t.expires_at(due);
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    // Never done by itself: the download or the stall ends the group, and cancels it.
    auto beside_task = [alongside = std::move(alongside)]() -> asio::awaitable<void> {
        if (alongside) co_await alongside();
        asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await idle.async_wait(asio::use_awaitable);
    };
    auto fetch = net::blobs::download(std::move(conn), store, hash, std::move(opts));
    auto [order, e1, e2, e3] =
        co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(fetch), ex::deferred),
                                         asio::co_spawn(executor, watch(), ex::deferred),
                                         asio::co_spawn(executor, beside_task(), ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)e2;
    (void)e3;
    if (order[0] == 1) throw P2pError("blob download stalled");
    if (e1) std::rethrow_exception(e1);
}

}  // namespace

namespace {

asio::awaitable<void> download_then(EngineNode& node, net::Endpoint& endpoint, const std::string& ticket_text,
                                    std::uint64_t cap, std::optional<Bytes> announcement, BlobFetchOptions options,
                                    Beside beside) {
    const auto ticket = parse_blob_ticket(ticket_text);
    auto& store = store_of(node);
    std::exception_ptr failure;
    std::shared_ptr<net::Connection> conn;
    try {
        conn = co_await endpoint.connect(ticket.provider, std::string(net::blobs::kBlobsAlpn));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("dialing blob provider", failure);
    net::SendStream announce;
    try {
        announce = co_await conn->open_uni();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("opening blob announce stream", failure);
    // Built before the co_await: g++ 12 mishandles temporaries inside its arguments.
    const Bytes frame = announcement ? std::move(*announcement) : Bytes();
    co_await write_frame(announce, frame);
    try {
        announce.finish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("closing blob announce stream", failure);
    try {
        co_await download_watched(conn, store, ticket.hash, cap, options.stall_timeout, std::move(beside));
    } catch (const net::blobs::BlobError& e) {
        if (e.kind() == net::blobs::BlobError::Kind::TooLarge) throw too_large();
        failure = std::current_exception();
    } catch (const P2pError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("fetching blob", failure);
}

}  // namespace

asio::awaitable<void> download_blob(EngineNode& node, net::Endpoint& endpoint, const std::string& ticket_text,
                                    std::uint64_t cap, std::optional<Bytes> announcement, BlobFetchOptions options) {
    co_await download_then(node, endpoint, ticket_text, cap, std::move(announcement), options, Beside{});
}

namespace {

// Brings the ticket's blob into the local store unless it is there already; `beside` watches
// the download, and its on_verified runs once the bytes are all in and checked (beside the
// blob's sync when it is downloaded, after the check that it is local otherwise).
asio::awaitable<void> ensure_local(EngineNode& node, net::Endpoint& endpoint, const std::string& project_id,
                                   const std::string& ticket_text, std::uint64_t cap, BlobFetchOptions options,
                                   Beside beside = {}) {
    const auto ticket = parse_blob_ticket(ticket_text);
    auto& store = store_of(node);
    bool local = ticket.hash == net::blobs::Hash::empty();
    if (!local) {
        try {
            local = co_await store.status(ticket.hash) == net::blobs::BlobStatus::Complete;
        } catch (const std::exception&) {
            local = false;
        }
    }
    if (!local) {
        co_await require_trusted_provider(node, project_id, ticket.provider.id());
        co_await download_then(node, endpoint, ticket_text, cap, std::nullopt, options, std::move(beside));
    } else if (beside.on_verified) {
        co_await beside.on_verified();
    }
}

}  // namespace

namespace {

// How much of a blob is held in memory while the key of its seal is being found. A provider that
// takes longer to answer than this much of the blob takes to arrive leaves the PDF to be opened
// from the stored blob afterwards.
constexpr std::uint64_t kEarlyHoldMax = 16 << 20;
// How far the decryption may fall behind the store before the store waits for it.
constexpr std::uint64_t kEarlyQueueMax = 8 << 20;

// A fetched PDF opened while its blob streams in. The key of a seal is found from the digests
// at the blob's end, so as soon as the blob's first bytes (the nonce and the ciphertext's
// length) are in, the provider is asked for those digests with a range read; once the key is
// found, each run of the blob is opened into the PDF as it is stored. Nothing early is taken
// on trust: once the whole blob has matched its hash, what the provider's range gave must be the
// blob's own trailer (else the fetch fails as a download from a provider that lies), and the
// seal's tag is checked over the stored ciphertext. A provider that serves no ranges (an older
// build), an answer that leads to no key, or one too late, leaves the PDF to be opened from the
// stored blob afterwards, as it always was.
//
// The work is shared out so that neither side waits on the other: the store's thread, which
// has just hashed and written a run, takes it into the seal's tag while it is in its cache, and
// a thread of the opening's own decrypts the runs and writes them to the PDF, at most
// kEarlyQueueMax behind. Runs stored before the key was found are taken into the tag by that
// thread, in order, before any later one.
class EarlyOpen : public std::enable_shared_from_this<EarlyOpen> {
public:
    EarlyOpen(std::shared_ptr<MembershipAuth> auth, std::string project_id, net::blobs::Hash hash,
              std::shared_ptr<net::blobs::BlobStore> store, std::shared_ptr<base::rt::WorkerPool> pool, PlainSink sink)
        : auth_(std::move(auth)),
          project_id_(std::move(project_id)),
          hash_(hash),
          store_(std::move(store)),
          pool_(std::move(pool)),
          sink_(std::move(sink)) {}
    EarlyOpen(const EarlyOpen&) = delete;
    EarlyOpen& operator=(const EarlyOpen&) = delete;
    // Only when the fetch went away without stop() or finish(): the thread stops after its run.
    ~EarlyOpen() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            give_up_locked();
        }
        changed_.notify_all();
        worker_.join();
    }

    // Watches the download's bytes; the task asks for the seal's trailer once the head is in.
    Beside::Task watch(const std::shared_ptr<net::Connection>& conn, net::blobs::DownloadOptions& opts) {
        auto self = shared_from_this();
        opts.on_arrival = [self](const net::blobs::Hash&, std::uint64_t size, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) { self->arrived(size, offset, bytes); };
        opts.on_stored = [self](const net::blobs::Hash&, std::uint64_t offset,
                                const net::blobs::BlobStore::StoredRun& run) { self->stored(offset, run); };
        return [self, conn] { return self->ask_trailer(conn); };
    }

    // Once the blob has matched its hash, every run of it stored: the PDF's size when it was
    // opened early (all of it written, its tag checked); none when it is to be opened from the
    // stored blob. Throws BlobError(Protocol) when the provider's range disagrees with the blob,
    // the sink's failures and BlobFetchError Decrypt.
    asio::awaitable<std::optional<std::uint64_t>> finish();

    // After a failure of the fetch: nothing more is written, and the thread has ended.
    asio::awaitable<void> stop() {
        {
            std::lock_guard lock(mutex_);
            give_up_locked();
        }
        changed_.notify_all();
        co_await join();
    }

private:
    struct Run {
        std::uint64_t offset = 0;
        // Held, not copied: the store's writer leaves it alone until it is let go.
        net::blobs::BlobStore::StoredRun bytes;
        bool in_tag = false;
    };

    // On the executor, the blob's bytes in order as they arrive.
    void arrived(std::uint64_t size, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        if (head_ready_) return;
        size_ = size;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSealedHeadMax));
        if (offset == head_.size()) {
            const std::size_t take = std::min(want - head_.size(), bytes.size());
            head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (head_.size() < want) return;
        head_ready_ = true;
        layout_ = read_sealed_layout(head_, size);
        if (head_in_) head_in_->notify();
    }

    // On a thread of the store, one run at a time, in order.
    void stored(std::uint64_t offset, const net::blobs::BlobStore::StoredRun& run) {
        std::shared_ptr<Opening> open;
        bool in_tag = false;
        const std::size_t size = run->size();
        {
            std::unique_lock lock(mutex_);
            if (off_) return;
            if (!open_ && queued_ + size > kEarlyHoldMax) {
                give_up_locked();
                return;
            }
            if (open_) changed_.wait(lock, [&] { return off_ || queued_ < kEarlyQueueMax; });
            if (off_) return;
            open = open_;
            // Runs ahead of it still wait for the tag: it goes after them.
            in_tag = open && outside_tag_ == 0;
        }
        if (in_tag) open->opener->authenticate(open->ciphertext_in(offset, *run).second);
        {
            std::lock_guard lock(mutex_);
            if (off_) return;
            queued_ += size;
            if (!in_tag) ++outside_tag_;
            runs_.push_back(Run{offset, run, in_tag});
        }
        changed_.notify_all();
    }

    // The opening's own thread: each run into the tag when the store's thread could not take
    // it, decrypted, and written. The PDF's failures are the PDF's: the blob goes on into the
    // store, and the fetch reports them once it is there.
    void open_runs(const std::shared_ptr<Opening>& open) {
        Bytes plain;
        for (;;) {
            Run run;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return off_ || ended_ || !runs_.empty(); });
                if (off_ || runs_.empty()) return;
                run = std::move(runs_.front());
                runs_.pop_front();
            }
            try {
                const auto [at, part] = open->ciphertext_in(run.offset, *run.bytes);
                if (!run.in_tag) open->opener->authenticate(part);
                if (!part.empty()) {
                    plain.resize(part.size());
                    open->opener->decrypt_at(at, part, plain);
                    open->sink(open->tag_at - open->begin, plain);
                }
                open->keep_tag(run.offset, *run.bytes);
            } catch (...) {
                {
                    std::lock_guard lock(mutex_);
                    if (!failure_) failure_ = std::current_exception();
                    give_up_locked();
                }
                changed_.notify_all();
                return;
            }
            const std::size_t size = run.bytes->size();
            // Given back before the store's thread is let on, so its writer fills this buffer
            // again rather than a fresh one.
            run.bytes.reset();
            {
                std::lock_guard lock(mutex_);
                if (!run.in_tag) --outside_tag_;
                queued_ -= size;
            }
            changed_.notify_all();
        }
    }

    void give_up_locked() {
        off_ = true;
        runs_.clear();
        queued_ = 0;
    }
    void give_up() {
        {
            std::lock_guard lock(mutex_);
            give_up_locked();
        }
        changed_.notify_all();
    }

    // Waits, off the executor, for the opening's thread to end.
    asio::awaitable<void> join() {
        if (!worker_.joinable()) co_return;
        auto wait = [self = shared_from_this()] { self->worker_.join(); };
        co_await run_blocking(*pool_, std::move(wait));
    }

    // The provider's trailer, and from it the key. Its failures only leave the PDF to be opened
    // afterwards, where the stored blob tells the real ones (a key this member lacks, a broken
    // seal); a failure of the connection fails the download beside it too. Only a cancellation
    // comes out.
    asio::awaitable<void> ask_trailer(std::shared_ptr<net::Connection> conn) {
        head_in_.emplace(co_await asio::this_coro::executor);
        while (!head_ready_) co_await head_in_->wait();
        if (!layout_ || layout_->body_size < base::crypto::kXChaChaTagBytes) {
            give_up();
            co_return;
        }
        std::exception_ptr failure;
        try {
            auto range = co_await net::blobs::read_range(conn, hash_, layout_->trailer_offset(), kSealedTrailer);
            said_ = range;
            if (range.size != size_) {
                give_up();
                co_return;
            }
            auto open = std::make_shared<Opening>();
            open->opener = co_await open_content_for_doc(auth_, project_id_, head_, range.bytes);
            open->begin = layout_->body_offset;
            open->end = layout_->trailer_offset();
            open->tag_at = open->end - base::crypto::kXChaChaTagBytes;
            open->sink = sink_;
            std::lock_guard lock(mutex_);
            if (off_ || ended_) co_return;
            // Not holding the opening: it joins the thread before it goes.
            worker_ = std::thread([this, open] { open_runs(open); });
            open_ = std::move(open);
        } catch (const net::blobs::BlobError& e) {
            // An answer that breaks the protocol is no answer to trust; an older build's
            // refusal, or none, leaves nothing to check.
            if (e.kind() == net::blobs::BlobError::Kind::Protocol) said_wrong_ = true;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            std::rethrow_exception(failure);
        }
        give_up();
    }

    const std::shared_ptr<MembershipAuth> auth_;
    const std::string project_id_;
    const net::blobs::Hash hash_;
    const std::shared_ptr<net::blobs::BlobStore> store_;
    const std::shared_ptr<base::rt::WorkerPool> pool_;
    const PlainSink sink_;

    // The executor's.
    Bytes head_;
    std::uint64_t size_ = 0;
    bool head_ready_ = false;
    std::optional<SealedLayout> layout_;
    std::optional<net::detail::Signal> head_in_;
    std::optional<net::blobs::BlobRange> said_;  // the provider's answer to the range read
    bool said_wrong_ = false;                    // an answer that broke the protocol
    std::thread worker_;

    // Shared with the store's threads and the opening's own.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Opening> open_;  // set once the key is found
    std::deque<Run> runs_;           // stored, not yet opened
    std::uint64_t queued_ = 0;       // their bytes
    std::size_t outside_tag_ = 0;    // of them, those not yet taken into the tag
    bool ended_ = false;             // every run is stored
    bool off_ = false;               // nothing more is opened early
    std::exception_ptr failure_;     // of the PDF's writing
};

asio::awaitable<std::optional<std::uint64_t>> EarlyOpen::finish() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    // Opens what is left, then ends.
    co_await join();
    std::shared_ptr<Opening> open;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        if (!off_) open = open_;
        failure = failure_;
        // A key found from now on comes too late: the stored blob is read instead.
        give_up_locked();
    }
    if (said_ || said_wrong_) {
        // The blob has matched its hash: its own trailer is known now.
        bool agrees = !said_wrong_ && layout_ && said_->size == size_ && said_->bytes.size() == kSealedTrailer;
        if (agrees) {
            const auto own = co_await store_->read_at(hash_, layout_->trailer_offset(), kSealedTrailer);
            agrees = own == said_->bytes;
        }
        if (!agrees) {
            throw net::blobs::BlobError(net::blobs::BlobError::Kind::Protocol,
                                        "provider's range read disagrees with the blob");
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (!open) co_return std::nullopt;
    if (!open->opener->verify(open->tag)) {
        throw decrypt_error(ContentKeyError{ContentKeyError::Kind::Other, "Decryption error: aead::Error"});
    }
    co_return open->tag_at - open->begin;
}

}  // namespace

asio::awaitable<Bytes> fetch_blob(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                  std::string ticket_text, std::uint64_t cap, BlobFetchOptions options) {
    co_await ensure_local(node, endpoint, project_id, ticket_text, cap, options);
    co_return co_await read_local_blob(node, std::move(project_id), ticket_text, cap);
}

asio::awaitable<std::uint64_t> fetch_blob_to_file(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                  std::string ticket_text, std::uint64_t cap, std::filesystem::path tmp,
                                                  BlobFetchOptions options) {
    struct Out {
        std::filesystem::path path;
        base::Fd fd;
        std::uint64_t written = 0;
        std::uint64_t flushed = 0;  // handed to writeback so far
    };
    auto out = std::make_shared<Out>();
    out->path = std::move(tmp);
    out->fd = base::Fd(::open(out->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out->fd) throw P2pError("writing fetched PDF: create " + out->path.string() + ": " + std::strerror(errno));
    std::exception_ptr failure;
    std::uint64_t size = 0;
    std::shared_ptr<EarlyOpen> early;
    try {
        PlainSink write = [out](std::uint64_t total, std::span<const std::uint8_t> piece) {
            try {
                base::write_all(out->fd.get(), base::as_text(piece), out->path);
                out->written += piece.size();
                if (out->written - out->flushed >= kWritebackStep) {
                    // Writeback starts now rather than at the sync, which is then left only the
                    // tail to wait for. Only a hint: a failure shows in the sync.
                    (void)::sync_file_range(out->fd.get(), static_cast<off_t>(out->flushed),
                                            static_cast<off_t>(out->written - out->flushed), SYNC_FILE_RANGE_WRITE);
                    out->flushed = out->written;
                }
                // Synced on this thread, not the caller's: the last piece is in.
                if (out->written == total) base::fsync_file(out->fd.get(), out->path);
            } catch (const std::exception& e) {
                throw P2pError(std::string("writing fetched PDF: ") + e.what());
            }
        };
        const auto ticket = parse_blob_ticket(ticket_text);
        store_of(node);
        early = std::make_shared<EarlyOpen>(node.membership, project_id, ticket.hash, node.blob_store, node.pool, write);
        Beside beside;
        beside.watch = [early](const std::shared_ptr<net::Connection>& conn, net::blobs::DownloadOptions& opts) {
            return early->watch(conn, opts);
        };
        // Unless it was opened as the blob came in, the PDF is opened from the blob's checked
        // bytes while the store syncs the blob's own file; the fetch ends only once both files
        // are on disk.
        bool opened = false;
        OnVerified open_pdf = [&, early]() -> asio::awaitable<void> {
            opened = true;
            if (auto early_size = co_await early->finish()) {
                size = *early_size;
            } else {
                size = co_await read_local_blob_into(node, project_id, ticket_text, cap, write);
            }
            if (size > 0) co_return;
            try {
                base::fsync_file(out->fd.get(), out->path);
            } catch (const std::exception& e) {
                throw P2pError(std::string("writing fetched PDF: ") + e.what());
            }
        };
        beside.on_verified = open_pdf;
        co_await ensure_local(node, endpoint, project_id, ticket_text, cap, options, std::move(beside));
        // A fetch of the same blob beside this one completed it first: this one downloaded
        // nothing, and the PDF is opened from the store now.
        if (!opened) co_await open_pdf();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing is written to the file from here on.
        if (early) co_await early->stop();
        // Only while the name is still this file: a caller that gave up on this fetch may have
        // handed the name to another one since.
        struct stat mine {
        }, named{};
        if (::fstat(out->fd.get(), &mine) == 0 && ::lstat(out->path.c_str(), &named) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            ::unlink(out->path.c_str());
        }
        out->fd = base::Fd();
        std::rethrow_exception(failure);
    }
    out->fd = base::Fd();
    co_return size;
}

}  // namespace norvex::p2p
