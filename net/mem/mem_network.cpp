/*
 * Simulates QUIC-style connections inside one process, without sockets. A dial looks up its target
 * by address in a shared Hub, the link state decides whether it fails, waits or goes on, and the
 * dialled endpoint then checks it and builds one MemConn that both sides reach through their own
 * MemConnection. Bytes travel through the Pipe queues of a MemStream: MemSend fills one and
 * MemRecv drains it. Blocked calls wait on a Signal and test their condition again after waking,
 * so a change they may be waiting for needs a notify. There are no locks, so calls belong on the
 * thread that runs the io_context.
 */
#include "net/mem/mem_network.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "net/core/signal.hpp"

namespace norvex::net::mem {
namespace detail {

using net::detail::Signal;

class MemEndpoint;

// One direction of a stream: bytes the sender wrote that the receiver has not read yet. The
// receiver's window bounds them, like QUIC credit that is only given back as the reader reads.
struct Pipe {
    Pipe(const asio::any_io_executor& ex, std::size_t w) : window(w), readable(ex), writable(ex) {}

    std::size_t window;
    std::deque<Bytes> chunks;
    std::size_t head = 0;  // bytes of chunks.front() already read
    // Unread bytes over all chunks, not counting the part of the front chunk before head. It has
    // to change together with chunks, because write computes its room from it.
    std::size_t buffered = 0;
    bool fin = false;
    // Set once the receiver has taken everything up to fin. From then on a reset has no effect,
    // and releasing the receiver sends no stop.
    bool eof_seen = false;
    std::optional<std::uint64_t> reset;    // by the sender
    std::optional<std::uint64_t> stopped;  // by the receiver
    Signal readable;
    Signal writable;

    void discard() {
        chunks.clear();
        head = 0;
        buffered = 0;
    }
    // Includes a stop by the receiver, so a sender that was told to stop does not also reset on
    // release.
    bool sender_done() const { return fin || reset || stopped; }
};

// A stream takes one of its opener's slots from open until both sides have let go. handles counts
// the send and receive ends of both sides; queued covers the time in accept_q, when the acceptor
// has no handles yet.
struct MemStream {
    std::uint64_t id = 0;
    bool bidi = true;
    int opener = 0;
    std::unique_ptr<Pipe> fwd;   // opener -> acceptor
    std::unique_ptr<Pipe> back;  // acceptor -> opener (bidirectional streams only)
    // Stays true after the stream is accepted, so a later write cannot queue it again; queued goes
    // back to false.
    bool announced = false;
    bool queued = false;
    int handles = 0;
    // Makes giving the slot back a one-time step; open_count is unsigned, and one decrement too
    // many could wrap it.
    bool holds_slot = true;

    void wake() {
        for (Pipe* p : {fwd.get(), back.get()}) {
            if (p) {
                p->readable.notify();
                p->writable.notify();
            }
        }
    }
};

// Both sides of one connection. Side 0 dialled, side 1 accepted.
struct MemConn : std::enable_shared_from_this<MemConn> {
    MemConn(const asio::any_io_executor& e, NodeId dialer, NodeId acceptor)
        : ex(e), ids{{dialer, acceptor}}, changed(e) {}

    asio::any_io_executor ex;
    std::array<NodeId, 2> ids;
    std::string alpn;
    Limits limits[2];  // what each side grants its peer
    std::weak_ptr<MemEndpoint> endpoints[2];
    // Each side's own view of the close. close_with fills both together, which is why is_closed
    // can test just one.
    std::optional<CloseInfo> close[2];
    std::deque<std::shared_ptr<MemStream>> accept_q[2][2];  // [side][bidi]
    std::uint64_t open_count[2][2] = {{0, 0}, {0, 0}};      // [opener][bidi]
    std::uint64_t next_seq[2][2] = {{0, 0}, {0, 0}};
    std::vector<std::weak_ptr<MemStream>> streams;
    // Shared by those waiting to accept, to open or for the close. A wake-up may be meant for
    // another of them, so each waits in a loop.
    Signal changed;

    bool is_closed() const { return close[0].has_value(); }

