#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/core/endpoint.hpp"
#include "net/core/relay_config.hpp"
#include "net/relay/frame.hpp"

namespace norvex::net::relay {

struct ClientTimings {
    // Reconnecting after a loss or a refusal waits this long at first, doubling up to the max.
    std::chrono::milliseconds backoff_min{1'000};
    std::chrono::milliseconds backoff_max{60'000};
    std::chrono::milliseconds ping_interval{15'000};
    // A relay not heard from (pongs included) for this long is taken for lost.
    std::chrono::milliseconds silence_limit{45'000};
    // Connecting, TLS, the upgrade and registration together.
    std::chrono::milliseconds handshake_timeout{10'000};
};

struct ClientOptions {
    RelayUrl url;
    RelayToken token;
    std::vector<std::string> extra_trust_pem;
    ClientTimings timings;
    // Datagrams waiting for the relay connection; beyond this they are dropped.
    std::size_t queue_bytes = 1 << 20;
};

class Client;

// Where a client's events go. Called on the client's executor.
class ClientListener {
public:
    virtual ~ClientListener() = default;
    virtual void relay_datagram(Client& relay, const RawId& from,
                                std::span<const std::uint8_t> data) = 0;
    // The relay says `peer` is not connected to it.
    virtual void relay_peer_gone(Client& relay, const RawId& peer) = 0;
    virtual void relay_status_changed(Client& relay) = 0;
};

// A node's connection to one relay: registers the node id (signing the relay's challenge with the
// node key) and carries datagrams both ways. It keeps reconnecting with backoff until stopped,
// so a relay restart only interrupts it. Everything runs on the io_context's one thread.
class Client : public std::enable_shared_from_this<Client> {
public:
    // Starts connecting at once. A URL the client cannot use (not https) leaves it Refused.
    static std::shared_ptr<Client> start(asio::io_context& io, const SecretKey& key,
                                         ClientOptions options,
                                         std::weak_ptr<ClientListener> listener);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const RelayUrl& url() const;
    RelayStatus status() const;
    // Connection attempts that ended without registration since the relay last accepted us;
    // a dial waits for the first attempt and fails fast after that.
    std::size_t failed_attempts() const;

    // Sends a datagram to a node registered at the relay. Dropped, as UDP would drop it, while
    // not connected or when the queue is full.
    void send(const RawId& to, std::span<const std::uint8_t> datagram);

    // Stops for good: what is queued gets up to `flush_limit` to go out, then the connection
    // closes.
    asio::awaitable<void> close(std::chrono::milliseconds flush_limit);
    // Stops for good at once.
    void stop();

    struct State;

private:
    explicit Client(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace norvex::net::relay
