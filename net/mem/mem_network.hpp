#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "net/core/endpoint.hpp"

namespace norvex::net::mem {

// The state of the link between two nodes of an in-memory network.
enum class Link {
    Up,         // connections work
    Down,       // dials fail at once and existing connections are lost (as by a time-out)
    Blackhole,  // dials hang until cancelled (or the link changes); existing ones carry on
};

struct MemNodeOptions {
    Limits limits;
};

namespace detail {
struct Hub;
}

// An in-memory network of endpoints with the semantics of the QUIC endpoint: ALPN refusal and
// identity checks, flow-control windows (so back-pressure can be tested), FIN, reset and stop,
// close codes seen by both sides, stream limits. Every node gets a made-up direct address that
// only this network routes. Everything runs on the given io_context.
class MemNetwork {
public:
    explicit MemNetwork(asio::io_context& io);
    ~MemNetwork();
    MemNetwork(const MemNetwork&) = delete;
    MemNetwork& operator=(const MemNetwork&) = delete;

    std::shared_ptr<Endpoint> add_node(SecretKey key, MemNodeOptions options = {});
    // Links are symmetric; every pair starts Up.
    void set_link(const NodeId& a, const NodeId& b, Link state);

private:
    std::shared_ptr<detail::Hub> hub_;
};

}  // namespace norvex::net::mem