    // The first close stands; later ones leave the recorded reasons alone. Those reasons are
    // stored before anyone is woken, because lost reads them. Streams not yet accepted are dropped
    // from the queues, while the pipes keep their bytes for readers that still hold them.
    void close_with(int side, CloseInfo mine, CloseInfo theirs) {
        if (is_closed()) return;
        close[side] = std::move(mine);
        close[1 - side] = std::move(theirs);
        for (auto& q : accept_q) {
            for (auto& kind : q) kind.clear();
        }
        for (auto& w : streams) {
            if (auto s = w.lock()) s->wake();
        }
        streams.clear();
        changed.notify();
    }

    // If side 0 closes with code 5, its own record says by_peer false and side 1's has the same
    // code and reason with by_peer true. A reason longer than kMaxCloseReason is cut, not
    // rejected.
    void close_app(int side, std::uint64_t code, std::string_view reason) {
        reason = reason.substr(0, kMaxCloseReason);
        CloseInfo info{CloseInfo::Kind::Application, false, code, std::string(reason)};
        CloseInfo peer = info;
        peer.by_peer = true;
        close_with(side, std::move(info), std::move(peer));
    }

    // Only valid after the close, since it dereferences that side's reason.
    NetError lost(int side) const { return NetError::connection_lost(*close[side]); }

    // As in QUIC, the peer learns of a stream from the first thing sent on it: an accept keeps
    // waiting until the opener writes, finishes or resets. A bidirectional stream opened by side 0
    // goes to accept_q[1][1]. Sends by the acceptor come through here too and stop at the
    // announced test.
    void announce(const std::shared_ptr<MemStream>& s) {
        if (s->announced || is_closed()) return;
        s->announced = true;
        s->queued = true;
        accept_q[1 - s->opener][s->bidi ? 1 : 0].push_back(s);
        changed.notify();
    }

    // A bidirectional stream starts with 2 handles and gains 2 when accepted, so its slot comes
    // back after all 4 are released. If the opener drops both early, the count is 0 but queued
    // still holds the slot until the acceptor has taken the stream and let it go. The notify lets
    // an open waiting at the limit continue.
    void released(MemStream& s) {
        --s.handles;
        if (s.handles == 0 && !s.queued && s.holds_slot) {
            s.holds_slot = false;
            --open_count[s.opener][s.bidi ? 1 : 0];
            changed.notify();
        }
    }
};

class MemSend final : public net::detail::SendImpl {
public:
    MemSend(std::shared_ptr<MemConn> c, std::shared_ptr<MemStream> s, Pipe* p)
        : conn_(std::move(c)), stream_(std::move(s)), pipe_(p) {}

    std::uint64_t id() const override { return stream_->id; }

    // Takes what fits and returns that count; the caller sends the rest. With a window of 10 and 7
    // bytes buffered, a 5-byte span finds room for 3 and returns 3. It waits only when the window
    // is full, and an empty span returns 0 without announcing the stream.
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
        // The coroutine frame holds its own references, so the connection and the stream that owns
        // the pipe outlive a wait.
        auto conn = conn_;
        auto stream = stream_;
        for (;;) {
            if (pipe_->fin || pipe_->reset) throw NetError::stream_closed();
            if (pipe_->stopped) throw NetError::stream_stopped(*pipe_->stopped);
            if (conn->is_closed()) throw conn->lost(side());
            if (data.empty()) co_return 0;
            std::size_t room = pipe_->window - std::min(pipe_->window, pipe_->buffered);
            if (room > 0) {
                std::size_t n = std::min(room, data.size());
                pipe_->chunks.emplace_back(data.begin(), data.begin() + static_cast<long>(n));
                pipe_->buffered += n;
                pipe_->readable.notify();
                conn->announce(stream);
                co_return n;
            }
            co_await pipe_->writable.wait();
        }
    }

    // A stream finished without any write is announced here, so the acceptor still gets it and
    // reads an immediate end.
    void finish() override {
        if (pipe_->sender_done() || conn_->is_closed()) return;
        pipe_->fin = true;
        pipe_->readable.notify();
        conn_->announce(stream_);
    }

