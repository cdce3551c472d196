#include "p2p/engine/blobs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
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
#include "p2p/auth/content.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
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

    void take(std::uint64_t offset, std::span<const std::uint8_t> piece) {
        const std::uint64_t piece_end = offset + piece.size();
        const std::uint64_t lo = std::max(offset, begin), hi = std::min(piece_end, tag_at);
        if (lo < hi) {
            const auto part = piece.subspan(static_cast<std::size_t>(lo - offset), static_cast<std::size_t>(hi - lo));
            out.resize(part.size());
            opener->update(part, out);
            sink(tag_at - begin, out);
        }
        const std::uint64_t tlo = std::max(offset, tag_at), thi = std::min(piece_end, end);
        for (std::uint64_t i = tlo; i < thi; ++i)
            tag[static_cast<std::size_t>(i - tag_at)] = piece[static_cast<std::size_t>(i - offset)];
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

// Runs the download, giving up when no bytes arrive for `stall` before all of them are in;
// `on_verified` runs once they matched the hash, while the blob's file is synced.
asio::awaitable<void> download_watched(std::shared_ptr<net::Connection> conn, net::blobs::BlobStore& store,
                                       net::blobs::Hash hash, std::uint64_t cap, std::chrono::milliseconds stall,
                                       OnVerified on_verified) {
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
    if (on_verified) {
        opts.on_verified = [received_all, on_verified = std::move(on_verified)](const net::blobs::Hash&) {
            *received_all = true;
            return on_verified();
        };
    }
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
    auto fetch = net::blobs::download(std::move(conn), store, hash, std::move(opts));
    auto [order, e1, e2] = co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(fetch), ex::deferred),
                                                            asio::co_spawn(executor, watch(), ex::deferred))
                               .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)e2;
    if (order[0] == 1) throw P2pError("blob download stalled");
    if (e1) std::rethrow_exception(e1);
}

}  // namespace

namespace {

asio::awaitable<void> download_then(EngineNode& node, net::Endpoint& endpoint, const std::string& ticket_text,
                                    std::uint64_t cap, std::optional<Bytes> announcement, BlobFetchOptions options,
                                    OnVerified on_verified) {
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
        co_await download_watched(conn, store, ticket.hash, cap, options.stall_timeout, std::move(on_verified));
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
    co_await download_then(node, endpoint, ticket_text, cap, std::move(announcement), options, {});
}

namespace {

// Brings the ticket's blob into the local store unless it is there already; `then` runs once
// its bytes are all in and checked (beside the blob's sync when it is downloaded, after the
// check that it is local otherwise).
asio::awaitable<void> ensure_local(EngineNode& node, net::Endpoint& endpoint, const std::string& project_id,
                                   const std::string& ticket_text, std::uint64_t cap, BlobFetchOptions options,
                                   OnVerified then = {}) {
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
        co_await download_then(node, endpoint, ticket_text, cap, std::nullopt, options, std::move(then));
    } else if (then) {
        co_await then();
    }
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
        // The PDF is opened from the blob's checked bytes while the store syncs the blob's own
        // file; the fetch ends only once both files are on disk.
        OnVerified open_pdf = [&]() -> asio::awaitable<void> {
            size = co_await read_local_blob_into(node, project_id, ticket_text, cap, write);
            if (size > 0) co_return;
            try {
                base::fsync_file(out->fd.get(), out->path);
            } catch (const std::exception& e) {
                throw P2pError(std::string("writing fetched PDF: ") + e.what());
            }
        };
        co_await ensure_local(node, endpoint, project_id, ticket_text, cap, options, std::move(open_pdf));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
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
