// Relay links as paths of the QUIC endpoint: synthetic peer addresses, datagrams in and out,
// the home relay and the relays dials connect to on demand.

#include <cstring>

#include "net/quic/quic_internal.hpp"
#include "net/relay/url.hpp"

namespace norvex::net::quic {
namespace {

// fd6e:7678::/32 ("nvx"), inside the unique local range: never routed, never on a real socket.
constexpr std::uint8_t kPrefix[4] = {0xfd, 0x6e, 0x76, 0x78};
// Goes into each synthetic address so that it is a complete socket address; peer_number ignores it
// when it reads an address back.
constexpr std::uint16_t kPort = 1;

// Bytes 0-3 hold the prefix, 4-5 the link's index in relays_, 8-15 the peer number, high byte
// first; 6-7 stay zero. Link 1 with peer 258 gives fd6e:7678:1::102. Peer number 0 stands for our
// own end of the link.
DirectAddr synthetic(std::size_t link, std::uint64_t peer) {
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), kPrefix, 4);
    b[4] = static_cast<std::uint8_t>(link >> 8);
    b[5] = static_cast<std::uint8_t>(link);
    for (int i = 0; i < 8; ++i) b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
    return DirectAddr(asio::ip::address_v6(b), kPort);
}

// The reverse of synthetic for the peer part alone: the link bytes are not checked, so the caller
// must already know which link the address belongs to. An address without the prefix gives
// nullopt.
std::optional<std::uint64_t> peer_number(const DirectAddr& a) {
    if (!a.address().is_v6()) return std::nullopt;
    auto b = a.address().to_v6().to_bytes();
    if (std::memcmp(b.data(), kPrefix, 4) != 0) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 8; i < 16; ++i) n = (n << 8) | b[i];
    return n;
}

}  // namespace

// Path numbers count the sockets first and the relay links after them: with 2 sockets, path 3 is
// relays_[1]. A socket's path or an index past the end gives null, which callers use to tell the
// two kinds apart.
RelayLink* QuicEndpoint::relay_link(std::size_t path) {
    if (path < sockets_.size()) return nullptr;
    std::size_t i = path - sockets_.size();
    return i < relays_.size() ? relays_[i].get() : nullptr;
}

std::optional<std::size_t> QuicEndpoint::relay_path_for(const RelayUrl& url) {
    auto target = relay::relay_target(url);
    if (!target) return std::nullopt;
    std::string key = target->key();
    for (std::size_t i = 0; i < relays_.size(); ++i) {
        // A link whose client was closed for idleness does not match, so dialling that relay again
        // appends a new entry with a new path number.
        if (relays_[i]->client && relays_[i]->key == key) return sockets_.size() + i;
    }
    if (closed_ || closing_) return std::nullopt;
    // Another node's relay: reached without a token (ours belongs to our own relay only).
    relay::ClientOptions o;
    o.url = url;
    o.extra_trust_pem = opts_.relay.extra_trust_pem;
    o.timings = opts_.relay_timings;
    auto link = std::make_unique<RelayLink>();
    link->url = url;
    link->key = std::move(key);
    link->local = synthetic(relays_.size(), 0);
    relays_.push_back(std::move(link));
    relays_.back()->client = relay::Client::start(io_, opts_.secret_key, std::move(o),
                                                 std::weak_ptr<relay::ClientListener>(shared_from_this()));
    return sockets_.size() + relays_.size() - 1;
}

void QuicEndpoint::start_home_relay() {
    if (!opts_.relay.url) return;
    relay::ClientOptions o;
    o.url = *opts_.relay.url;
    o.token = opts_.relay.token;
    o.extra_trust_pem = opts_.relay.extra_trust_pem;
    o.timings = opts_.relay_timings;
    auto link = std::make_unique<RelayLink>();
    link->url = *opts_.relay.url;
    auto target = relay::relay_target(link->url);
    // A URL that relay_target cannot take apart still needs a key, so its text serves as one.
    link->key = target ? target->key() : link->url.text;
    link->home = true;
    link->local = synthetic(relays_.size(), 0);
    relays_.push_back(std::move(link));
    relays_.back()->client = relay::Client::start(io_, opts_.secret_key, std::move(o),
                                                 std::weak_ptr<relay::ClientListener>(shared_from_this()));
}