    // Still works after finish while the reader has not seen the end: the unread bytes go, and the
    // reader gets the code instead of the end. Waking writable is for a write blocked on this same
    // pipe, which then throws stream_closed.
    void reset(std::uint64_t code) override {
        if (pipe_->reset || pipe_->stopped || pipe_->eof_seen || conn_->is_closed()) return;
        pipe_->reset = code;
        pipe_->discard();
        pipe_->readable.notify();
        pipe_->writable.notify();
        conn_->announce(stream_);
    }

    // A finished stream keeps its buffered bytes for the reader; an unfinished one is reset so
    // that the peer does not wait for more. The reset comes first because it may queue the stream:
    // with released first, the count could reach 0 while queued is still false, and the slot would
    // be given back too early.
    void release() noexcept override {
        if (!pipe_->sender_done()) reset(0);
        conn_->released(*stream_);
    }

private:
    // fwd runs from opener to acceptor, so whoever sends on it is the opener. MemRecv::side is the
    // mirror image.
    int side() const { return pipe_ == stream_->fwd.get() ? stream_->opener : 1 - stream_->opener; }

    std::shared_ptr<MemConn> conn_;
    std::shared_ptr<MemStream> stream_;
    Pipe* pipe_;
};

class MemRecv final : public net::detail::RecvImpl {
public:
    MemRecv(std::shared_ptr<MemConn> c, std::shared_ptr<MemStream> s, Pipe* p)
        : conn_(std::move(c)), stream_(std::move(s)), pipe_(p) {}

    std::uint64_t id() const override { return stream_->id; }

    // The order of the tests decides what the caller sees: a stop or reset hides data, data comes
    // before the end, and the end before a lost connection. A finished stream therefore still ends
    // normally after the connection has closed.
    asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto conn = conn_;
        auto stream = stream_;
        for (;;) {
            if (pipe_->stopped) throw NetError::stream_closed();
            if (pipe_->reset) throw NetError::stream_reset(*pipe_->reset);
            if (pipe_->buffered > 0) {
                if (buf.empty()) co_return 0;
                std::size_t n = 0;
                // One read may span chunks. With chunks of 4 and 6 bytes and a 5-byte buffer, the
                // first pass takes 4 and pops the chunk, the second takes 1 and leaves head at 1;
                // buffered then drops from 10 to 5, which reopens the window for a blocked writer.
                while (n < buf.size() && !pipe_->chunks.empty()) {
                    Bytes& front = pipe_->chunks.front();
                    std::size_t take = std::min(buf.size() - n, front.size() - pipe_->head);
                    std::memcpy(buf.data() + n, front.data() + pipe_->head, take);
                    n += take;
                    pipe_->head += take;
                    if (pipe_->head == front.size()) {
                        pipe_->chunks.pop_front();
                        pipe_->head = 0;
                    }
                }
                pipe_->buffered -= n;
                pipe_->writable.notify();
                co_return n;
            }
            if (pipe_->fin) {
                pipe_->eof_seen = true;
                co_return std::nullopt;
            }
            // Data that arrived before a close is still delivered; only then does the loss show.
            if (conn->is_closed()) throw conn->lost(side());
            if (buf.empty()) co_return 0;
            co_await pipe_->readable.wait();
        }
    }

    // With fin set and nothing left to read, the stream counts as read to its end and no stop is
    // recorded. Otherwise the unread bytes are dropped, and a sender that has not finished gets
    // stream_stopped with this code from its next or blocked write.
    void stop(std::uint64_t code) override {
        if (pipe_->stopped || pipe_->reset || conn_->is_closed()) return;
        if (pipe_->fin && pipe_->buffered == 0) {
            pipe_->eof_seen = true;
            return;
        }
        pipe_->stopped = code;
        pipe_->discard();
        pipe_->readable.notify();
        pipe_->writable.notify();
    }

    void release() noexcept override {
        if (!pipe_->eof_seen) stop(0);
        conn_->released(*stream_);
    }

private:
    int side() const { return pipe_ == stream_->fwd.get() ? 1 - stream_->opener : stream_->opener; }

    std::shared_ptr<MemConn> conn_;
    std::shared_ptr<MemStream> stream_;
    Pipe* pipe_;
};

