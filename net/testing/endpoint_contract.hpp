/*
 * Runs endpoints from a pluggable factory through connects, streams, closes, limits and router
 * shutdown, as value-parameterized gtest cases. The fixture builds a fresh World per test, and a
 * test body is a coroutine that `go` runs on that World's io_context. The answering side is a
 * Router with small handlers, often lambdas that borrow locals of the test body, which is why a
 * body shuts its router down before it ends. Endpoints made through the fixture are remembered and
 * closed in teardown, before the World goes away.
 */
#pragma once

// One table of behaviours every Endpoint implementation must show, so the in-memory network used
// by higher layers' tests cannot drift from QUIC. Include this header in exactly one test source
// per implementation and instantiate EndpointContract with a World factory.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/core/endpoint.hpp"
#include "net/core/router.hpp"
#include "net/testing/run.hpp"

namespace norvex::net::testing {

// The implementation under test: makes endpoints that can reach each other.
class World {
public:
    virtual ~World() = default;
    // The fixture runs both the test bodies and the final closing of endpoints here, so the
    // context has to stay usable until the World is destroyed.
    virtual asio::io_context& io() = 0;
    virtual asio::awaitable<std::shared_ptr<Endpoint>> node(SecretKey key, Limits limits) = 0;
    // The address of a node that never answers a dial.
    virtual NodeAddr silent_addr() = 0;
    // Whether dials find nodes by id (through a relay) rather than at addresses: a dial to an id
    // nobody registered then fails at the relay, and a bare id is enough to connect.
    virtual bool routes_by_id() const { return false; }
};

// `make` is called once for each test, so tests share no endpoints or network state.
struct WorldParam {
    std::string name;
    std::function<std::unique_ptr<World>()> make;
};

// gtest appends this to the test name, so names must be unique within an instantiation and hold
// only letters, digits and underscores.
inline std::string world_name(const ::testing::TestParamInfo<WorldParam>& info) {
    return info.param.name;
}

// Coroutines cannot use ASSERT_* (they `return`); this ends the coroutine instead.
#define NVX_CO_ASSERT(cond)                                     \
    do {                                                        \
        if (!(cond)) {                                          \
            ADD_FAILURE() << "assertion failed: " #cond;        \
            co_return;                                          \
        }                                                       \
    } while (0)

// Turns an expected failure into a value: the NetError if one was thrown, nullopt if the operation
// succeeded, whose result is then discarded. Other exception types pass through to the caller.
// Having the error as a value lets a test look at its kind, code and close info, and co_await
// again afterwards, which is not allowed inside a catch block.
template <typename T>
asio::awaitable<std::optional<NetError>> failure_of(asio::awaitable<T> aw) {
    try {
        co_await std::move(aw);
    } catch (const NetError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only a view: the text must outlive the use of the span. A temporary string in the same co_await
// expression is fine, since it lives until the whole expression has finished, suspensions
// included.
inline std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lets a test write a protocol handler as a lambda. A coroutine lambda reads its captures through
// the closure object, not from its own frame, so `fn_` has to stay alive while any accept is still
// running; the handler owns it for that reason.
class FnHandler : public ProtocolHandler {
public:
    using Fn = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;
    FnHandler(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string debug_name() const override { return name_; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> conn) override {
        co_await fn_(std::move(conn));
    }
    asio::awaitable<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
    // How often the router called shutdown; a handler registered under several ALPNs is one object
    // and so has one count.
    int shutdowns = 0;

private:
    std::string name_;
    Fn fn_;
};

class EndpointContract : public ::testing::TestWithParam<WorldParam> {
protected:
    void SetUp() override { world_ = GetParam().make(); }

    // Closing is asynchronous and needs the World's io_context, so it runs to its end before the
    // World is destroyed.
    void TearDown() override {
        run(world_->io(), close_all());
        world_.reset();
    }

    template <typename F>
    void go(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // `f` is usually a temporary lambda whose captures the coroutine still uses. It is taken
        // by reference and lives until the caller's `go(...)` statement ends, so the coroutine
        // must not be left running after `run` returns.
        run(world_->io(), f(), limit);
    }

    // Makes an endpoint with a fresh random identity. The fixture keeps a second handle, so an
    // endpoint stays open until teardown even when a test body leaves early through NVX_CO_ASSERT.
    asio::awaitable<std::shared_ptr<Endpoint>> node(Limits limits = {}) {
        auto ep = co_await world_->node(SecretKey::generate(), limits);
        endpoints_.push_back(ep);
        co_return ep;
    }

    static std::shared_ptr<FnHandler> handler(std::string name, FnHandler::Fn fn) {
        return std::make_shared<FnHandler>(std::move(name), std::move(fn));
    }

    // A handler that keeps the connection until the peer closes it.
    static std::shared_ptr<FnHandler> holder() {
        // Waiting inside the coroutine keeps `c` alive. Returning at once would give up the
        // handler's handle to the connection.
        return handler("Holder", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            co_await c->closed();
        });
    }

    std::unique_ptr<World> world_;

private:
    asio::awaitable<void> close_all() {
        // One after the other; an endpoint the test has already closed is closed again here, so a
        // repeated close must be harmless in each implementation.
        for (auto& ep : endpoints_) co_await ep->close();
        endpoints_.clear();
    }
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

TEST_P(EndpointContract, DispatchesByAlpnWithVerifiedIdsAndRefusesUnknownAlpn) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        // `tag` is copied into the lambda because the handler runs long after this call has
        // returned; `client` is borrowed, as it lives for the whole test body.
        auto answer = [&](std::string tag) {
            return handler(tag, [tag, &client](std::shared_ptr<Connection> c)
                                    -> asio::awaitable<void> {
                EXPECT_EQ(c->remote_node_id(), client->node_id());
                auto bi = co_await c->accept_bi();
                auto req = co_await bi.recv.read_to_end(100);
                co_await bi.send.write_all(span_of(tag + ":" + c->alpn()));
                bi.send.finish();
                // The client closes once it has read the reply. Holding the connection until then
                // keeps the server from dropping it while the reply is still on its way.
                co_await c->closed();
            });
        };
        auto router = RouterBuilder(server)
                          .accept("test/a", answer("A"))
                          .accept("test/b", answer("B"))
                          .spawn();
        // Dialled in the opposite order of registration. The reply carries the handler's tag and
        // the ALPN the server saw, so "test/b" must give "B:test/b"; a router that picked by
        // position would be caught.
        for (std::string alpn : {"test/b", "test/a"}) {
            auto conn = co_await client->connect(server->node_addr(), alpn);
            EXPECT_EQ(conn->remote_node_id(), server->node_id());
            EXPECT_EQ(conn->alpn(), alpn);
            auto bi = co_await conn->open_bi();
            co_await bi.send.write_all(span_of("hi"));
            bi.send.finish();
            auto reply = co_await bi.recv.read_to_end(100);
            EXPECT_EQ(reply, bytes_of((alpn == "test/a" ? "A:" : "B:") + alpn));
            conn->close(0, "done");
        }
        auto err = co_await failure_of(client->connect(server->node_addr(), "test/unknown"));
        NVX_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), NetError::Kind::AlpnRefused) << err->what();
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, WrongDialledIdFailsTheDial) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto router = RouterBuilder(server).accept("test/a", holder()).spawn();
        // The server's real addresses under somebody else's id: the dial can reach a live
        // endpoint, and only the identity check can tell that it is the wrong one.
        NodeAddr wrong(SecretKey::generate().public_key(), server->node_addr().addrs());
        auto err = co_await failure_of(client->connect(wrong, "test/a"));
        NVX_CO_ASSERT(err.has_value());
        // A relay only ever hands a dial to the holder of the id, so there the wrong id is
        // simply nobody it knows.
        EXPECT_EQ(err->kind(), world_->routes_by_id() ? NetError::Kind::RelayUnavailable
                                                      : NetError::Kind::IdentityMismatch)
            << err->what();
        // The right id this time, but no addresses. Routing by id is enough to connect; otherwise
        // the dial has nowhere to go and must say so.
        auto none = co_await failure_of(client->connect(NodeAddr(server->node_id()), "test/a"));
        if (world_->routes_by_id()) {
            EXPECT_FALSE(none.has_value()) << none->what();
        } else {
            NVX_CO_ASSERT(none.has_value());
            EXPECT_EQ(none->kind(), NetError::Kind::NoAddresses);
        }
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, RefusalIsSeenAsThePeersApplicationClose) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto refuse = handler("Refuse", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            EXPECT_FALSE(c->close_reason().has_value());
            c->close(1, "refused");
            // The second field tells whether the peer closed. The side that calls close sees false
            // at once, without waiting for the network; the other side sees the same code and
            // reason with true.
            CloseInfo mine{CloseInfo::Kind::Application, false, 1, "refused"};
            EXPECT_EQ(c->close_reason(), mine);
            co_return;
        });
        auto router = RouterBuilder(server).accept("test/a", refuse).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        // The dial itself may succeed before the refusal arrives, so the test looks for the close
        // on an established connection instead of expecting connect to throw.
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 1)) << info.to_string();
        EXPECT_EQ(info.reason, "refused");
        EXPECT_EQ(info.to_string(), "closed by peer (application code 1: refused)");
        EXPECT_EQ(conn->close_reason(), info);
        // Work started after the close fails with ConnectionLost and carries the same close info,
        // so a caller can learn the reason from whichever call fails first.
        auto err = co_await failure_of(conn->open_bi());
        NVX_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), NetError::Kind::ConnectionLost);
        EXPECT_EQ(err->close(), info);
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, CloseReasonsAreBytesKeptUpTo1024) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        std::optional<CloseInfo> seen;
        auto watch = handler("Watch", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            seen = co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", watch).spawn();
        // Longer than the cap, and starting with a NUL and a byte that is not valid UTF-8.
        // Handling the reason as a C string would lose everything; handling it as checked text
        // would alter or reject it.
        std::string reason(3000, 'r');
        reason[0] = '\0';
        reason[1] = '\xff';
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        conn->close(7, reason);
        while (!seen) co_await testing::sleep_for(std::chrono::milliseconds(5));
        // Cut, not refused: of the 3000 bytes the first kMaxCloseReason arrive. The closing side
        // must report the same shortened reason, as the check after this one shows.
        const CloseInfo want{CloseInfo::Kind::Application, true, 7, reason.substr(0, kMaxCloseReason)};
        EXPECT_EQ(*seen, want);
        EXPECT_EQ(conn->close_reason()->reason, want.reason);
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, BiAndUniStreamsBothWays) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        // This sequence and the client's below mirror each other step by step. Each side waits for
        // the other in turn, so a change in the order of one without the other can leave both
        // waiting.
        auto serve = handler("Serve", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            auto bi = co_await c->accept_bi();
            auto req = co_await bi.recv.read_to_end(1000);
            // Reversing proves the reply was made from the request: "abc" must come back as "cba".
            std::reverse(req.begin(), req.end());
            co_await bi.send.write_all(req);
            bi.send.finish();
            auto out = co_await c->open_uni();
            co_await out.write_all(span_of("from server"));
            out.finish();
            auto in = co_await c->accept_uni();
            EXPECT_EQ(co_await in.read_to_end(1000), bytes_of("from client"));
            auto mine = co_await c->open_bi();
            co_await mine.send.write_all(span_of("ping"));
            mine.send.finish();
            EXPECT_EQ(co_await mine.recv.read_to_end(1000), bytes_of("pong"));
            // Closed only after "pong" has been read, so no data is outstanding in either
            // direction when the client sees the close.
            c->close(0, "done");
        });
        auto router = RouterBuilder(server).accept("test/a", serve).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        auto bi = co_await conn->open_bi();
        co_await bi.send.write_all(span_of("abc"));
        bi.send.finish();
        EXPECT_EQ(co_await bi.recv.read_to_end(1000), bytes_of("cba"));
        auto in = co_await conn->accept_uni();
        EXPECT_EQ(co_await in.read_to_end(1000), bytes_of("from server"));
        auto out = co_await conn->open_uni();
        co_await out.write_all(span_of("from client"));
        out.finish();
        auto theirs = co_await conn->accept_bi();
        EXPECT_EQ(co_await theirs.recv.read_to_end(1000), bytes_of("ping"));
        co_await theirs.send.write_all(span_of("pong"));
        theirs.send.finish();
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, ReadToEndLimitIsInclusive) {
    struct Case {
        std::size_t limit;
        std::size_t size;
        bool fits;
    };
    // Pairs around the limit: a stream of exactly `limit` bytes is read whole, one byte more is an
    // error. The 300000 pairs are too big for a single datagram, so the count has to hold across
    // many arrivals.
    const std::vector<Case> cases = {
        {0, 0, true},       {0, 1, false},           {1000, 1000, true},
        {1000, 1001, false}, {300000, 300000, true}, {300000, 300001, false},
    };
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto send = handler("Send", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            // Streams are opened in table order and the client accepts them in that order, which
            // is how each stream meets its own limit.
            for (const auto& k : cases) {
                auto out = co_await c->open_uni();
                co_await out.write_all(pattern(k.size));
                out.finish();
            }
            co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", send).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        for (const auto& k : cases) {
            auto in = co_await conn->accept_uni();
            // A TooLong failure concerns this stream alone; the loop goes on to accept the next
            // one on the same connection.
            auto err = co_await failure_of(in.read_to_end(k.limit));
            if (k.fits) {
                EXPECT_FALSE(err.has_value()) << k.limit << "/" << k.size << ": " << err->what();
            } else {
                NVX_CO_ASSERT(err.has_value());
                EXPECT_EQ(err->kind(), NetError::Kind::TooLong);
                EXPECT_EQ(std::string(err->what()),
                          "stream exceeds the read limit of " + std::to_string(k.limit) +
                              " bytes");
            }
        }
        conn->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, ShortReadsExactReadsResetsAndStops) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto serve = handler("Serve", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            // Five bytes and then the end, against a client that insists on eight: read_exact must
            // report how far it got instead of returning a short result.
            auto five = co_await c->open_uni();
            co_await five.write_all(span_of("12345"));
            five.finish();
            auto bi = co_await c->accept_bi();
            std::uint8_t b[1];
            // Waits for the client's "x". The second one-byte read below waits for "y", which the
            // client sends only after it has "abc"; a reset sent earlier could overtake the data
            // and discard it.
            co_await bi.recv.read_exact(b);
            co_await bi.send.write_all(span_of("abc"));
            co_await bi.recv.read_exact(b);  // the peer has seen "abc"
            bi.send.reset(7);
            auto in = co_await c->accept_uni();
            co_await in.read_exact(b);
            // Stops the stream after one byte, while the client is still writing to it.
            in.stop(9);
            co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", serve).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");

        auto five = co_await conn->accept_uni();
        std::uint8_t eight[8];
        auto early = co_await failure_of(five.read_exact(eight));
        NVX_CO_ASSERT(early.has_value());
        EXPECT_EQ(early->kind(), NetError::Kind::FinishedEarly);
        EXPECT_STREQ(early->what(), "stream ended after 5 of 8 bytes");

        auto bi = co_await conn->open_bi();
        co_await bi.send.write_all(span_of("x"));
        std::uint8_t buf[100];
        std::size_t got = 0;
        // "abc" may arrive in pieces, so the loop reads into the remaining part of the buffer
        // until three bytes are there. nullopt would mean the stream had ended, which is wrong
        // here since the server resets it and never finishes it.
        while (got < 3) {
            auto n = co_await bi.recv.read(std::span(buf).subspan(got));
            NVX_CO_ASSERT(n.has_value());
            EXPECT_LE(*n, 3u);  // a read gives what has arrived, not the whole buffer
            got += *n;
        }
        EXPECT_EQ(Bytes(buf, buf + 3), bytes_of("abc"));
        co_await bi.send.write_all(span_of("y"));
        auto reset = co_await failure_of(bi.recv.read(buf));
        NVX_CO_ASSERT(reset.has_value());
        EXPECT_EQ(reset->kind(), NetError::Kind::StreamReset);
        EXPECT_EQ(reset->code(), 7u);

        auto out = co_await conn->open_uni();
        std::optional<NetError> stopped;
        Bytes chunk = pattern(1000);
        // The stop request needs time to travel, so the first writes may well succeed. The loop
        // keeps writing 1000 bytes at a time, with a pause that lets the io_context run, until a
        // write fails or 10000 tries are used up.
        for (int i = 0; i < 10000 && !stopped; ++i) {
            stopped = co_await failure_of(out.write_all(chunk));
            if (!stopped) co_await testing::sleep_for(std::chrono::milliseconds(1));
        }
        NVX_CO_ASSERT(stopped.has_value());
        EXPECT_EQ(stopped->kind(), NetError::Kind::StreamStopped) << stopped->what();
        conn->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, WriterBlocksOnAFullWindowAndResumes) {
    constexpr std::size_t kWindow = 64 * 1024;
    // Sixteen stream windows, so the writer cannot finish unless the reader takes data out.
    constexpr std::size_t kTotal = 1024 * 1024;
    go([&]() -> asio::awaitable<void> {
        Limits small;
        small.stream_window = kWindow;
        // Four times the stream window, so with a single stream it is the stream window that runs
        // out first.
        small.connection_window = 4 * kWindow;
        auto server = co_await node(small);
        auto client = co_await node(small);
        bool release = false;
        Bytes received;
        auto slow = handler("Slow", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            auto in = co_await c->accept_uni();
            while (!release) co_await testing::sleep_for(std::chrono::milliseconds(5));
            // Reads with a limit equal to the exact size, which relies on the limit being
            // inclusive. `received` stays empty until the whole stream has been read.
            received = co_await in.read_to_end(kTotal);
            co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", slow).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        auto out = co_await conn->open_uni();
        const Bytes data = pattern(kTotal, 3);
        std::size_t accepted = 0;
        bool finished = false;
        auto writer = [&]() -> asio::awaitable<void> {
            while (accepted < data.size()) {
                // write may take only part of what it is given and returns how much, so the writer
                // goes on from there. `accepted` thus shows from outside how far it has come.
                accepted += co_await out.write(std::span(data).subspan(accepted));
            }
            out.finish();
            finished = true;
        };
        auto ex = co_await asio::this_coro::executor;
        // Runs beside the test body, so the body can look at `accepted` while the writer is stuck.
        // Being detached, it borrows locals of this coroutine, and the body must not end before
        // `finished` is set.
        asio::co_spawn(ex, writer(), asio::detached);
        // Time enough for the writer to fill the window and stall; the three checks below depend
        // on that state.
        co_await testing::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(finished);
        EXPECT_GT(accepted, 0u);
        // The receiver's window plus at most as much again queued on the sending side.
        EXPECT_LE(accepted, 2 * kWindow + 16 * 1024);
        release = true;
        // Both conditions are needed: the writer is done once its last bytes are accepted, which
        // can be well before the reader has them.
        while (!finished || received.size() < kTotal) {
            co_await testing::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(received == data);
        conn->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, AcceptUniLeavesBidirectionalStreamsQueued) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto serve = handler("Serve", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            auto uni = co_await c->accept_uni();
            EXPECT_EQ(co_await uni.read_to_end(100), bytes_of("uni"));
            auto bi = co_await c->accept_bi();
            EXPECT_EQ(co_await bi.recv.read_to_end(100), bytes_of("bi"));
            co_await bi.send.write_all(span_of("ok"));
            bi.send.finish();
            co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", serve).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        // The bidirectional stream goes first, complete with its end, and the pause after it gives
        // it time to arrive. The server asks for a unidirectional stream first, so it has to pass
        // over the waiting one without losing it or its data.
        auto bi = co_await conn->open_bi();
        co_await bi.send.write_all(span_of("bi"));
        bi.send.finish();
        co_await testing::sleep_for(std::chrono::milliseconds(20));
        auto uni = co_await conn->open_uni();
        co_await uni.write_all(span_of("uni"));
        uni.finish();
        // This reply proves that the passed-over stream was still delivered whole by the later
        // accept_bi.
        EXPECT_EQ(co_await bi.recv.read_to_end(100), bytes_of("ok"));
        conn->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, RouterShutdownRunsEachHandlersShutdownOnceAndClosesWithZero) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        // One object under two ALPNs, so its count would be 2 if the router ran shutdown per
        // registration instead of per handler.
        auto shared = holder();
        auto other = holder();
        auto router = RouterBuilder(server)
                          .accept("test/a", shared)
                          .accept("test/b", shared)
                          .accept("test/c", other)
                          .spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/b");
        // Left unfinished on purpose for the check: the shutdown has to end a connection that
        // still has an open stream.
        auto bi = co_await conn->open_bi();
        co_await bi.send.write_all(span_of("keep"));
        co_await testing::sleep_for(std::chrono::milliseconds(20));
        co_await router.shutdown();
        co_await router.shutdown();  // a second call waits for the first, runs nothing again
        EXPECT_EQ(shared->shutdowns, 1);
        EXPECT_EQ(other->shutdowns, 1);
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        // A closed endpoint answers nothing, so a dial either fails or hangs until cancelled.
        bool connected = false;
        // Either outcome is accepted: a NetError leaves `connected` false, and so does the empty
        // result `within` gives when the 200 ms run out.
        try {
            auto again = co_await within(std::chrono::milliseconds(200),
                                         client->connect(server->node_addr(), "test/a"));
            connected = again.has_value();
        } catch (const NetError&) {
        }
        EXPECT_FALSE(connected);
        EXPECT_EQ(server->connection_count(), 0u);
    });
}

TEST_P(EndpointContract, FailingHandlerClosesWithCodeZeroNeverOne) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        auto boom = handler("Boom", [](std::shared_ptr<Connection>) -> asio::awaitable<void> {
            throw std::runtime_error("handler failed");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the plain call itself, before there is anything to await.
            co_return;
        });
        auto router = RouterBuilder(server).accept("test/a", boom).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/a");
        CloseInfo info = co_await conn->closed();
        // Code 1 is what a handler uses in these tests to refuse a peer. A crash reported as 0
        // cannot be mistaken for such a refusal.
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, ClosesOfTheEndpointAndOfTheLastHandleReachThePeer) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto client = co_await node();
        std::optional<CloseInfo> seen;
        auto watch = handler("Watch", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            seen = co_await c->closed();
        });
        auto router = RouterBuilder(server).accept("test/a", watch).spawn();
        {
            // The only handle the client has, and it goes out of scope at the brace. No close is
            // called, yet the peer must see an application close with code 0 instead of waiting
            // for a timeout.
            auto dropped = co_await client->connect(server->node_addr(), "test/a");
        }
        while (!seen) co_await testing::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(peer_app_closed(*seen, 0)) << seen->to_string();

        auto conn = co_await client->connect(server->node_addr(), "test/a");
        // Closes the whole endpoint while a connection is open; the client must be told, with the
        // same code 0.
        co_await server->close();
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, LimitsAndStopAcceptingRefuseAtTransportLevel) {
    go([&]() -> asio::awaitable<void> {
        Limits one;
        one.max_incoming = 1;
        auto server = co_await node(one);
        auto client = co_await node();
        auto router = RouterBuilder(server).accept("test/a", holder()).spawn();
        auto first = co_await client->connect(server->node_addr(), "test/a");
        // Transport, not Application: the refusal comes before any handler sees the connection, so
        // there is no application code or reason to report.
        const CloseInfo refused{CloseInfo::Kind::Transport, true, kTransportConnectionRefused, ""};

        // `first` still holds the single slot, so this dial is one too many.
        auto over = co_await failure_of(client->connect(server->node_addr(), "test/a"));
        NVX_CO_ASSERT(over.has_value());
        EXPECT_EQ(over->kind(), NetError::Kind::ConnectionLost) << over->what();
        EXPECT_EQ(over->close(), refused);

        // Accepting stops before the slot is given up. In the other order there would be a moment
        // when the server is both open and has room, and the refusal below would prove less.
        server->stop_accepting();
        first->close(0, "");
        auto late = co_await failure_of(client->connect(server->node_addr(), "test/a"));
        NVX_CO_ASSERT(late.has_value());
        EXPECT_EQ(late->close(), refused) << late->what();
        co_await router.shutdown();
    });
}

