#include "net/relay/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/crypto/secret.hpp"
#include "base/crypto/sha2.hpp"
#include "base/log.hpp"
#include "net/core/signal.hpp"
#include "net/relay/frame.hpp"

namespace norvex::net::relay {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr std::string_view kUpgradeRequired =
    "HTTP/1.1 426 Upgrade Required\r\nUpgrade: norvex-relay/1\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: norvex-relay/1\r\nConnection: Upgrade\r\n\r\n";
// How long a closing connection waits for the client to read its last frame.
constexpr auto kLinger = std::chrono::seconds(2);
// Descriptors kept for everything but client connections (the listener, logs, the resolver).
constexpr rlim_t kReservedDescriptors = 32;
// Waits between accepts while the process is out of descriptors or memory.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
// PeerGone answers remembered per client (for their once-a-second limit).
constexpr std::size_t kGoneRemembered = 4096;

// Connections the descriptor limit leaves room for.
std::size_t descriptor_budget() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return lim.rlim_cur > 2 * kReservedDescriptors ? static_cast<std::size_t>(lim.rlim_cur - kReservedDescriptors)
                                                   : static_cast<std::size_t>(lim.rlim_cur / 2);
}

// Accept failures that the next accept cannot clear by itself.
bool out_of_resources(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::string addr_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string short_id(const RawId& id) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

}  // namespace

struct Session;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& i, ServerOptions o)
        : io(i), opts(std::move(o)), tls(asio::ssl::context::tls_server), acceptor(i) {}

    asio::io_context& io;
    ServerOptions opts;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    std::vector<base::crypto::Sha256Digest> token_digests;
    std::unordered_map<RawId, std::shared_ptr<Session>, RawIdHash> clients;
    std::set<std::shared_ptr<Session>> sessions;  // every connection, registered or not
    // Connections not registered yet, oldest first, and how many of them each address has.
    std::list<std::shared_ptr<Session>> pending;
    std::map<asio::ip::address, std::size_t> pending_by_address;
    std::size_t session_cap = 0;     // from the descriptor limit, at start
    std::size_t effective_clients = 0;
    std::size_t queued_bytes = 0;    // waiting to be written, over all clients
    Clock::time_point crowd_logged;  // the last "at the cap" line
    bool stopped = false;

    bool token_ok(const RelayToken& token) const;
    asio::awaitable<void> accept_loop();
    void admit(tcp::socket sock);
    void add_pending(const std::shared_ptr<Session>& s);
    void leave_pending(Session& s);
    bool evict_oldest_pending(const asio::ip::address* from);
    bool evict_from_busiest();
    void log_crowd(std::string_view what);
    asio::awaitable<void> serve(std::shared_ptr<Session> s);
    void forward(Session& from, std::span<const std::uint8_t> body);
};

struct Session : std::enable_shared_from_this<Session> {
    Session(asio::io_context& io, asio::ssl::context& ctx, tcp::socket sock, std::size_t& total)
        : tls(std::move(sock), ctx), wake(io.get_executor()), deadline(io), watchdog(io), queued_total(total) {}

    TlsStream tls;
    tcp::endpoint peer;
    std::optional<RawId> id;
    FrameReader reader;
    Bytes out;      // frames waiting for the writer
    Bytes writing;  // the batch being written
    std::size_t out_packets = 0;
    bool closing = false;  // write what is queued, then end
    bool shut_down = false;
    bool evicted = false;  // closed to make room: not worth a line of its own
    bool writer_idle = false;  // only an idle writer needs waking (a timer update each time)
    net::detail::Signal wake;
    asio::steady_timer deadline;
    asio::steady_timer watchdog;
    Clock::time_point last_heard = Clock::now();
    double bucket = -1;  // filled on first use: a client starts with a full second's worth
    Clock::time_point bucket_at;
    std::unordered_map<RawId, Clock::time_point, RawIdHash> gone_sent;
    std::size_t& queued_total;  // the relay's count of bytes waiting over all clients
    std::optional<std::list<std::shared_ptr<Session>>::iterator> pending_at;