// One side's handle. Dropping the last one closes the connection with code 0.
class MemConnection final : public Connection {
public:
    MemConnection(std::shared_ptr<MemConn> c, int side) : conn_(std::move(c)), side_(side) {}
    ~MemConnection() override { conn_->close_app(side_, 0, ""); }

    NodeId remote_node_id() const override { return conn_->ids[1 - side_]; }
    std::string alpn() const override { return conn_->alpn; }
    PathInfo path() const override { return PathInfo{}; }

    asio::awaitable<BiStream> open_bi() override {
        auto s = co_await open(true);
        // The streams are given the connection handle as well; while they hold it, dropping the
        // caller's own handle does not run the destructor that closes the connection.
        auto self = shared_from_this();
        co_return BiStream{
            SendStream(std::make_shared<MemSend>(conn_, s, s->fwd.get()), self),
            RecvStream(std::make_shared<MemRecv>(conn_, s, s->back.get()), self)};
    }

    asio::awaitable<SendStream> open_uni() override {
        auto s = co_await open(false);
        co_return SendStream(std::make_shared<MemSend>(conn_, s, s->fwd.get()),
                             shared_from_this());
    }

    // The pipes swap roles on this side: the acceptor writes into back and reads from fwd.
    asio::awaitable<BiStream> accept_bi() override {
        auto s = co_await next_incoming(true);
        auto self = shared_from_this();
        co_return BiStream{
            SendStream(std::make_shared<MemSend>(conn_, s, s->back.get()), self),
            RecvStream(std::make_shared<MemRecv>(conn_, s, s->fwd.get()), self)};
    }

    asio::awaitable<RecvStream> accept_uni() override {
        auto s = co_await next_incoming(false);
        co_return RecvStream(std::make_shared<MemRecv>(conn_, s, s->fwd.get()),
                             shared_from_this());
    }

    void close(std::uint64_t code, std::string_view reason) override {
        conn_->close_app(side_, code, reason);
    }

    const std::shared_ptr<MemConn>& core() const { return conn_; }

    std::optional<CloseInfo> close_reason() const override { return conn_->close[side_]; }

    asio::awaitable<CloseInfo> closed() override {
        auto conn = conn_;
        while (!conn->is_closed()) co_await conn->changed.wait();
        co_return *conn->close[side_];
    }

private:
    // Waits while this side has as many streams of the kind open as the peer allows. Nothing
    // suspends between the last check and the increment of open_count, so two waiting calls cannot
    // take the same slot.
    asio::awaitable<std::shared_ptr<MemStream>> open(bool bidi) {
        auto conn = conn_;
        const int k = bidi ? 1 : 0;
        for (;;) {
            if (conn->is_closed()) throw conn->lost(side_);
            const Limits& peer = conn->limits[1 - side_];
            std::uint64_t allowed = bidi ? peer.max_streams_bidi : peer.max_streams_uni;
            if (conn->open_count[side_][k] < allowed) break;
            co_await conn->changed.wait();
        }
        // For side 1's third unidirectional stream, the id below comes to (2 << 2) | 2 | 1 = 11.
        auto s = std::make_shared<MemStream>();
        // Numbered like QUIC stream ids: the low bits say who opened it and which kind it is.
        s->id = (conn->next_seq[side_][k]++ << 2) | (bidi ? 0u : 2u) |
                static_cast<std::uint64_t>(side_);
        s->bidi = bidi;
        s->opener = side_;
        // Each pipe is bounded by the window its reader grants: the acceptor's for fwd, the
        // opener's own for back.
        s->fwd = std::make_unique<Pipe>(conn->ex, conn->limits[1 - side_].stream_window);
        if (bidi) s->back = std::make_unique<Pipe>(conn->ex, conn->limits[side_].stream_window);
        // Counted before the ends exist, so the callers must create exactly this many, or the slot
        // comes back too early or not at all.
        s->handles = bidi ? 2 : 1;
        ++conn->open_count[side_][k];
        conn->streams.push_back(s);
        co_return s;
    }

