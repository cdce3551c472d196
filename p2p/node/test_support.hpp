#pragma once

// Shared by the node's tests: a handler made of a function, an in-memory network with a pair
// of streams between two nodes, and catching the layer's errors inside coroutines.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>

#include <asio/io_context.hpp>

#include "net/core/router.hpp"
#include "net/core/signal.hpp"
#include "net/mem/mem_network.hpp"
#include "net/testing/run.hpp"
#include "p2p/node/error.hpp"
#include "share/model/share_error.hpp"

// ASSERT_* returns from the function it is in, which a coroutine cannot: this ends the coroutine.
#define P2P_CO_ASSERT(cond)                              \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "assertion failed: " << #cond; \
        co_return;                                       \
    }

namespace norvex::p2p::testing {

using net::testing::run;

class FnHandler final : public net::ProtocolHandler {
public:
    using Fn = std::function<asio::awaitable<void>(std::shared_ptr<net::Connection>)>;
    FnHandler(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string debug_name() const override { return name_; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override { co_await fn_(std::move(conn)); }

private:
    std::string name_;
    Fn fn_;
};

template <typename T>
asio::awaitable<std::optional<P2pError>> p2p_error_of(asio::awaitable<T> aw) {
    try {
        co_await std::move(aw);
    } catch (const P2pError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

template <typename T>
asio::awaitable<std::optional<share::model::ShareError>> share_error_of(asio::awaitable<T> aw) {
    try {
        co_await std::move(aw);
    } catch (const share::model::ShareError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

// Two nodes of an in-memory network; `server` runs a router with the handlers given.
struct MemPair {
    asio::io_context io;
    net::mem::MemNetwork net{io};
    std::shared_ptr<net::Endpoint> client = net.add_node(net::SecretKey::generate());
    std::shared_ptr<net::Endpoint> server = net.add_node(net::SecretKey::generate());
};

// One stream between the two nodes of a MemPair. A stream reaches the peer with its first
// bytes, so open() writes `first` (not empty) before it waits for the server's side.
struct Link {
    std::shared_ptr<net::Connection> client_conn;
    net::BiStream client;
    std::shared_ptr<net::Connection> server_conn;
    net::BiStream server;
    std::optional<net::Router> router;

    asio::awaitable<void> open(MemPair& p, std::span<const std::uint8_t> first, const std::string& alpn = "test/link") {
        struct Got {
            explicit Got(const asio::any_io_executor& ex) : signal(ex) {}
            std::shared_ptr<net::Connection> conn;
            net::BiStream bi;
            bool done = false;
            net::detail::Signal signal;
        };
        auto got = std::make_shared<Got>(p.io.get_executor());
        auto handler = std::make_shared<FnHandler>("Link", [got](std::shared_ptr<net::Connection> c)
                                                               -> asio::awaitable<void> {
            got->bi = co_await c->accept_bi();
            got->conn = c;
            got->done = true;
            got->signal.notify();
            co_await c->closed();
        });
        router.emplace(net::RouterBuilder(p.server).accept(alpn, handler).spawn());
        client_conn = co_await p.client->connect(p.server->node_addr(), alpn);
        client = co_await client_conn->open_bi();
        co_await client.send.write_all(first);
        while (!got->done) co_await got->signal.wait();
        server_conn = got->conn;
        server = std::move(got->bi);
    }
};

}  // namespace norvex::p2p::testing
