#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/core/endpoint.hpp"
#include "net/core/relay_config.hpp"
#include "net/relay/client.hpp"

namespace norvex::net::quic {

struct EndpointOptions {
    explicit EndpointOptions(SecretKey key) : secret_key(std::move(key)) {}

    SecretKey secret_key;
    // IPv4 and IPv6 wildcards on ephemeral ports; tests bind 127.0.0.1.
    std::vector<DirectAddr> bind = {DirectAddr(asio::ip::address_v4::any(), 0),
                                    DirectAddr(asio::ip::address_v6::any(), 0)};
    // Ports to try first for the bind addresses whose port is 0, each given with the bind
    // address it belongs to (the ports a previous run bound, so that the addresses peers hold
    // stay good). One that is taken, or refused, leaves that socket to a port the system picks.
    std::vector<DirectAddr> preferred_ports;
    // Above the longest silent wait of the protocols (60 s), so their own deadlines decide.
    std::chrono::milliseconds idle_timeout{75'000};
    // PINGs while any stream is open, which also keeps NAT mappings alive.
    std::chrono::milliseconds keep_alive{15'000};
    Limits limits;

    // The home relay: registered from bind time on and listed in node_addr(), so peers that
    // cannot reach a direct address come through it.
    RelayConfig relay;
    relay::ClientTimings relay_timings;
    // Off: no UDP socket is bound and every connection runs over a relay (tests, and nodes that
    // must not show their addresses). Such a node needs a relay.
    bool direct_paths = true;
    // A dial to a node with direct addresses tries the relay only after this head start, unless
    // every direct attempt has failed before.
    std::chrono::milliseconds relay_dial_delay{300};
    // Relays other than the home relay are connected to for a dial and closed once no
    // connection has used them for this long.
    std::chrono::milliseconds relay_idle_close{60'000};
};

// Binds a QUIC endpoint: UDP sockets on the bind addresses, the home relay if there is one, TLS
// identity from the secret key.
// Everything of the endpoint runs on `io`, which must be run by one thread. Throws
// NetError(Bind) "binding endpoint failed: …".
asio::awaitable<std::shared_ptr<Endpoint>> bind_endpoint(asio::io_context& io,
                                                         EndpointOptions options);

// The UDP sockets of an endpoint bound by bind_endpoint: each bind address with the port it got
// (a bind address that was skipped, IPv6 on a machine without it, is missing). Empty for any
// other endpoint, and for one without direct paths.
std::vector<DirectAddr> bound_socket_addrs(const Endpoint& endpoint);

}  // namespace norvex::net::quic