    asio::awaitable<std::shared_ptr<MemStream>> next_incoming(bool bidi) {
        auto conn = conn_;
        auto& q = conn->accept_q[side_][bidi ? 1 : 0];
        for (;;) {
            if (!q.empty()) {
                auto s = q.front();
                q.pop_front();
                // queued is cleared and the new handles are added without a wait in between, so
                // released cannot run in the gap and free the slot of a stream its opener has
                // already dropped.
                s->queued = false;
                s->handles += bidi ? 2 : 1;
                co_return s;
            }
            if (conn->is_closed()) throw conn->lost(side_);
            co_await conn->changed.wait();
        }
    }

    std::shared_ptr<MemConn> conn_;
    int side_;
};

// Holds the acceptor's handle until complete passes it on. An attempt dropped without complete or
// refuse closes its connection with application code 0, through the destructor of MemConnection.
class MemIncoming final : public Incoming {
public:
    explicit MemIncoming(std::shared_ptr<MemConnection> c) : conn_(std::move(c)) {}
    std::string alpn() const override { return conn_ ? conn_->alpn() : std::string(); }
    NodeId remote_node_id() const override { return conn_->remote_node_id(); }
    // Turns the attempt away the way a new one would be: a transport-level refusal.
    void refuse() {
        if (!conn_) return;
        CloseInfo info{CloseInfo::Kind::Transport, false, kTransportConnectionRefused, ""};
        CloseInfo peer = info;
        peer.by_peer = true;
        // Has to come before conn_ is reset: otherwise the handle's destructor could close first,
        // and its application code 0 would stand as the reason.
        conn_->core()->close_with(1, info, peer);
        conn_.reset();
    }

    asio::awaitable<std::shared_ptr<Connection>> complete() override {
        if (!conn_) throw NetError::stream_closed();
        // A connection the peer already closed is still handed over: the handler then sees the
        // close the way it would have a moment later.
        std::shared_ptr<Connection> c = std::move(conn_);
        co_return c;
    }

private:
    std::shared_ptr<MemConnection> conn_;
};

// State shared by the nodes of one network. Endpoints own the hub and it points back weakly, so
// there is no cycle and a node ends when its users drop it. changed wakes waiting dials when a
// node is added, a node shuts or a link is set.
struct Hub : std::enable_shared_from_this<Hub> {
    explicit Hub(asio::io_context& ctx) : io(ctx), changed(ctx.get_executor()) {}

    void check_thread() const { assert(io.get_executor().running_in_this_thread()); }

    // minmax sorts the pair, so (b, a) finds what was set for (a, b). A pair that was never set is
    // Up.
    Link link(const NodeId& a, const NodeId& b) const {
        auto it = links.find(std::minmax(a, b));
        return it == links.end() ? Link::Up : it->second;
    }

    asio::io_context& io;
    std::map<DirectAddr, std::weak_ptr<MemEndpoint>> by_addr;
    std::map<std::pair<NodeId, NodeId>, Link> links;
    std::uint32_t next_host = 1;
    Signal changed;
};

class MemEndpoint final : public Endpoint, public std::enable_shared_from_this<MemEndpoint> {
public:
    MemEndpoint(std::shared_ptr<Hub> hub, NodeId id, DirectAddr addr, MemNodeOptions opts)
        : hub_(std::move(hub)), id_(id), addr_(addr), opts_(opts),
          changed_(hub_->io.get_executor()) {}

    ~MemEndpoint() override { shut(); }

    asio::any_io_executor get_executor() const override { return hub_->io.get_executor(); }
    NodeId node_id() const override { return id_; }
    NodeAddr node_addr() const override { return NodeAddr(id_, {addr_}); }
    RelayStatus relay_status() const override { return {}; }

