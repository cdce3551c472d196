#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "net/core/endpoint.hpp"

namespace norvex::net {

// Serves one protocol (ALPN) for the router.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::string debug_name() const = 0;
    // Turns an accepted attempt into a connection; by default just completes it.
    virtual asio::awaitable<std::shared_ptr<Connection>> on_accepting(Incoming& incoming);
    // Runs the protocol on one connection. An exception drops that connection with application
    // code 0 and leaves every other connection alone.
    virtual asio::awaitable<void> accept(std::shared_ptr<Connection> conn) = 0;
    // Called once when the router shuts down.
    virtual asio::awaitable<void> shutdown();
    // Whether the handler admits its peers itself (Connection::mark_admitted once the peer's
    // first message checked out). The router holds such connections to AdmissionLimits until
    // then; every other handler's connections count as admitted from the start.
    virtual bool gates_admission() const { return false; }
};

// How long, and how many at once, a peer's connections may wait to be admitted by a handler
// that gates admission. A real peer sends what admits it in its first round trip, and opens at
// most one connection per protocol and task at a time; an idle or flooding stranger is closed
// (application code 0) instead of holding the endpoint's incoming slots until its idle time-out.
struct AdmissionLimits {
    // Unadmitted connections of one peer (node id); one more is closed on arrival.
    std::size_t per_peer = 8;
    // A few round trips of a relayed path with its loss recovery.
    std::chrono::milliseconds timeout{10'000};
};

namespace detail {
struct RouterState;
}

// A running router: accepts connections on its endpoint and runs each as its own task under the
// handler of its ALPN. Copies share one router.
class Router {
public:
    const std::shared_ptr<Endpoint>& endpoint() const;

    // Stops accepting (new attempts are refused with CONNECTION_REFUSED), runs every handler's
    // shutdown once and concurrently, closes the remaining connections with application code 0,
    // waits for the connection tasks and closes the endpoint. The caller bounds it with its own
    // deadline. Rethrows the first failure of a handler's shutdown after everything else is done.
    // Later calls wait for the first one.
    asio::awaitable<void> shutdown();

private:
    friend class RouterBuilder;
    explicit Router(std::shared_ptr<detail::RouterState> state);
    std::shared_ptr<detail::RouterState> state_;
};

class RouterBuilder {
public:
    explicit RouterBuilder(std::shared_ptr<Endpoint> endpoint);
    // Registers the handler of one ALPN; registering an ALPN again replaces its handler.
    RouterBuilder accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) &&;
    // Replaces the default AdmissionLimits.
    RouterBuilder admission(AdmissionLimits limits) &&;
    // Tells the endpoint which ALPNs it serves and starts accepting.
    Router spawn() &&;

private:
    std::shared_ptr<Endpoint> endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
    AdmissionLimits admission_;
};

}  // namespace norvex::net