    std::string name() const { return id ? short_id(*id) : addr_text(peer); }

    // Bytes this session no longer holds for writing leave the relay's count.
    void release(std::size_t n) { queued_total -= std::min(queued_total, n); }

    // Queues a frame unless the client's queue is full (then the datagram is lost, as on any
    // congested path).
    // Only the few frames of the handshake (Accept, a Deny) are never dropped.
    bool queue(FrameType type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               const ServerOptions& o, bool droppable) {
        if (closing || shut_down) return false;
        std::size_t size = kFrameHeaderSize + a.size() + b.size();
        if (droppable && (out.size() + size > o.queue_bytes || queued_total + size > o.total_queue_bytes ||
                          (o.queue_packets != 0 && out_packets >= o.queue_packets))) {
            return false;
        }
        append_frame(out, type, a, b);
        queued_total += size;
        ++out_packets;
        if (writer_idle) {
            writer_idle = false;
            wake.notify();
        }
        return true;
    }

    void end_with(std::string_view reason) {
        if (closing || shut_down) return;
        append_frame(out, FrameType::Deny, bytes_of(reason));
        queued_total += kFrameHeaderSize + reason.size();
        closing = true;
        wake.notify();
    }

    void shut() {
        if (shut_down) return;
        shut_down = true;
        // What is still queued or being written goes with the connection.
        release(out.size() + writing.size());
        asio::error_code ec;
        tls.lowest_layer().close(ec);
        deadline.cancel();
        watchdog.cancel();
        wake.notify();
    }

    bool take_from_bucket(std::size_t n, std::uint64_t rate) {
        if (rate == 0) return true;
        auto now = Clock::now();
        const double cap = static_cast<double>(rate);
        if (bucket < 0) {
            bucket = cap;
        } else {
            double elapsed = std::chrono::duration<double>(now - bucket_at).count();
            bucket = std::min(cap, bucket + elapsed * cap);
        }
        bucket_at = now;
        if (bucket < static_cast<double>(n)) return false;
        bucket -= static_cast<double>(n);
        return true;
    }
};

namespace {

asio::awaitable<Frame> read_frame(Session& s) {
    for (;;) {
        if (auto f = s.reader.next()) co_return *f;
        std::size_t n = co_await s.tls.async_read_some(span_buffer(s.reader.prepare()),
                                                       asio::use_awaitable);
        s.reader.commit(n);
        s.last_heard = Clock::now();
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    for (;;) {
        while (s->out.empty()) {
            if (s->closing || s->shut_down) co_return;
            s->writer_idle = true;
            co_await s->wake.wait();
            s->writer_idle = false;
        }
        s->writing.swap(s->out);
        s->out.clear();
        s->out_packets = 0;
        co_await asio::async_write(s->tls, asio::buffer(s->writing), asio::use_awaitable);
        if (!s->shut_down) s->release(s->writing.size());
        s->writing.clear();
    }
}

asio::awaitable<void> silence_watch(std::shared_ptr<Session> s, std::chrono::milliseconds limit) {
    for (;;) {
        s->watchdog.expires_after(limit / 3);
        co_await s->watchdog.async_wait(asio::use_awaitable);
        if (Clock::now() - s->last_heard > limit) throw ProtocolError("client went silent");
    }
}

}  // namespace

bool Server::State::token_ok(const RelayToken& token) const {
    if (token_digests.empty()) return opts.allow_open;
    // Digests of equal length, compared without an early exit: neither the length nor any
    // prefix of a configured token shows in the timing.
    auto given = base::crypto::sha256(token.bytes());
    bool ok = false;
    for (const auto& d : token_digests) ok |= base::crypto::constant_time_equal(d, given);
    base::crypto::secure_wipe(given.data(), given.size());
    return ok;
}

void Server::State::forward(Session& from, std::span<const std::uint8_t> body) {
    Datagram d = read_datagram(body);
    if (!from.take_from_bucket(d.data.size(), opts.rate)) return;
    auto it = clients.find(d.peer);
    if (it != clients.end()) {
        it->second->queue(FrameType::Recv, *from.id, d.data, opts, true);
        return;
    }
    // Tell the sender its destination is not here, so a dial fails fast; at most once a second
    // per destination, so a stream of packets to a missing peer is not answered in kind.
    auto now = Clock::now();
    if (!from.gone_sent.contains(d.peer) && from.gone_sent.size() >= kGoneRemembered) {
        std::erase_if(from.gone_sent, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(1); });
        // A client naming thousands of absent peers a second gets no more answers than that.
        if (from.gone_sent.size() >= kGoneRemembered) return;
    }
    auto& last = from.gone_sent[d.peer];
    if (last != Clock::time_point() && now - last < std::chrono::seconds(1)) return;
    last = now;
    from.queue(FrameType::PeerGone, d.peer, {}, opts, true);
}