    // Each wake-up starts over, since the target may have appeared or gone, the link may have
    // changed, or this endpoint may have closed. The target is found by address alone; admit then
    // compares its id with the one wanted.
    asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr,
                                                         std::string alpn) override {
        hub_->check_thread();
        auto self = shared_from_this();
        auto hub = hub_;
        if (addr.direct_addrs().empty()) {
            throw NetError(NetError::Kind::NoAddresses,
                           "no addresses known for node " + addr.id().short_hex());
        }
        for (;;) {
            if (closed_) throw NetError::endpoint_closed();
            std::shared_ptr<MemEndpoint> target;
            for (const auto& d : addr.direct_addrs()) {
                auto it = hub->by_addr.find(d);
                if (it != hub->by_addr.end()) target = it->second.lock();
                if (target) break;
            }
            // An address nobody answers on behaves like a silent UDP port: the dial waits.
            Link state = target ? hub->link(id_, target->id_) : Link::Blackhole;
            if (state == Link::Down) {
                throw NetError::connection_lost(
                    CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, ""});
            }
            // admit does not suspend, so the dialler has its connection before the peer calls
            // accept; early writes simply fill the pipes.
            if (state == Link::Up) co_return target->admit(self, addr.id(), std::move(alpn));
            co_await hub->changed.wait();
        }
    }

    asio::awaitable<std::shared_ptr<Incoming>> accept() override {
        hub_->check_thread();
        auto self = shared_from_this();
        for (;;) {
            if (!accepting_ || closed_) throw NetError::endpoint_closed();
            if (!incoming_.empty()) {
                auto in = std::move(incoming_.front());
                incoming_.pop_front();
                co_return in;
            }
            co_await changed_.wait();
        }
    }

    // Replaces the whole set, for later dials only. The set starts empty, so admit refuses every
    // protocol until this is called.
    void set_alpns(std::vector<std::string> alpns) override {
        alpns_ = std::set<std::string>(alpns.begin(), alpns.end());
    }

    // Connections already handed out carry on. The wake-up makes a pending accept throw
    // endpoint_closed.
    void stop_accepting() override {
        accepting_ = false;
        // Queued attempts were never handed to a handler: refuse them as a new one would be.
        for (auto& in : incoming_) in->refuse();
        incoming_.clear();
        changed_.notify();
    }

    asio::awaitable<void> close() override {
        shut();
        co_return;
    }

    std::size_t connection_count() const override {
        std::size_t n = 0;
        for (const auto& w : conns_) {
            if (auto c = w.lock(); c && !c->is_closed()) ++n;
        }
        return n;
    }

    // Called on the dialled endpoint: the transport-level handshake.
    std::shared_ptr<Connection> admit(const std::shared_ptr<MemEndpoint>& dialer,
                                      const NodeId& wanted, std::string alpn) {
        // The first failing check decides the error, so a wrong protocol is reported before a
        // wrong identity. With max_incoming at 2, a third dial is refused while two are live, and
        // attempts still waiting in incoming_ count as live.
        if (closed_ || !accepting_ || live_incoming() >= opts_.limits.max_incoming) {
            throw NetError::connection_lost(refused(true));
        }
        if (!alpns_.contains(alpn)) {
            CloseInfo info{CloseInfo::Kind::Transport, true,
                           kTransportCryptoBase + kAlertNoApplicationProtocol, ""};
            throw NetError(NetError::Kind::AlpnRefused,
                           fmt::format("the peer does not serve protocol \"{}\"", alpn), info);
        }
        if (wanted != id_) {
            CloseInfo info{CloseInfo::Kind::Transport, false,
                           kTransportCryptoBase + kAlertBadCertificate, ""};
            throw NetError(NetError::Kind::IdentityMismatch,
                           fmt::format("identity mismatch: dialled node {} but the peer is {}",
                                       wanted.short_hex(), id_.short_hex()),
                           info);
        }
        auto conn = std::make_shared<MemConn>(hub_->io.get_executor(), dialer->id_, id_);
        conn->alpn = std::move(alpn);
        conn->limits[0] = dialer->opts_.limits;
        conn->limits[1] = opts_.limits;
        conn->endpoints[0] = dialer;
        conn->endpoints[1] = shared_from_this();
        dialer->track(conn);
        track(conn);
        incoming_.push_back(
            std::make_shared<MemIncoming>(std::make_shared<MemConnection>(conn, 1)));
        changed_.notify();
        return std::make_shared<MemConnection>(conn, 0);
    }

    // Both sides get the same reason with by_peer false, because in a time-out nobody sends a
    // close. set_link runs this for both ends, and the second run skips what the first has closed.
    void lose_links_to(const NodeId& other) {
        for (const auto& w : conns_) {
            auto c = w.lock();
            if (!c || c->is_closed()) continue;
            int side = c->endpoints[0].lock().get() == this ? 0 : 1;
            if (c->ids[1 - side] != other) continue;
            CloseInfo lost{CloseInfo::Kind::IdleTimeout, false, 0, ""};
            c->close_with(side, lost, lost);
        }
    }

    const NodeId& id() const { return id_; }

