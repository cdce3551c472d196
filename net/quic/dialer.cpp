// Dialling a node: direct attempts on every usable address at once, relay attempts after a head
// start (at once when there is no direct address, or as soon as every direct attempt failed).
// Each attempt is a QUIC connection of its own; the first the peer accepts wins and the others
// are abandoned with a transport NO_ERROR.

#include <algorithm>
#include <cassert>
#include <chrono>

#include <fmt/format.h>

#include "net/quic/quic_internal.hpp"

namespace norvex::net::quic {
namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    bool relayed = false;
    std::size_t path = 0;
    DirectAddr to;  // direct attempts
    Clock::time_point start_at;
    std::shared_ptr<QuicConn> conn;
    std::optional<NetError> failed;
    std::uint64_t gone_seen = 0;  // the relay's "not connected" count for the peer at start
};

// The most telling failure when every attempt failed: an identity or protocol refusal from the
// node itself beats anything a relay says, which beats silence.
int rank(const NetError& e) {
    switch (e.kind()) {
        case NetError::Kind::IdentityMismatch: return 0;
        case NetError::Kind::AlpnRefused: return 1;
        case NetError::Kind::Handshake: return 2;
        case NetError::Kind::ConnectionLost: return 3;
        case NetError::Kind::RelayRefused: return 4;
        case NetError::Kind::RelayUnavailable: return 5;
        default: return 6;
    }
}

// Wakes `s` at `at`, so a wait on it also ends when an attempt falls due.
class WakeAt {
public:
    WakeAt(asio::io_context& io, const std::shared_ptr<net::detail::Signal>& s, Clock::time_point at)
        : timer_(io, at) {
        timer_.async_wait([weak = std::weak_ptr<net::detail::Signal>(s)](const asio::error_code& ec) {
            if (ec) return;
            if (auto sig = weak.lock()) sig->notify();
        });
    }
    ~WakeAt() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

asio::awaitable<std::shared_ptr<Connection>> QuicEndpoint::connect(NodeAddr addr,
                                                                   std::string alpn) {
    assert(io_.get_executor().running_in_this_thread());
    auto self = shared_from_this();
    if (closed_ || closing_) throw NetError::endpoint_closed();
    const relay::RawId& peer = addr.id().bytes();
    const auto now = Clock::now();

    std::vector<Attempt> attempts;
    if (opts_.direct_paths) {
        for (const DirectAddr& d : addr.direct_addrs()) {
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if (local_addr(i).address().is_v4() == d.address().is_v4()) {
                    attempts.push_back(Attempt{false, i, d, now, nullptr, std::nullopt, 0});
                    break;
                }
            }
        }
    }
    const bool any_direct = !attempts.empty();
    const auto relay_at = any_direct ? now + opts_.relay_dial_delay : now;
    std::vector<std::size_t> relay_paths;
    for (const RelayUrl& url : addr.relay_urls()) {
        if (auto path = relay_path_for(url)) relay_paths.push_back(*path);
    }
    // A bare id still has a way in: the home relay knows every node registered with it.
    if (addr.addrs().empty()) {
        for (std::size_t i = 0; i < relays_.size(); ++i) {
            if (relays_[i]->home && relays_[i]->client) relay_paths.push_back(sockets_.size() + i);
        }
    }
    std::sort(relay_paths.begin(), relay_paths.end());
    relay_paths.erase(std::unique(relay_paths.begin(), relay_paths.end()), relay_paths.end());
    for (std::size_t path : relay_paths) {
        attempts.push_back(Attempt{true, path, DirectAddr(), relay_at, nullptr, std::nullopt, 0});
    }
    if (attempts.empty()) {
        throw NetError(NetError::Kind::NoAddresses,
                       "no addresses known for node " + addr.id().short_hex());
    }

    // The relays this dial may use stay open while it runs, attempt started or not.
    struct Holds {
        QuicEndpoint& ep;
        std::vector<std::size_t> paths;
        ~Holds() {
            for (std::size_t p : paths) ep.path_released(p);
        }
    } holds{*this, relay_paths};
    for (std::size_t p : relay_paths) path_used(p);

