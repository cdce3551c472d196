/*
 * Runs the UDP side of the QUIC endpoint: it binds sockets, reads and writes datagrams in batches
 * and routes each one to its connection. A readable socket wakes drain(), which splits coalesced
 * reads and passes every piece to on_datagram(); that finds the connection by its connection ID,
 * starts a server connection, or answers without keeping state. Finished handshakes arrive through
 * established() and wait in incoming_ until accept() takes them. Outgoing data goes through
 * send(), which queues what the kernel will not take yet. The object must be held by a shared_ptr
 * before open_sockets(), because the socket callbacks hold weak references. shut() is the common
 * end for close() and the destructor.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <set>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/crypto/random.hpp"
#include "net/quic/quic_internal.hpp"

namespace norvex::net::quic {
namespace {

// Counts queue entries per socket, not datagrams: one entry may hold a whole segmented batch.
constexpr std::size_t kMaxQueuedPackets = 4096;
// The budget is shared by all peers and sockets of one endpoint.
constexpr int kResetsPerSecond = 64;
constexpr std::size_t kSocketBuffer = 4 << 20;

// Placeholder ALPN offered while the endpoint serves nothing, so every client's protocol is
// refused with "no application protocol" instead of a handshake without one.
const std::string kServesNothing = std::string("\0", 1);

class QuicIncoming final : public Incoming {
public:
    explicit QuicIncoming(std::shared_ptr<QuicConnection> c) : conn_(std::move(c)) {}
    std::string alpn() const override { return conn_ ? conn_->alpn() : std::string(); }
    NodeId remote_node_id() const override { return conn_->remote_node_id(); }
    // The connection can be taken once: the move empties conn_, so a second call throws
    // stream_closed. As this is a coroutine, the throw surfaces when the result is awaited, not
    // when complete() is called.
    asio::awaitable<std::shared_ptr<Connection>> complete() override {
        if (!conn_) throw NetError::stream_closed();
        std::shared_ptr<Connection> c = std::move(conn_);
        co_return c;
    }

private:
    std::shared_ptr<QuicConnection> conn_;
};

bool usable_interface_addr(const asio::ip::address& a) {
    if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
    // A link-local address is of no use to a peer without a scope id, which interface_addrs() does
    // not copy. A v4-mapped address cannot be reached on these sockets, since they are opened as
    // IPv6 only.
    if (a.is_v6() && (a.to_v6().is_link_local() || a.to_v6().is_v4_mapped())) return false;
    return true;
}

// The addresses of this machine's interfaces of one family, for a socket bound to a wildcard.
std::vector<asio::ip::address> interface_addrs(bool v6) {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    // Failure gives an empty list, which node_addr() treats like a machine with no usable address.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs() may list interfaces that have no address at all.
        if (!i->ifa_addr) continue;
        if (!v6 && i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

struct QuicEndpoint::Socket {
    struct Queued {
        DirectAddr to;
        Bytes data;
        std::size_t segment;
    };
    explicit Socket(asio::io_context& io) : sock(io) {}
    asio::ip::udp::socket sock;
    DirectAddr local;
    std::deque<Queued> queue;
    // True while a writability wait is pending, so that send() does not start a second one for the
    // same queue.
    bool write_armed = false;
    bool gso = true;  // until the kernel refuses a segmented send
    // A coalesced read can be far larger than one packet; 64 KiB holds the largest UDP payload the
    // kernel can deliver.
    std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(64 * 1024);
};

namespace {

// Sends what it can of `data` (datagrams of `segment` bytes, the last may be shorter) and gives
// the number of bytes taken; fewer than all only when the socket would block.
std::size_t send_datagrams(int fd, bool& gso, const DirectAddr& to,
                           std::span<const std::uint8_t> data, std::size_t segment) {
    // A zero or oversized segment means the data is one datagram. With 3000 bytes and a segment of
    // 1200, the datagrams are 1200, 1200 and 600 bytes.
    if (segment == 0 || segment > data.size()) segment = data.size();
    if (gso && segment < data.size()) {
        iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
        msghdr msg{};
        msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof(seg16));
        // A segmented send is taken whole or not at all, so the result is either the full size or
        // 0.
        if (::sendmsg(fd, &msg, 0) >= 0) return data.size();
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) {
            return data.size();  // lost, as on the wire
        }
        gso = false;  // no segmentation offload here: one datagram per call from now on
    }
    // One datagram per call. If 3000 bytes are cut at 1200 and the second call would block, 1200
    // is returned; the offset stays a multiple of segment, so the remaining 1800 bytes still split
    // at the right places. Errors other than would-block count the datagram as sent and leave the
    // loss to QUIC.
    std::size_t off = 0;
    while (off < data.size()) {
        std::size_t len = std::min(segment, data.size() - off);
        ssize_t n = ::sendto(fd, data.data() + off, len, 0, to.data(),
                             static_cast<socklen_t>(to.size()));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return off;
        off += len;
    }
    return off;
}

}  // namespace

// opts_ has to be initialized before id_ and tls_, since both read the secret key from it after
// the argument has been moved away.
QuicEndpoint::QuicEndpoint(asio::io_context& io, EndpointOptions options)
    : io_(io),
      opts_(std::move(options)),
      id_(opts_.secret_key.public_key()),
      tls_(std::make_unique<TlsIdentity>(opts_.secret_key)),
      incoming_changed_(io.get_executor()) {
    // The secret is drawn anew for each endpoint, so reset tokens derived from it do not carry
    // over to another one.
    base::crypto::random_bytes(reset_secret_);
    set_alpns({});
}

void QuicEndpoint::set_alpns(std::vector<std::string> alpns) {
    alpns_ = std::move(alpns);
    if (alpns_.empty()) alpns_.push_back(kServesNothing);
}

QuicEndpoint::~QuicEndpoint() {
    // Covers an endpoint dropped without close(). After close() this returns at once, because
    // closed_ is already set.
    shut();
    for (auto& link : relays_) {
        if (link->client) link->client->stop();
    }
}

void QuicEndpoint::open_sockets() {
    // With direct paths off there are no sockets, so the relays take the socket indexes from 0 on.
    if (!opts_.direct_paths) {
        if (!opts_.relay.url) throw NetError::bind_failed("direct paths are off and no relay is set");
        return;
    }
    for (const DirectAddr& want : opts_.bind) {
        auto s = std::make_unique<Socket>(io_);
        asio::error_code ec;
        auto open_and_bind = [&](const DirectAddr& at) {
            ec.clear();
            // The lambda may run twice for one Socket, first for a preferred port and then for the
            // wanted address, so a socket left open by a failed bind is closed first.
            if (s->sock.is_open()) s->sock.close(ec);
            s->sock.open(at.protocol(), ec);
            // Must be set before bind. It lets the IPv4 and IPv6 wildcards use the same port
            // number without colliding.
            if (!ec && at.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
            if (!ec) s->sock.bind(at, ec);
        };
        bool bound = false;
        // Only a request for port 0 looks at the preferred ports. The first entry with the same
        // address and a nonzero port is tried once; if it is taken, the code below falls back to a
        // port chosen by the kernel.
        if (want.port() == 0) {
            for (const DirectAddr& p : opts_.preferred_ports) {
                if (p.address() != want.address() || p.port() == 0) continue;
                open_and_bind(p);
                bound = !ec;
                break;
            }
        }
        if (!bound) open_and_bind(want);
        if (ec) {
            // A machine without IPv6 still gets an endpoint from the default wildcard pair.
            bool optional_v6 = want.address().is_v6() && want.address().is_unspecified() &&
                               opts_.bind.size() > 1 &&
                               (ec == asio::error::address_family_not_supported ||
                                ec == std::errc::address_not_available);
            // Skipping is not an error by itself, but if it leaves no socket at all, the check
            // after the loop still throws.
            if (optional_v6) continue;
            throw NetError::bind_failed(ec.message());
        }
        // drain() and send_datagrams() rely on EAGAIN to know when to stop; a blocking socket
        // would stall the whole io_context.
        s->sock.non_blocking(true);
        // Larger kernel buffers absorb bursts at loopback speed; a refusal is harmless.
        s->sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
        s->sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
        // Let the kernel hand us coalesced datagrams of one flow; drain() splits them again.
        int on = 1;
        ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
        // Read back after bind, because a request for port 0 has its real port only now.
        s->local = s->sock.local_endpoint();
        sockets_.push_back(std::move(s));
    }
    if (sockets_.empty()) throw NetError::bind_failed("no address to bind");
    // Reading starts once every address is bound, so a bind error above throws before any wait is
    // pending.
    for (std::size_t i = 0; i < sockets_.size(); ++i) start_receive(i);
}

const DirectAddr& QuicEndpoint::local_addr(std::size_t socket) const {
    // Indexes run through the sockets first and then the relays: with two sockets, index 2 is
    // relays_[0]. An index beyond both makes at() throw std::out_of_range.
    if (socket < sockets_.size()) return sockets_[socket]->local;
    return relays_.at(socket - sockets_.size())->local;
}

NodeAddr QuicEndpoint::node_addr() const {
    std::vector<TransportAddr> addrs;
    if (opts_.relay.url) addrs.emplace_back(*opts_.relay.url);
    for (const auto& s : sockets_) {
        // A wildcard address is meaningless to a peer, so it is replaced by the interface
        // addresses of the same family with the bound port. A concrete address is listed as it is.
        if (!s->local.address().is_unspecified()) {
            addrs.emplace_back(s->local);
            continue;
        }
        std::vector<DirectAddr> found;
        bool v6 = s->local.address().is_v6();
        for (const auto& a : interface_addrs(v6)) {
            if (usable_interface_addr(a)) found.emplace_back(a, s->local.port());
        }
        // With no usable interface address, loopback keeps the endpoint reachable from the same
        // machine.
        if (found.empty()) {
            found.emplace_back(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback()),
                               s->local.port());
        }
        addrs.insert(addrs.end(), found.begin(), found.end());
    }
    return NodeAddr(id_, std::move(addrs));
}

// ---------------------------------------------------------------------------------------------
// Sockets

void QuicEndpoint::start_receive(std::size_t index) {
    sockets_[index]->sock.async_wait(
        asio::ip::udp::socket::wait_read,
        [weak = weak_from_this(), index](const asio::error_code& ec) {
            if (ec) return;
            if (auto ep = weak.lock()) ep->drain(index);
        });
}

void QuicEndpoint::drain(std::size_t index) {
    auto self = shared_from_this();
    // A bounded batch per wake-up, so timers and writes get their turn under a flood.
    for (int n = 0; n < 256 && !closed_; ++n) {
        Socket& s = *sockets_[index];
        sockaddr_storage name{};
        iovec iov{s.rbuf.data(), s.rbuf.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr msg{};
        msg.msg_name = &name;
        msg.msg_namelen = sizeof(name);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t len = ::recvmsg(s.sock.native_handle(), &msg, 0);
        if (len < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Other receive errors do not end the batch, but they use up one of its 256 rounds, so
            // a repeating error cannot hold the loop forever.
            continue;
        }
        DirectAddr from;
        if (msg.msg_namelen > from.capacity()) continue;
        std::memcpy(from.data(), &name, msg.msg_namelen);
        from.resize(msg.msg_namelen);
        auto total = static_cast<std::size_t>(len);
        // Without a UDP_GRO message the read is a single datagram. With one, 5000 bytes and a
        // segment size of 1200 give four pieces of 1200 bytes and a last one of 200.
        std::size_t segment = total;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int gro = 0;
                std::memcpy(&gro, CMSG_DATA(cm), sizeof(gro));
                if (gro > 0) segment = static_cast<std::size_t>(gro);
            }
        }
        // One arrival time for the whole coalesced batch: stamping each packet as it is
        // processed would add the work on the packets before it to every RTT sample.
        const ngtcp2_tstamp received = now_ts();
        // closed_ is tested before each piece because handling one may shut the endpoint, after
        // which the rest must not be delivered.
        for (std::size_t off = 0; off < total && !closed_; off += segment) {
            on_datagram(index, from, std::span(s.rbuf.data() + off, std::min(segment, total - off)),
                        received);
        }
    }
    // The wait is one-shot and has to be armed again. If the batch limit left data in the socket,
    // it completes right away on a later turn of the loop.
    if (!closed_) start_receive(index);
}

void QuicEndpoint::send(std::size_t socket, const DirectAddr& to,
                        std::span<const std::uint8_t> data, std::size_t segment) {
    if (closed_) return;
    if (socket >= sockets_.size()) {
        if (RelayLink* link = relay_link(socket)) send_relayed(*link, to, data, segment);
        return;
    }
    Socket& s = *sockets_[socket];
    // A direct send is tried only while nothing is queued; otherwise this data would overtake
    // older datagrams. After a partial send, only the untaken rest goes into the queue.
    if (s.queue.empty()) {
        std::size_t done = send_datagrams(s.sock.native_handle(), s.gso, to, data, segment);
        if (done >= data.size()) return;
        data = data.subspan(done);
    }
    if (s.queue.size() >= kMaxQueuedPackets) return;  // dropped; QUIC recovers
    // The bytes are copied because the caller's buffer need not live until the socket becomes
    // writable.
    s.queue.push_back(Socket::Queued{to, Bytes(data.begin(), data.end()), segment});
    if (!s.write_armed) {
        s.write_armed = true;
        s.sock.async_wait(asio::ip::udp::socket::wait_write,
                          [weak = weak_from_this(), socket](const asio::error_code& ec) {
                              if (ec) return;
                              if (auto ep = weak.lock()) ep->flush_queue(socket);
                          });
    }
}

void QuicEndpoint::flush_queue(std::size_t index) {
    if (closed_) return;
    Socket& s = *sockets_[index];
    // The wait that led here is used up. The flag is set again below if the queue could not be
    // emptied.
    s.write_armed = false;
    while (!s.queue.empty()) {
        auto& q = s.queue.front();
        std::size_t done = send_datagrams(s.sock.native_handle(), s.gso, q.to, q.data, q.segment);
        if (done < q.data.size()) {
            // Whole datagrams were taken from the front, so the shortened entry keeps its segment
            // size and its place at the head of the queue.
            q.data.erase(q.data.begin(), q.data.begin() + static_cast<long>(done));
            break;
        }
        s.queue.pop_front();
    }
    if (!s.queue.empty()) {
        s.write_armed = true;
        s.sock.async_wait(asio::ip::udp::socket::wait_write,
                          [weak = weak_from_this(), index](const asio::error_code& ec) {
                              if (ec) return;
                              if (auto ep = weak.lock()) ep->flush_queue(index);
                          });
    }
}

// ---------------------------------------------------------------------------------------------
// Datagrams

void QuicEndpoint::inject(std::size_t socket, const DirectAddr& from,
                          std::span<const std::uint8_t> data) {
    if (socket < sockets_.size() + relays_.size()) on_datagram(socket, from, data, now_ts());
}

void QuicEndpoint::on_datagram(std::size_t socket, const DirectAddr& from,
                               std::span<const std::uint8_t> data, ngtcp2_tstamp received) {
    // closing_ is tested as well, so packets arriving while shut() sends its closes cannot open
    // new connections.
    if (data.empty() || closed_ || closing_) return;
    ngtcp2_version_cid vc{};
    // Short headers do not carry the length of their connection ID, so the parser needs kCidLen to
    // find where it ends.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a datagram big enough to open a connection earns an answer: smaller ones could
        // make us an amplifier.
        if (data.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(socket, from, vc);
        return;
    }
    if (rv != 0) return;

    auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) {
        // This copy of the shared_ptr keeps the connection alive even if handling the packet
        // removes its connection ID from cids_.
        auto conn = it->second;
        conn->on_packet(from, data, received);
        return;
    }

    // The top bit marks a long header, the form a client's first packet has. A short header with
    // an unknown ID belongs to a connection this endpoint does not hold, and gets a stateless
    // reset instead.
    if (data[0] & 0x80) {
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
        // server_conns_ goes down only in finished(), so established connections count against
        // max_incoming just like handshakes in progress.
        if (!accepting_ || server_conns_ >= opts_.limits.max_incoming) {
            refuse_initial(socket, from, hd);
            return;
        }
        auto conn = std::make_shared<QuicConn>(*this, socket, true);
        if (RelayLink* link = relay_link(socket)) conn->set_relay(link->url);
        // Registration comes after a successful start. A failed one returns before conns_, the
        // path and the counter are touched, so there is nothing to undo.
        if (!conn->start_server(from, hd, data)) return;
        conns_[conn.get()] = conn;
        path_used(socket);
        ++server_conns_;
        conn->schedule_flush();
        return;
    }
    send_stateless_reset(socket, from, std::span(vc.dcid, vc.dcidlen), data.size());
}

void QuicEndpoint::send_version_negotiation(std::size_t socket, const DirectAddr& from,
                                            const ngtcp2_version_cid& vc) {
    // A reserved version (0x?a?a?a?a) beside v1 keeps clients from relying on an exact list.
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1, 0x1a2a3a4au};
    std::array<std::uint8_t, 1024> buf{};
    std::uint8_t unused = 0;
    base::crypto::random_bytes(std::span(&unused, 1));
    // The IDs are swapped for the answer: the client's source ID becomes the destination, and the
    // ID it had chosen for us becomes the source.
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions,
        std::size(versions));
    if (n > 0) send(socket, from, std::span(buf.data(), static_cast<std::size_t>(n)));
}

void QuicEndpoint::send_stateless_reset(std::size_t socket, const DirectAddr& from,
                                        std::span<const std::uint8_t> dcid, std::size_t received) {
    // A reset must be smaller than what triggered it, so two endpoints can never keep resetting
    // each other; the minimum packet is 21 bytes.
    if (dcid.size() != kCidLen || received < 22) return;
    auto second = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    if (second != reset_window_) {
        reset_window_ = second;
        resets_in_window_ = 0;
    }
    // The counter starts over when the steady clock reaches a new second. The 64th reset in a
    // second is still sent and the 65th is dropped.
    if (++resets_in_window_ > kResetsPerSecond) return;
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                     reset_secret_.size(), &cid) != 0) {
        return;
    }
    // One byte less than the trigger, at most 64. For 22 bytes received the total is 21, with 5
    // random bytes before the 16-byte token; for 100 received it is 64, with 48 random bytes.
    std::size_t total = std::min<std::size_t>(received - 1, 64);
    std::size_t randlen = total - NGTCP2_STATELESS_RESET_TOKENLEN;
    std::array<std::uint8_t, 64> rnd{};
    base::crypto::random_bytes(std::span(rnd.data(), randlen));
    std::array<std::uint8_t, 128> buf{};
    ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rnd.data(), randlen);
    if (n > 0) send(socket, from, std::span(buf.data(), static_cast<std::size_t>(n)));
}

void QuicEndpoint::refuse_initial(std::size_t socket, const DirectAddr& from,
                                  const ngtcp2_pkt_hd& hd) {
    std::array<std::uint8_t, kMaxUdpPayload> buf{};
    // Answers the Initial without creating a connection, so a refusal costs no memory afterwards.
    // The client's source ID is the destination here.
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr,
        0);
    if (n > 0) send(socket, from, std::span(buf.data(), static_cast<std::size_t>(n)));
}

// ---------------------------------------------------------------------------------------------
// Connections

void QuicEndpoint::add_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn) {
    cids_[cid] = conn;
}

void QuicEndpoint::remove_cid(const std::string& cid) { cids_.erase(cid); }

void QuicEndpoint::established(const std::shared_ptr<QuicConn>& conn) {
    // Accepting may have stopped while the handshake was running, so it is checked again before
    // the connection is queued.
    if (!accepting_ || closed_) {
        // Called from inside ngtcp2; the close has to wait until that call returns.
        asio::post(io_, [conn] { conn->abandon(NGTCP2_CONNECTION_REFUSED); });
        return;
    }
    incoming_.push_back(std::make_shared<QuicConnection>(conn));
    incoming_changed_.notify();
}

void QuicEndpoint::finished(QuicConn* conn) {
    auto it = conns_.find(conn);
    // A connection that was not registered, or that shut() has already cleared, changes neither
    // the counter nor the path.
    if (it == conns_.end()) return;
    if (conn->server() && server_conns_ > 0) --server_conns_;
    // Read before the erase, which may drop the last reference and destroy conn.
    std::size_t path = conn->socket_index();
    conns_.erase(it);
    path_released(path);
}

asio::awaitable<std::shared_ptr<Incoming>> QuicEndpoint::accept() {
    assert(io_.get_executor().running_in_this_thread());
    auto self = shared_from_this();
    // Conditions are checked again after each wake-up, since another waiter may have taken the
    // connection or the endpoint may have closed. Closing is tested first.
    for (;;) {
        if (closed_ || !accepting_) throw NetError::endpoint_closed();
        if (!incoming_.empty()) {
            auto h = std::move(incoming_.front());
            incoming_.pop_front();
            co_return std::make_shared<QuicIncoming>(std::move(h));
        }
        co_await incoming_changed_.wait();
    }
}

void QuicEndpoint::stop_accepting() {
    accepting_ = false;
    auto queued = std::move(incoming_);
    incoming_.clear();
    // Never handed to a handler: refused like any later attempt.
    for (auto& h : queued) h->core()->abandon(NGTCP2_CONNECTION_REFUSED);
    // Wakes callers waiting in accept(), which then see accepting_ is false and throw
    // endpoint_closed.
    incoming_changed_.notify();
}

asio::awaitable<void> QuicEndpoint::close() {
    auto self = shared_from_this();
    shut();
    // The closes just sent to relayed peers are still queued in the relay connections.
    for (auto& link : relays_) {
        if (!link->client) continue;
        auto client = link->client;
        co_await client->close(std::chrono::milliseconds(500));
    }
}

void QuicEndpoint::shut() {
    if (closed_ || closing_) return;
    // The sockets stay usable until every connection has sent its close.
    closing_ = true;
    accepting_ = false;
    incoming_.clear();
    // Works on a copy, because finished() erases from conns_ and would break the iteration if a
    // connection reported its end during the call.
    std::vector<std::shared_ptr<QuicConn>> all;
    for (auto& [p, c] : conns_) all.push_back(c);
    for (auto& c : all) c->endpoint_closing();
    conns_.clear();
    // From here send() drops everything, so this must come after the endpoint_closing() calls,
    // whose packets still need the sockets.
    closed_ = true;
    cids_.clear();
    for (auto& s : sockets_) {
        asio::error_code ec;
        // Closing cancels the pending waits; their handlers get an error and return without
        // touching the endpoint.
        s->sock.close(ec);
    }
    incoming_changed_.notify();
}

// Gives an empty list for an Endpoint that is not a QuicEndpoint. Unlike node_addr(), wildcard
// addresses are returned unexpanded.
std::vector<DirectAddr> bound_socket_addrs(const Endpoint& endpoint) {
    const auto* quic = dynamic_cast<const QuicEndpoint*>(&endpoint);
    return quic ? quic->socket_addrs() : std::vector<DirectAddr>{};
}

std::vector<DirectAddr> QuicEndpoint::socket_addrs() const {
    std::vector<DirectAddr> out;
    out.reserve(sockets_.size());
    for (const auto& s : sockets_) out.push_back(s->local);
    return out;
}

asio::awaitable<std::shared_ptr<Endpoint>> bind_endpoint(asio::io_context& io,
                                                         EndpointOptions options) {
    auto ep = std::make_shared<QuicEndpoint>(io, std::move(options));
    // Runs after make_shared and not in the constructor, where weak_from_this() would still be
    // empty and the receive callbacks would find no endpoint. A bind error throws out of the
    // awaited call.
    ep->open_sockets();
    ep->start_home_relay();
    co_return ep;
}

}  // namespace norvex::net::quic