// A handler that admits one node at once and nobody else, and holds every connection until it
// closes.
class AdmitsOne final : public ProtocolHandler {
public:
    explicit AdmitsOne(NodeId member) : member_(member) {}
    std::string debug_name() const override { return "AdmitsOne"; }
    // Tells the router that a connection to this handler counts as unadmitted until mark_admitted
    // is called, which makes the admission limits in the two tests below apply to it.
    bool gates_admission() const override { return true; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> conn) override {
        // Anyone else is neither refused nor closed here. The connection just stays unadmitted, so
        // ending it is left to the router's limits.
        if (conn->remote_node_id() == member_) conn->mark_admitted();
        co_await conn->closed();
    }

private:
    NodeId member_;
};

TEST_P(EndpointContract, OnePeersUnadmittedConnectionsCannotFillTheIncomingSlots) {
    go([&]() -> asio::awaitable<void> {
        Limits six;
        six.max_incoming = 6;
        auto server = co_await node(six);
        auto stranger = co_await node();
        auto member = co_await node();
        AdmissionLimits limits;
        limits.per_peer = 2;
        // Far longer than the test can run, so connections that disappear were closed by the
        // per-peer bound and not by the deadline.
        limits.timeout = std::chrono::hours(1);
        auto router = RouterBuilder(server)
                          .accept("test/a", std::make_shared<AdmitsOne>(member->node_id()))
                          .admission(limits)
                          .spawn();
        // Ten dials against six slots: if they all stayed, the member could not get in. With two
        // kept, four slots remain.
        std::vector<std::shared_ptr<Connection>> flood;
        // The stranger keeps every handle: dropping one would close that connection itself.
        for (int i = 0; i < 10; ++i) {
            try {
                flood.push_back(co_await stranger->connect(server->node_addr(), "test/a"));
            } catch (const NetError&) {
                // Slots of connections still in their closing period may refuse a dial.
            }
        }
        // Beyond two, the stranger's connections are closed as they arrive.
        const bool bounded = co_await eventually([&] { return server->connection_count() <= 2; });
        EXPECT_TRUE(bounded) << server->connection_count();
        auto joined = co_await member->connect(server->node_addr(), "test/a");
        // The stranger's handles in `flood` are still held at this point, so the member got its
        // slot while the crowd was present.
        EXPECT_FALSE(joined->close_reason().has_value());
        joined->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, AnUnadmittedConnectionIsClosedAtItsDeadlineAnAdmittedOneIsNot) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await node();
        auto stranger = co_await node();
        auto member = co_await node();
        AdmissionLimits limits;
        limits.timeout = std::chrono::milliseconds(300);
        auto router = RouterBuilder(server)
                          .accept("test/a", std::make_shared<AdmitsOne>(member->node_id()))
                          .admission(limits)
                          .spawn();
        // The member's connection arrives first, so its deadline is the first to pass.
        auto admitted = co_await member->connect(server->node_addr(), "test/a");
        auto idle = co_await stranger->connect(server->node_addr(), "test/a");
        // This wait also serves as the clock: when it returns, the later of the two deadlines has
        // passed.
        CloseInfo info = co_await idle->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        // Still open past its own deadline, so mark_admitted must have taken it out of the
        // timeout.
        EXPECT_FALSE(admitted->close_reason().has_value());
        admitted->close(0, "");
        co_await router.shutdown();
    });
}

TEST_P(EndpointContract, CancelledConnectLeavesNothingBehind) {
    go([&]() -> asio::awaitable<void> {
        auto client = co_await node();
        auto target = world_->silent_addr();
        // The target never answers, so the dial can end only by being cancelled when the 300 ms
        // are over.
        auto result = co_await within(std::chrono::milliseconds(300),
                                      client->connect(target, "test/a"));
        EXPECT_FALSE(result.has_value());
        // Gives the cancelled dial a moment to clean up; after that the half-made connection must
        // no longer be counted.
        co_await testing::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(client->connection_count(), 0u);
    });
}

}  // namespace norvex::net::testing
