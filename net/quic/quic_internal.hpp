#pragma once

// The pieces of the QUIC endpoint that know ngtcp2 and GnuTLS. Nothing outside net/quic includes
// this header.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "net/core/endpoint.hpp"
#include "net/core/signal.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/relay/client.hpp"
#include "net/quic/tls_identity.hpp"

namespace norvex::net::quic {

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxUdpPayload = 1452;

ngtcp2_tstamp now_ts();

// Bytes written to a stream, kept until the peer acknowledges them: ngtcp2 refers to them for
// retransmission. Chunks never move once written, so those references stay valid.
class SendBuffer {
public:
    void append(std::span<const std::uint8_t> data);
    // Vectors over the bytes not yet handed to ngtcp2.
    std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
    void ack_to(std::uint64_t offset);
    void clear();

    std::uint64_t written = 0;  // bytes the application wrote
    std::uint64_t sent = 0;     // bytes ngtcp2 has taken
    std::uint64_t acked = 0;    // everything below this offset is acknowledged
    std::uint64_t held() const { return written - acked; }

private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t cap = 0;
        std::size_t len = 0;
    };
    std::deque<Chunk> chunks_;
    std::vector<Chunk> spare_;  // acknowledged chunks kept for reuse: no allocator churn in bulk
    std::uint64_t base_ = 0;  // stream offset of the first chunk's first byte
};

class QuicEndpoint;
class QuicConn;

struct QuicStream {
    QuicStream(const asio::any_io_executor& ex, std::int64_t sid, bool is_bidi, bool is_local)
        : id(sid), bidi(is_bidi), local(is_local), readable(ex), writable(ex) {}

    std::int64_t id;
    bool bidi;
    bool local;

    // Receiving half.
    std::deque<Bytes> rx;
    Bytes rx_spare;  // a drained chunk kept for the next arrival
    std::size_t rx_head = 0;
    std::size_t rx_buffered = 0;
    // A reader waiting with nothing buffered lends its buffer: arriving bytes go straight into
    // it, saving the copy through `rx`. `rx_direct_len` of them are there so far.
    std::span<std::uint8_t> rx_direct;
    std::size_t rx_direct_len = 0;
    bool rx_fin = false;
    bool rx_eof_seen = false;
    std::optional<std::uint64_t> rx_reset;
    bool rx_stopped = false;
    net::detail::Signal readable;

    // Sending half.
    SendBuffer tx;
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_reset = false;
    bool peer_stopped = false;
    std::optional<std::uint64_t> peer_stop_code;
    std::uint64_t blocked_round = 0;
    bool pending = false;
    net::detail::Signal writable;

    bool ng_closed = false;
    bool opened_by_callback = false;
    bool queued = false;
    int handles = 0;

    bool has_unsent() const {
        return !tx_reset && !peer_stopped && !ng_closed &&
               (tx.sent < tx.written || (fin_requested && !fin_sent));
    }
    void wake() {
        readable.notify();
        writable.notify();
    }
};

// One QUIC connection. Owned by its endpoint until it is finished; handles keep it alive beyond
// that so they can still read its close reason.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
public:
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    QuicConn(QuicEndpoint& ep, std::size_t socket, bool server);
    ~QuicConn();

    // Set-up. start_client throws NetError; start_server gives false when the first packet does
    // not make a connection. Neither sends anything: the caller registers the connection first,
    // then schedules a flush.
    void start_client(const DirectAddr& remote, const NodeId& expected, const std::string& alpn,
                      bool present_certificate);
    bool start_server(const DirectAddr& remote, const ngtcp2_pkt_hd& hd,
                      std::span<const std::uint8_t> packet);

    // `received` is when the datagram carrying it came off the socket.
    void on_packet(const DirectAddr& from, std::span<const std::uint8_t> packet,
                   ngtcp2_tstamp received);
    void schedule_flush();

    // Application side.
    State state() const { return state_; }
    bool open() const { return state_ == State::Established; }
    const std::optional<CloseInfo>& close_info() const { return close_; }
    NodeId remote_id() const { return *remote_id_; }
    const std::string& alpn() const { return alpn_; }
    DirectAddr remote_addr() const;
    net::detail::Signal& changed() { return changed_; }
    NetError lost() const;
    NetError dial_error() const;

    asio::awaitable<std::shared_ptr<QuicStream>> open_stream(bool bidi);
    asio::awaitable<std::shared_ptr<QuicStream>> accept_stream(bool bidi);
    asio::awaitable<std::size_t> write(QuicStream& s, std::span<const std::uint8_t> data);
    asio::awaitable<std::optional<std::size_t>> read(QuicStream& s, std::span<std::uint8_t> buf);
    void finish(QuicStream& s);
    void reset(QuicStream& s, std::uint64_t code);
    void stop(QuicStream& s, std::uint64_t code);
    void release_send(const std::shared_ptr<QuicStream>& s);
    void release_recv(const std::shared_ptr<QuicStream>& s);
    const asio::any_io_executor& executor() const { return ex_; }
    bool server() const { return server_; }
    std::size_t socket_index() const { return socket_; }
    // Set on connections whose path is a relay; they report it instead of an address.
    void set_relay(RelayUrl url) { relay_ = std::move(url); }
    const std::optional<RelayUrl>& relay() const { return relay_; }
    // Whether the peer accepted this connection: it confirmed the handshake, or it closed at
    // application level after our side of the handshake completed. An application close can
    // only travel in 1-RTT packets, which the server sends only after it verified us, so a refusal
    // racing ahead of HANDSHAKE_DONE still counts as an accepted dial.
    bool accepted_by_peer() const {
        return established_once_ ||
               (tls_done_ && close_ && close_->kind == CloseInfo::Kind::Application &&
                close_->by_peer);
    }
    // Also woken on every change of this connection (the dialler racing several attempts).
    void set_watcher(std::shared_ptr<net::detail::Signal> w) { watcher_ = std::move(w); }

    void close_app(std::uint64_t code, std::string_view reason);
    // Closes with a transport error and forgets the connection at once (losing dial attempts,
    // refusals of queued connections).
    void abandon(std::uint64_t transport_code);
    // The endpoint goes away: tell the peer, then forget everything.
    void endpoint_closing();

    // ngtcp2 callbacks need these.
    ngtcp2_conn* ng() const { return conn_; }
    int on_stream_open(std::int64_t id);
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                       std::size_t len);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_extend_stream_data(std::int64_t id);
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);
    void on_stateless_reset();
    int verify_peer(gnutls_session_t session);

