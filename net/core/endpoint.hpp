#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/core/error.hpp"
#include "net/core/node_addr.hpp"
#include "net/core/node_id.hpp"
#include "net/core/stream.hpp"

namespace norvex::net {

// The limits an endpoint grants its peers. Exceeding them is refused at transport level, never
// with an application close, because application code 1 means "refused" to our callers.
struct Limits {
    std::size_t max_incoming = 256;         // live accepted connections, handshakes included
    std::uint64_t max_streams_bidi = 128;   // concurrent streams a peer may open, per connection
    std::uint64_t max_streams_uni = 128;
    std::uint64_t stream_window = 1 << 20;      // bytes a peer may send ahead of our reading
    std::uint64_t connection_window = 16 << 20;
};

struct PathInfo {
    enum class Kind { Direct, Relayed };
    Kind kind = Kind::Direct;
    std::optional<DirectAddr> remote;  // the peer's address on a direct path, when it has one
    std::optional<RelayUrl> relay;     // the relay carrying a relayed path
};

// Whether the endpoint's home relay can carry connections right now.
struct RelayStatus {
    enum class State {
        None,        // no relay configured
        Connecting,  // not registered yet, or registering again after a loss
        Connected,   // registered: peers can reach this node through it
        Refused,     // the relay turned us away; `detail` has its reason
    };
    State state = State::None;
    // Why it is not connected ("unauthorized", "connection refused", …). Never holds the token.
    std::string detail;
    bool operator==(const RelayStatus&) const = default;
};

// One connection to a peer, shared by every task that uses it (one stream per request).
// Operations are awaited on the endpoint's executor. The first close wins; dropping the last
// handle (streams hold one too) closes with application code 0 and an empty reason.
//
// A stream opened here becomes visible to the peer's accept_bi/accept_uni when something is
// first written on it (or it is finished or reset), as with QUIC.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;

    // The peer's key, verified during the handshake on both sides.
    virtual NodeId remote_node_id() const = 0;
    virtual std::string alpn() const = 0;
    virtual PathInfo path() const = 0;

    // Opening waits while the peer's stream limit is used up.
    virtual asio::awaitable<BiStream> open_bi() = 0;
    virtual asio::awaitable<SendStream> open_uni() = 0;
    // Streams the peer opened, in the order they arrived; each kind has its own queue, so a
    // bidirectional stream never satisfies accept_uni.
    virtual asio::awaitable<BiStream> accept_bi() = 0;
    virtual asio::awaitable<RecvStream> accept_uni() = 0;

    // Closes at once with an application code and reason (bytes; the peer keeps at most 1024).
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    // Empty while the connection is open.
    virtual std::optional<CloseInfo> close_reason() const = 0;
    // Resolves when the connection is closed, by either side or by a timer.
    virtual asio::awaitable<CloseInfo> closed() = 0;

    // A protocol that checks whom it serves marks the connection once the peer has passed that
    // check; until then the router holds it to a short deadline and to a few per peer, so
    // strangers cannot keep the endpoint's incoming slots.
    void mark_admitted() noexcept { admitted_ = true; }
    bool admitted() const noexcept { return admitted_; }

private:
    bool admitted_ = false;
};

// A connection the endpoint has accepted at transport level, waiting for its protocol handler.
class Incoming {
public:
    virtual ~Incoming() = default;
    virtual std::string alpn() const = 0;
    virtual NodeId remote_node_id() const = 0;
    // Gives the connection; fails if the handshake did not complete.
    virtual asio::awaitable<std::shared_ptr<Connection>> complete() = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;

    virtual asio::any_io_executor get_executor() const = 0;
    virtual NodeId node_id() const = 0;
    // The addresses peers can use to reach this node, in a deterministic order. A configured
    // relay is listed from the start, reachable or not, so tickets do not depend on timing.
    virtual NodeAddr node_addr() const = 0;
    virtual RelayStatus relay_status() const = 0;

    // Dials a node for one protocol. There is no deadline of its own: callers bound it and cancel
    // it, and a cancelled dial leaves no connection behind. The connection is returned only once
    // both sides have verified each other, so refusals surface here. Throws NetError:
    // NoAddresses, Handshake, IdentityMismatch, AlpnRefused, RelayRefused, RelayUnavailable,
    // ConnectionLost, Cancelled, EndpointClosed.
    virtual asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr,
                                                                 std::string alpn) = 0;

    // The next incoming connection (the router's). Throws EndpointClosed once the endpoint no
    // longer accepts.
    virtual asio::awaitable<std::shared_ptr<Incoming>> accept() = 0;
    // The protocols incoming connections may ask for; others fail their handshake. Empty at
    // first, so an endpoint without a router serves nothing.
    virtual void set_alpns(std::vector<std::string> alpns) = 0;
    // From now on incoming attempts are refused with the transport error CONNECTION_REFUSED and
    // accept() ends with EndpointClosed; outgoing connections still work.
    virtual void stop_accepting() = 0;

    // Closes every connection (peers see an application close with code 0), stops accepting and
    // releases the sockets.
    virtual asio::awaitable<void> close() = 0;

    // Connections the endpoint still keeps state for, including ones in their closing period.
    virtual std::size_t connection_count() const = 0;
};

}  // namespace norvex::net