private:
    static CloseInfo refused(bool by_peer) {
        return CloseInfo{CloseInfo::Kind::Transport, by_peer, kTransportConnectionRefused, ""};
    }

    // Index 1 is the acceptor, so this endpoint's own dials to other nodes do not use up
    // max_incoming.
    std::size_t live_incoming() const {
        std::size_t n = 0;
        for (const auto& w : conns_) {
            auto c = w.lock();
            if (c && !c->is_closed() && c->endpoints[1].lock().get() == this) ++n;
        }
        return n;
    }

    // Dropping dead and closed entries on each add keeps the list from growing with every
    // connection ever made.
    void track(const std::shared_ptr<MemConn>& c) {
        std::erase_if(conns_, [](const std::weak_ptr<MemConn>& w) {
            auto l = w.lock();
            return !l || l->is_closed();
        });
        conns_.push_back(c);
    }

    // Reached from close and again from the destructor, hence the early return. Clearing incoming_
    // destroys the queued handles, which closes their connections before the loop looks at them.
    // The last notify wakes waiting dials: this endpoint's own then throw endpoint_closed, and
    // those aimed at its address find nobody there and keep waiting.
    void shut() {
        if (closed_) return;
        closed_ = true;
        accepting_ = false;
        incoming_.clear();
        for (const auto& w : conns_) {
            auto c = w.lock();
            if (!c || c->is_closed()) continue;
            int side = c->endpoints[0].lock().get() == this ? 0 : 1;
            c->close_with(side, CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, ""},
                          CloseInfo{CloseInfo::Kind::Application, true, 0, ""});
        }
        conns_.clear();
        hub_->by_addr.erase(addr_);
        changed_.notify();
        hub_->changed.notify();
    }

    std::shared_ptr<Hub> hub_;
    NodeId id_;
    DirectAddr addr_;
    MemNodeOptions opts_;
    std::set<std::string> alpns_;
    bool accepting_ = true;
    bool closed_ = false;
    std::deque<std::shared_ptr<MemIncoming>> incoming_;
    std::vector<std::weak_ptr<MemConn>> conns_;
    Signal changed_;
};

}  // namespace detail

MemNetwork::MemNetwork(asio::io_context& io) : hub_(std::make_shared<detail::Hub>(io)) {}

// Endpoints share the hub, so nodes that outlive the network object stay connected and can still
// dial one another.
MemNetwork::~MemNetwork() = default;

std::shared_ptr<Endpoint> MemNetwork::add_node(SecretKey key, MemNodeOptions options) {
    std::uint32_t host = hub_->next_host++;
    // 100.64.0.0/10 is shared address space: no real host on this machine will have one.
    DirectAddr addr(asio::ip::address_v4((100u << 24) | (64u << 16) | (host & 0xffffu)), 4433);
    auto ep = std::make_shared<detail::MemEndpoint>(hub_, key.public_key(), addr, options);
    hub_->by_addr[addr] = ep;
    // A dial already waiting on this address looks it up again and can now go through.
    hub_->changed.notify();
    return ep;
}

void MemNetwork::set_link(const NodeId& a, const NodeId& b, Link state) {
    // Stored before connections are cut and dials are woken, so whoever runs next sees the new
    // state. Only Down touches existing connections, and going back to Up does not revive them.
    hub_->links[std::minmax(a, b)] = state;
    if (state == Link::Down) {
        for (auto& [addr, w] : hub_->by_addr) {
            if (auto ep = w.lock(); ep && (ep->id() == a || ep->id() == b)) {
                ep->lose_links_to(ep->id() == a ? b : a);
            }
        }
    }
    hub_->changed.notify();
}

}  // namespace norvex::net::mem