RelayStatus QuicEndpoint::relay_status() const {
    for (const auto& link : relays_) {
        if (link->home && link->client) return link->client->status();
    }
    return {};
}

// Gives a peer the same address for as long as the link keeps its maps. The first peer gets number
// 1, since 0 is our own end, and both maps are filled together so that send_relayed can find the
// key again.
DirectAddr QuicEndpoint::relay_peer_addr(std::size_t path, const relay::RawId& peer) {
    RelayLink& link = *relay_link(path);
    auto [it, added] = link.number_of.try_emplace(peer, link.number_of.size() + 1);
    if (added) link.peer_of.emplace(it->second, peer);
    return synthetic(path - sockets_.size(), it->second);
}

void QuicEndpoint::send_relayed(RelayLink& link, const DirectAddr& to,
                                std::span<const std::uint8_t> data, std::size_t segment) {
    if (!link.client) return;
    auto n = peer_number(to);
    if (!n) return;
    auto it = link.peer_of.find(*n);
    if (it == link.peer_of.end()) return;
    // A segmented batch is cut back into single datagrams: 3000 bytes with segment 1200 go out as
    // 1200, 1200 and 600. A segment of 0 means one datagram.
    if (segment == 0 || segment > data.size()) segment = data.size();
    for (std::size_t off = 0; off < data.size(); off += segment) {
        link.client->send(it->second, data.subspan(off, std::min(segment, data.size() - off)));
    }
}

void QuicEndpoint::relay_datagram(relay::Client& relay, const relay::RawId& from,
                                  std::span<const std::uint8_t> data) {
    if (closed_ || closing_) return;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
        RelayLink& link = *relays_[i];
        if (link.client.get() != &relay) continue;
        std::size_t path = sockets_.size() + i;
        if (!link.number_of.contains(from)) {
            // A peer's first packet: only a real key gets an address (the relay checked its
            // signature, but it is not ours to trust blindly).
            if (!NodeId::from_bytes(from)) return;
        }
        DirectAddr addr = relay_peer_addr(path, from);
        on_datagram(path, addr, data, now_ts());
        return;
    }
}

// Counts the reports instead of setting a flag, so a dial can compare with the count at its start
// and ignore older reports.
void QuicEndpoint::relay_peer_gone(relay::Client& relay, const relay::RawId& peer) {
    for (auto& link : relays_) {
        if (link->client.get() != &relay) continue;
        ++link->gone[peer];
        notify_dials();
        return;
    }
}

void QuicEndpoint::relay_status_changed(relay::Client&) { notify_dials(); }

void QuicEndpoint::notify_dials() {
    std::erase_if(dial_watchers_, [](const auto& w) { return w.expired(); });
    for (auto& w : dial_watchers_) {
        if (auto s = w.lock()) s->notify();
    }
}

void QuicEndpoint::path_used(std::size_t path) {
    if (RelayLink* link = relay_link(path)) {
        ++link->users;
        // The timer's handler may already be queued when this cancels it, which is why
        // close_idle_link looks at users again.
        if (link->idle_timer) link->idle_timer->cancel();
    }
}

void QuicEndpoint::path_released(std::size_t path) {
    RelayLink* link = relay_link(path);
    if (!link || link->users == 0) return;
    // The count drops first, whatever the other conditions say. The home link is never put on the
    // idle timer.
    if (--link->users > 0 || link->home || !link->client || closed_) return;
    if (!link->idle_timer) link->idle_timer = std::make_unique<asio::steady_timer>(io_);
    link->idle_timer->expires_after(opts_.relay_idle_close);
    link->idle_timer->async_wait([weak = weak_from_this(), path](const asio::error_code& ec) {
        if (ec) return;
        if (auto ep = weak.lock()) ep->close_idle_link(path);
    });
}

// Empties the entry but leaves it in relays_: erasing it would shift the indexes, and with them
// the path numbers, of the links behind it.
void QuicEndpoint::close_idle_link(std::size_t path) {
    RelayLink* link = relay_link(path);
    if (!link || link->users > 0 || !link->client) return;
    link->client->stop();
    link->client.reset();
    link->number_of.clear();
    link->peer_of.clear();
    link->gone.clear();
}

}  // namespace norvex::net::quic
