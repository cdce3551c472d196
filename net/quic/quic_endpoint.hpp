#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/core/endpoint.hpp"

namespace norvex::net::quic {

struct EndpointOptions {
    explicit EndpointOptions(SecretKey key) : secret_key(std::move(key)) {}

    SecretKey secret_key;
    // IPv4 and IPv6 wildcards on ephemeral ports; tests bind 127.0.0.1.
    std::vector<DirectAddr> bind = {DirectAddr(asio::ip::address_v4::any(), 0),
                                    DirectAddr(asio::ip::address_v6::any(), 0)};
    // Above the longest silent wait of the protocols (60 s), so their own deadlines decide.
    std::chrono::milliseconds idle_timeout{75'000};
    // PINGs while any stream is open, which also keeps NAT mappings alive.
    std::chrono::milliseconds keep_alive{15'000};
    Limits limits;
};

// Binds a QUIC endpoint: UDP sockets on the bind addresses, TLS identity from the secret key.
// Everything of the endpoint runs on `io`, which must be run by one thread. Throws
// NetError(Bind) "binding endpoint failed: …".
asio::awaitable<std::shared_ptr<Endpoint>> bind_endpoint(asio::io_context& io,
                                                         EndpointOptions options);

}  // namespace norvex::net::quic