asio::awaitable<void> Server::State::accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(io);
    auto backoff = kAcceptBackoffMin;
    while (!stopped) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (stopped) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            if (!out_of_resources(ec)) continue;  // that one connection is gone; the next may come
            // Retrying at once would fail the same way, as fast as the loop turns. Make room by
            // closing the oldest unregistered connection and give it a moment; with nothing to
            // close, wait longer each time.
            log_crowd(fmt::format("cannot accept ({}); closing the oldest unregistered connection", ec.message()));
            const bool room = evict_from_busiest();
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            backoff = room ? kAcceptBackoffMin : std::min(backoff * 2, kAcceptBackoffMax);
            continue;
        }
        backoff = kAcceptBackoffMin;
        admit(std::move(sock));
    }
}

void Server::State::admit(tcp::socket sock) {
    asio::error_code pec;
    const tcp::endpoint peer = sock.remote_endpoint(pec);
    if (pec) return;  // gone before we looked
    // Datagrams must not wait for Nagle's algorithm: QUIC paces and acknowledges itself.
    sock.set_option(tcp::no_delay(true), pec);
    if (sessions.size() >= session_cap && !evict_from_busiest()) {
        log_crowd("every connection the descriptor limit allows is registered; turning a newcomer away");
        return;  // the socket closes here
    }
    const asio::ip::address from = peer.address();
    if (auto it = pending_by_address.find(from); it != pending_by_address.end() && it->second >= opts.max_pending_per_address) {
        log_crowd("unregistered connections of one address at their cap; closing the oldest");
        evict_oldest_pending(&from);
    } else if (pending.size() >= opts.max_pending) {
        log_crowd("unregistered connections at their cap; closing the oldest");
        evict_from_busiest();
    }
    auto s = std::make_shared<Session>(io, tls, std::move(sock), queued_bytes);
    s->peer = peer;
    sessions.insert(s);
    add_pending(s);
    asio::co_spawn(io, serve(s), asio::detached);
}

void Server::State::add_pending(const std::shared_ptr<Session>& s) {
    s->pending_at = pending.insert(pending.end(), s);
    ++pending_by_address[s->peer.address()];
}

void Server::State::leave_pending(Session& s) {
    if (!s.pending_at) return;
    pending.erase(*s.pending_at);
    s.pending_at.reset();
    auto it = pending_by_address.find(s.peer.address());
    if (it != pending_by_address.end() && --it->second == 0) pending_by_address.erase(it);
}

// Closes the oldest connection that has not registered (of `from` when given); false when
// there is none.
bool Server::State::evict_oldest_pending(const asio::ip::address* from) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (from != nullptr && (*it)->peer.address() != *from) continue;
        std::shared_ptr<Session> victim = *it;
        leave_pending(*victim);
        victim->evicted = true;
        victim->shut();
        return true;
    }
    return false;
}

// Room is made at the expense of the address holding the most unregistered connections: one
// that floods the relay only ever pushes out its own.
bool Server::State::evict_from_busiest() {
    const auto busiest = std::max_element(pending_by_address.begin(), pending_by_address.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest == pending_by_address.end()) return false;
    const asio::ip::address from = busiest->first;
    return evict_oldest_pending(&from);
}

