#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net/core/relay_config.hpp"

namespace norvex::net::relay {

struct ServerOptions {
    asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
    std::string cert_pem;  // the relay's certificate chain
    std::string key_pem;
    // Clients must present one of these. Without any, the relay serves anyone, which has to be
    // asked for with `allow_open`.
    std::vector<RelayToken> tokens;
    bool allow_open = false;
    std::size_t max_clients = 1024;
    // Bytes per second each client may send through the relay; 0 is no limit. Beyond it
    // datagrams are dropped and QUIC's congestion control slows the sender down.
    std::uint64_t rate = 0;
    // What may wait to be written to one client; beyond it datagrams are dropped.
    std::size_t queue_bytes = 1 << 20;
    std::size_t queue_packets = 0;  // 0: only the byte bound
    // What may wait to be written to all clients together; beyond it datagrams and pongs are
    // dropped, whichever client they are for.
    std::size_t total_queue_bytes = 64 << 20;
    // Connections that have not registered yet, in total and from one address. A new one past
    // either cap closes the oldest of them: of its own address, or of the address holding the
    // most. A crowd of silent sockets pushes out only its own, never locks a newcomer out.
    std::size_t max_pending = 256;
    std::size_t max_pending_per_address = 64;
    std::chrono::milliseconds auth_timeout{10'000};
    // Clients ping every 15 s; one not heard from for this long is dropped.
    std::chrono::milliseconds silence_limit{45'000};
};

// The relay: forwards datagrams between registered clients by node id. It sees who talks to
// whom, never what: the datagrams are QUIC packets protected end to end. Runs on one thread of
// `io`; lines go to standard error prefixed "norvex-relay: ", with node ids cut to 8 digits and
// never a token.
//
// Everything a client can make it hold is bounded: each queue, all queues together, the
// connections that have not registered, and the connections as a whole (to what the
// process's descriptor limit allows). At that limit it keeps accepting: it closes the oldest
// unregistered connection of the busiest address and waits a little before the next try,
// never spinning.
class Server {
public:
    // Listens at once. Throws std::runtime_error when there is neither a token nor
    // `allow_open`, when the certificate or key cannot be used, or when the address is taken.
    static std::shared_ptr<Server> start(asio::io_context& io, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;
    std::size_t client_count() const;
    // Connections that have not registered (yet).
    std::size_t pending_count() const;
    // Closes the listener and every connection.
    void stop();

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace norvex::net::relay