private:
    void flush();
    void pace(ngtcp2_tstamp ts);
    void arm_timer();
    void on_timer();
    void handle_error(int liberr);
    void close_transport(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
    void enter_closing(CloseInfo info, std::span<const std::uint8_t> packet);
    void enter_draining();
    void finish();
    void wake_all();
    void update_keep_alive();
    void forget_if_done(const std::shared_ptr<QuicStream>& s);
    void give_credit(QuicStream& s, std::size_t n);
    std::shared_ptr<QuicStream> stream(std::int64_t id);
    std::shared_ptr<QuicStream> remote_stream(std::int64_t id);
    void mark_pending(const std::shared_ptr<QuicStream>& s);
    void send(const ngtcp2_path& path, std::span<const std::uint8_t> packet);
    void register_cid(const ngtcp2_cid& cid);

    void check_thread() const;

    QuicEndpoint* ep_;
    asio::io_context& io_;
    asio::any_io_executor ex_;
    std::size_t socket_;
    bool server_;
    State state_ = State::Handshaking;
    bool established_once_ = false;
    bool tls_done_ = false;
    std::shared_ptr<net::detail::Signal> watcher_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    DirectAddr remote_;
    std::optional<NodeId> expected_id_;
    std::optional<NodeId> remote_id_;
    std::optional<NodeId> presented_id_;
    bool identity_mismatch_ = false;
    std::string alpn_;
    std::optional<RelayUrl> relay_;
    std::optional<CloseInfo> close_;
    std::vector<std::string> cids_;

    std::unordered_map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
    std::deque<std::shared_ptr<QuicStream>> accept_q_[2];  // [bidi]
    std::deque<std::shared_ptr<QuicStream>> pending_;
    std::uint64_t round_ = 0;
    std::size_t open_streams_ = 0;
    bool keep_alive_on_ = false;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_ = UINT64_MAX;
    ngtcp2_tstamp closing_deadline_ = UINT64_MAX;
    bool flush_posted_ = false;
    ngtcp2_tstamp last_flush_ts_ = 0;
    Bytes close_packet_;
    Bytes batch_;
    ngtcp2_tstamp last_close_sent_ = 0;
    net::detail::Signal changed_;
};

// The Connection handed to applications. Dropping the last one closes with code 0.
class QuicConnection final : public Connection {
public:
    explicit QuicConnection(std::shared_ptr<QuicConn> c) : conn_(std::move(c)) {}
    ~QuicConnection() override;

    NodeId remote_node_id() const override { return conn_->remote_id(); }
    std::string alpn() const override { return conn_->alpn(); }
    PathInfo path() const override;
    asio::awaitable<BiStream> open_bi() override;
    asio::awaitable<SendStream> open_uni() override;
    asio::awaitable<BiStream> accept_bi() override;
    asio::awaitable<RecvStream> accept_uni() override;
    void close(std::uint64_t code, std::string_view reason) override;
    std::optional<CloseInfo> close_reason() const override { return conn_->close_info(); }
    asio::awaitable<CloseInfo> closed() override;

    const std::shared_ptr<QuicConn>& core() const { return conn_; }

private:
    std::shared_ptr<QuicConn> conn_;
};

