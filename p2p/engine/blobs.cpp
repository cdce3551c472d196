#include "p2p/engine/blobs.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/codec/utf8.hpp"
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

asio::awaitable<Bytes> read_local_blob(EngineNode& node, std::string project_id, std::string ticket_text,
                                       std::uint64_t cap) {
    const auto ticket = parse_blob_ticket(ticket_text);
    std::exception_ptr failure;
    Bytes content;
    try {
        content = co_await store_of(node).get_bytes(ticket.hash);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("blob not in local store (fetch it first?)", failure);
    if (content.size() > cap) throw too_large();
    try {
        co_return co_await decrypt_content_for_doc(node.membership, project_id, content);
    } catch (const P2pError& e) {
        const auto* key = e.find<ContentKeyError>();
        throw P2pError::of(BlobFetchError{BlobFetchError::Kind::Decrypt, key ? *key : ContentKeyError{}});
    }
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

// Runs the download, giving up when no bytes arrive for `stall`.
asio::awaitable<void> download_watched(std::shared_ptr<net::Connection> conn, net::blobs::BlobStore& store,
                                       net::blobs::Hash hash, std::uint64_t cap, std::chrono::milliseconds stall) {
    namespace ex = asio::experimental;
    using clock = std::chrono::steady_clock;
    auto last = std::make_shared<clock::time_point>(clock::now());
    net::blobs::DownloadOptions opts;
    opts.max_size = cap;
    opts.on_progress = [last](std::uint64_t) {
        *last = clock::now();
        return true;
    };
    auto executor = co_await asio::this_coro::executor;
    auto watch = [last, stall]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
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

asio::awaitable<void> download_blob(EngineNode& node, net::Endpoint& endpoint, const std::string& ticket_text,
                                    std::uint64_t cap, std::optional<Bytes> announcement, BlobFetchOptions options) {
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
        co_await download_watched(conn, store, ticket.hash, cap, options.stall_timeout);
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

asio::awaitable<Bytes> fetch_blob(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                  std::string ticket_text, std::uint64_t cap, BlobFetchOptions options) {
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
        co_await download_blob(node, endpoint, ticket_text, cap, std::nullopt, options);
    }
    co_return co_await read_local_blob(node, std::move(project_id), ticket_text, cap);
}

}  // namespace norvex::p2p