    // How often the relay of a path has said the node is not connected to it.
    auto gone_count = [&](std::size_t path) -> std::uint64_t {
        RelayLink* link = relay_link(path);
        if (!link) return 0;
        auto it = link->gone.find(peer);
        return it == link->gone.end() ? 0 : it->second;
    };
    auto watcher = std::make_shared<net::detail::Signal>(io_.get_executor());
    dial_watchers_.push_back(watcher);
    auto give_up = [&](const std::shared_ptr<QuicConn>& keep) {
        for (auto& a : attempts) {
            if (!a.conn) continue;
            a.conn->set_watcher(nullptr);
            if (a.conn != keep) a.conn->abandon(NGTCP2_NO_ERROR);
        }
    };
    auto start = [&](Attempt& a) {
        if (!a.relayed) {
            a.conn = std::make_shared<QuicConn>(*this, a.path, false);
            a.conn->start_client(a.to, addr.id(), alpn, !omit_client_certificate);
        } else {
            RelayLink& link = *relay_link(a.path);
            if (!link.client) {
                a.failed = NetError(NetError::Kind::RelayUnavailable, "relay unavailable: closed");
                return;
            }
            RelayStatus st = link.client->status();
            if (st.state == RelayStatus::State::Refused) {
                a.failed = NetError(NetError::Kind::RelayRefused, "relay refused: " + st.detail);
                return;
            }
            if (st.state != RelayStatus::State::Connected) {
                // The first connection attempt may still succeed: wait for it. After a failed
                // one the dial fails now rather than waiting out the backoff.
                if (link.client->failed_attempts() > 0) {
                    a.failed = NetError(NetError::Kind::RelayUnavailable,
                                        "relay unavailable: " + st.detail);
                }
                return;
            }
            a.gone_seen = gone_count(a.path);
            a.conn = std::make_shared<QuicConn>(*this, a.path, false);
            a.conn->set_relay(link.url);
            a.conn->start_client(relay_peer_addr(a.path, peer), addr.id(), alpn,
                                 !omit_client_certificate);
        }
        a.conn->set_watcher(watcher);
        conns_[a.conn.get()] = a.conn;
        path_used(a.path);
        a.conn->schedule_flush();
    };

    try {
        for (;;) {
            const auto t = Clock::now();
            const bool direct_done = std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) {
                return a.relayed || a.failed.has_value();
            });
            std::optional<Clock::time_point> next_due;
            for (auto& a : attempts) {
                if (a.conn || a.failed) continue;
                if (a.start_at <= t || direct_done) {
                    start(a);
                } else if (!next_due || a.start_at < *next_due) {
                    next_due = a.start_at;
                }
            }
            for (auto& a : attempts) {
                if (!a.conn || a.failed) continue;
                if (a.conn->accepted_by_peer()) {
                    give_up(a.conn);
                    co_return std::make_shared<QuicConnection>(a.conn);
                }
                if (a.conn->close_info()) {
                    a.failed = a.conn->dial_error();
                    continue;
                }
                if (a.relayed && gone_count(a.path) > a.gone_seen) {
                    a.failed = NetError(NetError::Kind::RelayUnavailable,
                                        "node " + addr.id().short_hex() +
                                            " is not connected to its relay");
                    a.conn->set_watcher(nullptr);
                    a.conn->abandon(NGTCP2_NO_ERROR);
                }
            }
            if (std::all_of(attempts.begin(), attempts.end(),
                            [](const Attempt& a) { return a.failed.has_value(); })) {
                break;
            }
            if (closed_) throw NetError::endpoint_closed();
            std::optional<WakeAt> wake;
            if (next_due) wake.emplace(io_, watcher, *next_due);
            co_await watcher->wait();
        }
    } catch (...) {
        // Whatever ended the dial (cancellation, endpoint closed, any failure) the attempts
        // still running must be abandoned; the error itself goes on to the caller unchanged.
        give_up(nullptr);
        throw;
    }
    give_up(nullptr);
    const NetError* best = nullptr;
    for (const auto& a : attempts) {
        if (a.failed && (!best || rank(*a.failed) < rank(*best))) best = &*a.failed;
    }
    throw *best;
}

}  // namespace norvex::net::quic