// One relay the endpoint sends through: the home relay, or one a dial needed. Each is a path
// of its own beside the UDP sockets; peers behind it get synthetic IPv6 addresses (fd6e:7678::/32,
// the link's number, then the peer's) that exist only inside this endpoint, so ngtcp2 sees
// ordinary paths.
struct RelayLink {
    std::shared_ptr<relay::Client> client;  // null once an idle link is closed
    RelayUrl url;
    std::string key;                        // relay::RelayTarget::key() of its URL
    bool home = false;
    DirectAddr local;  // our side of the path
    std::unordered_map<relay::RawId, std::uint64_t, relay::RawIdHash> number_of;
    std::unordered_map<std::uint64_t, relay::RawId> peer_of;
    // Bumped when the relay says the peer is not connected; dials compare it with what they saw.
    std::unordered_map<relay::RawId, std::uint64_t, relay::RawIdHash> gone;
    std::size_t users = 0;  // connections and dials on this path
    std::unique_ptr<asio::steady_timer> idle_timer;
};

class QuicEndpoint final : public Endpoint,
                           public relay::ClientListener,
                           public std::enable_shared_from_this<QuicEndpoint> {
public:
    QuicEndpoint(asio::io_context& io, EndpointOptions options);
    ~QuicEndpoint() override;

    void open_sockets();
    void start_home_relay();

    asio::any_io_executor get_executor() const override { return io_.get_executor(); }
    NodeId node_id() const override { return id_; }
    NodeAddr node_addr() const override;
    // Each UDP socket's local address, in bind order.
    std::vector<DirectAddr> socket_addrs() const;
    RelayStatus relay_status() const override;
    asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr, std::string alpn) override;
    asio::awaitable<std::shared_ptr<Incoming>> accept() override;
    void set_alpns(std::vector<std::string> alpns) override;
    void stop_accepting() override;
    asio::awaitable<void> close() override;
    std::size_t connection_count() const override { return conns_.size(); }

    // For connections.
    asio::io_context& io() { return io_; }
    const TlsIdentity& tls() const { return *tls_; }
    const EndpointOptions& options() const { return opts_; }
    const std::vector<std::string>& alpns() const { return alpns_; }
    std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
    const DirectAddr& local_addr(std::size_t socket) const;
    // Sends one datagram, or several of `segment` bytes each (the last may be shorter) in one go.
    void send(std::size_t socket, const DirectAddr& to, std::span<const std::uint8_t> data,
              std::size_t segment = 0);
    void add_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn);
    void remove_cid(const std::string& cid);
    void established(const std::shared_ptr<QuicConn>& conn);
    void finished(QuicConn* conn);

    // Feeds one datagram as if it had arrived on the socket (the fuzz target's entry).
    void inject(std::size_t socket, const DirectAddr& from, std::span<const std::uint8_t> data);

    // Relay paths (path_mux.cpp). Path numbers below sockets_.size() are UDP sockets; the ones
    // above are relay links in order.
    void relay_datagram(relay::Client& relay, const relay::RawId& from,
                        std::span<const std::uint8_t> data) override;
    void relay_peer_gone(relay::Client& relay, const relay::RawId& peer) override;
    void relay_status_changed(relay::Client& relay) override;
    RelayLink* relay_link(std::size_t path);
    // The link for a relay URL: the home relay's, a live one made for an earlier dial, or a new
    // one. Null when the URL cannot name a relay.
    std::optional<std::size_t> relay_path_for(const RelayUrl& url);
    DirectAddr relay_peer_addr(std::size_t path, const relay::RawId& peer);
    void path_used(std::size_t path);
    void path_released(std::size_t path);
    void notify_dials();

    bool omit_client_certificate = false;  // tests of the server's certificate requirement

private:
    struct Socket;
    void start_receive(std::size_t index);
    void drain(std::size_t index);
    void flush_queue(std::size_t index);
    void on_datagram(std::size_t socket, const DirectAddr& from, std::span<const std::uint8_t> d,
                     ngtcp2_tstamp received);
    void send_version_negotiation(std::size_t socket, const DirectAddr& from,
                                  const ngtcp2_version_cid& vc);
    void send_stateless_reset(std::size_t socket, const DirectAddr& from,
                              std::span<const std::uint8_t> dcid, std::size_t received);
    void refuse_initial(std::size_t socket, const DirectAddr& from, const ngtcp2_pkt_hd& hd);
    void shut();

    void send_relayed(RelayLink& link, const DirectAddr& to, std::span<const std::uint8_t> data,
                      std::size_t segment);
    void close_idle_link(std::size_t path);

    asio::io_context& io_;
    EndpointOptions opts_;
    NodeId id_;
    std::unique_ptr<TlsIdentity> tls_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::unique_ptr<RelayLink>> relays_;
    std::vector<std::weak_ptr<net::detail::Signal>> dial_watchers_;
    std::unordered_map<std::string, std::shared_ptr<QuicConn>> cids_;
    std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns_;
    std::size_t server_conns_ = 0;
    std::vector<std::string> alpns_;
    bool accepting_ = true;
    bool closing_ = false;
    bool closed_ = false;
    std::deque<std::shared_ptr<QuicConnection>> incoming_;
    net::detail::Signal incoming_changed_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::int64_t reset_window_ = 0;
    int resets_in_window_ = 0;
};

}  // namespace norvex::net::quic