// Under a flood these would come by the thousand: one line a minute says what is going on.
void Server::State::log_crowd(std::string_view what) {
    const auto now = Clock::now();
    if (crowd_logged != Clock::time_point() && now - crowd_logged < std::chrono::minutes(1)) return;
    crowd_logged = now;
    base::logf("norvex-relay: {} ({} connections, {} unregistered)", what, sessions.size(), pending.size());
}

asio::awaitable<void> Server::State::serve(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    s->deadline.expires_after(opts.auth_timeout);
    s->deadline.async_wait([weak = std::weak_ptr<Session>(s)](const asio::error_code& ec) {
        if (ec) return;
        if (auto held = weak.lock()) held->shut();
    });
    std::string ended;
    try {
        co_await s->tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::string head;
        for (;;) {
            if (auto h = s->reader.http_head()) {
                head = std::move(*h);
                break;
            }
            std::size_t n = co_await s->tls.async_read_some(span_buffer(s->reader.prepare()),
                                                            asio::use_awaitable);
            s->reader.commit(n);
        }
        auto upgrade = http_header(head, "Upgrade");
        if (head.rfind("GET ", 0) != 0 || !upgrade || !header_has_token(*upgrade, kUpgradeProtocol)) {
            co_await asio::async_write(s->tls, asio::buffer(kUpgradeRequired), asio::use_awaitable);
            throw ProtocolError("not a relay client");
        }
        Nonce nonce;
        base::crypto::random_bytes(nonce);
        Bytes hello(kSwitching.begin(), kSwitching.end());
        Bytes frame = server_hello(nonce);
        hello.insert(hello.end(), frame.begin(), frame.end());
        co_await asio::async_write(s->tls, asio::buffer(hello), asio::use_awaitable);

        Frame f = co_await read_frame(*s);
        if (f.type != FrameType::ClientAuth) throw ProtocolError("expected client auth");
        ClientAuth auth = read_client_auth(f.body);
        const RawId& raw = auth.id.bytes();
        std::string deny;
        if (!auth.signature_valid(nonce)) {
            deny = "bad signature";
        } else if (!token_ok(auth.token)) {
            deny = "unauthorized";
        } else if (!clients.contains(raw) && clients.size() >= effective_clients) {
            deny = "server full";
        }
        if (!deny.empty()) {
            base::logf("norvex-relay: denied {} from {}: {}", short_id(raw), addr_text(s->peer),
                       deny);
            s->end_with(deny);
            co_await write_loop(s);
            throw ProtocolError(deny);
        }
        s->deadline.cancel();
        leave_pending(*s);
        s->id = raw;
        if (auto old = clients.find(raw); old != clients.end() && old->second != s) {
            base::logf("norvex-relay: {} replaced by a newer registration", short_id(raw));
            old->second->end_with("replaced");
        }
        clients[raw] = s;
        base::logf("norvex-relay: {} registered from {}", short_id(raw), addr_text(s->peer));
        std::string seen = addr_text(s->peer);
        s->queue(FrameType::Accept, bytes_of(seen), {}, opts, false);

        auto reader = [this, s]() -> asio::awaitable<void> {
            for (;;) {
                Frame fr = co_await read_frame(*s);
                switch (fr.type) {
                    case FrameType::Send:
                        forward(*s, fr.body);
                        break;
                    case FrameType::Ping:
                        // Dropped like a datagram when the client is not reading: a pinger that
                        // never reads must not make the relay hold its answers without end.
                        if (fr.body.size() <= 64) s->queue(FrameType::Pong, fr.body, {}, opts, true);
                        break;
                    case FrameType::ClientAuth:
                        throw ProtocolError("client authenticated twice");
                    default:
                        break;  // frames of later versions are skipped
                }
            }
        };
        namespace ex = asio::experimental;
        auto exec = co_await asio::this_coro::executor;
        auto [order, e1, e2, e3] =
            co_await ex::make_parallel_group(
                asio::co_spawn(exec, reader(), ex::deferred),
                asio::co_spawn(exec, write_loop(s), ex::deferred),
                asio::co_spawn(exec, silence_watch(s, opts.silence_limit), ex::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        for (auto& e : {e1, e2, e3}) {
            if (!e) continue;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                if (ended.empty()) ended = x.what();
            }
        }
    } catch (const std::exception& e) {
        ended = e.what();
    }

    if (s->id) {
        auto it = clients.find(*s->id);
        if (it != clients.end() && it->second == s) {
            clients.erase(it);
            base::logf("norvex-relay: {} disconnected{}", short_id(*s->id),
                       ended.empty() || s->closing ? "" : ": " + ended);
        }
    } else if (!s->closing && !stopped && !s->evicted) {
        base::logf("norvex-relay: connection from {} ended: {}", addr_text(s->peer), ended);
    }
    if (s->closing && !s->shut_down) {
        // A Deny went out: give the client a moment to read it before the socket goes, since
        // closing with its bytes unread could reset the connection under it.
        asio::error_code ec;
        s->tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
        s->deadline.expires_after(kLinger);
        s->deadline.async_wait([weak = std::weak_ptr<Session>(s)](const asio::error_code& e) {
            if (e) return;
            if (auto held = weak.lock()) held->shut();
        });
        std::array<std::uint8_t, 512> sink{};
        for (;;) {
            auto [rec, n] = co_await s->tls.next_layer().async_read_some(
                asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
            if (rec) break;
        }
    }
    s->shut();
    leave_pending(*s);
    sessions.erase(s);
}

std::shared_ptr<Server> Server::start(asio::io_context& io, ServerOptions options) {
    if (options.tokens.empty() && !options.allow_open) {
        throw std::runtime_error("a relay without tokens must be opened explicitly (allow_open)");
    }
    auto st = std::make_shared<State>(io, std::move(options));
    for (const auto& t : st->opts.tokens) st->token_digests.push_back(base::crypto::sha256(t.bytes()));
    // Registered clients get what the descriptors leave beside the unregistered ones.
    st->session_cap = std::max<std::size_t>(2, descriptor_budget());
    st->opts.max_pending = std::clamp<std::size_t>(st->opts.max_pending, 1, st->session_cap / 2);
    st->opts.max_pending_per_address = std::clamp<std::size_t>(st->opts.max_pending_per_address, 1, st->opts.max_pending);
    st->effective_clients = std::min(st->opts.max_clients, st->session_cap - st->opts.max_pending);
    if (st->effective_clients < st->opts.max_clients) {
        base::logf("norvex-relay: the descriptor limit allows {} clients, not {}", st->effective_clients,
                   st->opts.max_clients);
    }
    try {
        st->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        st->tls.use_certificate_chain(asio::buffer(st->opts.cert_pem));
        st->tls.use_private_key(asio::buffer(st->opts.key_pem), asio::ssl::context::pem);
        base::crypto::secure_wipe(st->opts.key_pem.data(), st->opts.key_pem.size());
        st->opts.key_pem.clear();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("relay certificate or key unusable: ") + e.what());
    }
    asio::error_code ec;
    st->acceptor.open(st->opts.listen.protocol(), ec);
    if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) st->acceptor.bind(st->opts.listen, ec);
    if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("relay cannot listen on " + addr_text(st->opts.listen) + ": " + ec.message());
    asio::co_spawn(io, st->accept_loop(), asio::detached);
    return std::shared_ptr<Server>(new Server(st));
}

Server::~Server() { stop(); }

asio::ip::tcp::endpoint Server::local_endpoint() const {
    asio::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

std::size_t Server::client_count() const { return state_->clients.size(); }

std::size_t Server::pending_count() const { return state_->pending.size(); }

void Server::stop() {
    auto& st = *state_;
    if (st.stopped) return;
    st.stopped = true;
    asio::error_code ec;
    st.acceptor.close(ec);
    auto all = st.sessions;
    for (const auto& s : all) s->shut();
}

}  // namespace norvex::net::relay
