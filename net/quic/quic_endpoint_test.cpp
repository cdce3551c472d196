#include "net/quic/quic_endpoint.hpp"

#include <sodium.h>

#include <functional>

#include <asio/ip/udp.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/crypto/blake3.hpp"
#include "base/crypto/random.hpp"
#include "net/quic/quic_internal.hpp"
#include "net/testing/endpoint_contract.hpp"

namespace norvex::net {
namespace {

using testing::bytes_of;
using testing::EndpointContract;
using testing::failure_of;
using testing::pattern;
using testing::run;
using testing::sleep_for;
using testing::span_of;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Replaces the two wildcard binds with a single IPv4 socket, so node_addr() lists exactly one
// direct address and the tests may take front() of it. Port 0 lets many endpoints live side by
// side. No relay is set, so every path is a direct one.
quic::EndpointOptions loopback_options(SecretKey key, Limits limits = {}) {
    quic::EndpointOptions o(std::move(key));
    o.bind = {DirectAddr(kLoopback, 0)};
    o.limits = limits;
    return o;
}

class QuicWorld final : public testing::World {
public:
    // The socket is bound once and stays open as long as the world, so no other program can take
    // the port and start answering on it.
    QuicWorld() {
        silent_.open(asio::ip::udp::v4());
        silent_.bind(DirectAddr(kLoopback, 0));
    }
    asio::io_context& io() override { return io_; }
    asio::awaitable<std::shared_ptr<Endpoint>> node(SecretKey key, Limits limits) override {
        co_return co_await quic::bind_endpoint(io_, loopback_options(std::move(key), limits));
    }
    // Every call makes up a new node id while the port stays the same.
    NodeAddr silent_addr() override {
        // A bound port that never answers: the dial can only end by cancellation.
        return NodeAddr(SecretKey::generate().public_key(), {silent_.local_endpoint()});
    }

private:
    // Declared before silent_, which is built from it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::udp::socket silent_{io_};
};

// The parameter carries a factory instead of a world, so each call of it yields a fresh io_context
// and a fresh silent socket.
INSTANTIATE_TEST_SUITE_P(QuicLoopback, EndpointContract,
                         ::testing::Values(testing::WorldParam{
                             "QuicLoopback", [] { return std::make_unique<QuicWorld>(); }}),
                         testing::world_name);

// Endpoints for the tests below, closed when the test ends.
class QuicTest : public ::testing::Test {
protected:
    // Closing needs a running io_, so it happens here and not in a destructor. A test may have
    // closed an endpoint itself already; it is then closed a second time, which close() has to
    // tolerate.
    void TearDown() override {
        run(io_, [&]() -> asio::awaitable<void> {
            for (auto& ep : endpoints_) co_await ep->close();
        }());
    }

    // The endpoint is recorded before the caller sees it, so it is closed even when the test stops
    // early. A bind that throws records nothing. The list also keeps endpoints alive after a
    // test's own pointer is gone.
    asio::awaitable<std::shared_ptr<Endpoint>> bind(quic::EndpointOptions o) {
        auto ep = co_await quic::bind_endpoint(io_, std::move(o));
        endpoints_.push_back(ep);
        co_return ep;
    }
    // Each call generates a new key, so endpoints of one test have different node ids.
    asio::awaitable<std::shared_ptr<Endpoint>> bind(Limits limits = {}) {
        co_return co_await bind(loopback_options(SecretKey::generate(), limits));
    }

    // Takes the callable, not its coroutine: the captures live in the closure, and the caller's
    // temporary lasts until run returns.
    template <typename F>
    void go(F&& f, std::chrono::milliseconds limit = 60s) {
        run(io_, f(), limit);
    }

    // Answers every bidirectional stream in a coroutine of its own, so a stream still being sent
    // doesn't hold up the ones behind it. The accept loop has no other exit than the NetError that
    // accept_bi throws once the connection is over.
    static std::shared_ptr<testing::FnHandler> echo(std::string name = "Echo") {
        return std::make_shared<testing::FnHandler>(
            name, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                for (;;) {
                    BiStream bi;
                    try {
                        bi = co_await c->accept_bi();
                    } catch (const NetError&) {
                        co_return;
                    }
                    auto ex = co_await asio::this_coro::executor;
                    // The stream goes in as a parameter, not as a capture: the lambda is called on
                    // the spot and its closure is gone when this statement ends, whereas
                    // parameters live in the coroutine's own frame.
                    asio::co_spawn(
                        ex,
                        [](BiStream s) -> asio::awaitable<void> {
                            try {
                                // Nothing is sent back until the peer has finished its sending
                                // half, so a client that keeps the half open gets silence. The
                                // idle test relies on that. More than 100 MiB (100 << 20 bytes) is
                                // over the limit.
                                auto data = co_await s.recv.read_to_end(100 << 20);
                                co_await s.send.write_all(data);
                                s.send.finish();
                            } catch (const NetError&) {
                            }
                        }(std::move(bi)),
                        asio::detached);
                }
            });
    }

    // finish() has to come before the read: the echo side waits for the end of the stream, so
    // without it both sides would wait for each other. Connection and data are taken by value, so
    // the coroutine owns what it uses across its suspensions.
    static asio::awaitable<Bytes> round_trip(std::shared_ptr<Connection> c, Bytes data) {
        auto bi = co_await c->open_bi();
        co_await bi.send.write_all(data);
        bi.send.finish();
        co_return co_await bi.recv.read_to_end(100 << 20);
    }

    // Declared before endpoints_, so it is destroyed after them.
    asio::io_context io_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

TEST_F(QuicTest, RemoteIdIsThePublicKeyOfTheSeedOnBothSides) {
    std::array<std::uint8_t, 32> server_seed{}, client_seed{};
    base::crypto::random_bytes(server_seed);
    base::crypto::random_bytes(client_seed);
    // Derives the expected key with libsodium straight from the seed, so the comparison does not
    // depend on SecretKey agreeing with itself. The secret half is a required output and is
    // dropped.
    auto libsodium_pk = [](const std::array<std::uint8_t, 32>& seed) {
        std::array<std::uint8_t, 32> pk{};
        std::array<std::uint8_t, 64> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        return pk;
    };
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(loopback_options(SecretKey::from_seed(server_seed)));
        auto client = co_await bind(loopback_options(SecretKey::from_seed(client_seed)));
        std::optional<NodeId> seen;
        auto record = std::make_shared<testing::FnHandler>(
            "Record", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                seen = c->remote_node_id();
                // Holds the connection until the client closes it; returning at once could drop
                // the last handle, which closes the connection under the client.
                co_await c->closed();
            });
        auto router = RouterBuilder(server).accept("test/id", record).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/id");
        EXPECT_EQ(conn->remote_node_id().bytes(), libsodium_pk(server_seed));
        while (!seen) co_await sleep_for(5ms);
        // connect() can return before the server's handler has run, so this side is only checked
        // once the polling above has seen a value.
        EXPECT_EQ(seen->bytes(), libsodium_pk(client_seed));
        EXPECT_EQ(conn->path().remote, server->node_addr().direct_addrs().front());
        conn->close(0, "");
        // The handler writes to a local of this coroutine, so the router is shut down while that
        // local still exists.
        co_await router.shutdown();
    });
}

// Each dial must fail inside connect() with its own error kind and transport code, and none may
// reach the protocol handler.
TEST_F(QuicTest, HandshakeRefusalsFailAtConnectTimeWithTheirOwnError) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        int accepted = 0;
        auto count = std::make_shared<testing::FnHandler>(
            "Count", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                ++accepted;
                co_await c->closed();
            });
        auto router = RouterBuilder(server).accept("test/a", count).spawn();

        auto bare = co_await bind();
        // The switch is not part of the Endpoint interface, hence the cast. It is set after the
        // bind and before the first dial.
        dynamic_cast<quic::QuicEndpoint&>(*bare).omit_client_certificate = true;
        auto client = co_await bind();
        // The server's real addresses under an id nobody holds: the dial reaches a working node,
        // which then proves a different key.
        NodeAddr wrong_id(SecretKey::generate().public_key(), server->node_addr().addrs());

        struct Case {
            const char* what;
            std::shared_ptr<Endpoint> from;
            NodeAddr to;
            std::string alpn;
            NetError::Kind kind;
            std::uint64_t transport_code;
        };
        // QUIC reports a TLS alert as transport code 0x100 plus the alert number, so 0x174 carries
        // alert 0x74 (116), 0x12a carries 0x2a (42) and 0x178 carries 0x78 (120).
        const std::vector<Case> cases = {
            {"no client certificate", bare, server->node_addr(), "test/a",
             NetError::Kind::Handshake, 0x174},
            {"wrong dialled id", client, wrong_id, "test/a", NetError::Kind::IdentityMismatch,
             0x12a},
            {"unknown alpn", client, server->node_addr(), "test/zzz", NetError::Kind::AlpnRefused,
             0x178},
        };
        for (const auto& c : cases) {
            auto err = co_await failure_of(c.from->connect(c.to, c.alpn));
            // A failed case is recorded and skipped so that the remaining ones still run. The
            // ASSERT_ macros of GoogleTest are no option here, because they use a plain return,
            // which a coroutine may not contain.
            if (!err) {
                ADD_FAILURE() << c.what << ": connected";
                continue;
            }
            EXPECT_EQ(err->kind(), c.kind) << c.what << ": " << err->what();
            if (!err->close()) {
                ADD_FAILURE() << c.what << ": no close information";
                continue;
            }
            EXPECT_EQ(err->close()->kind, CloseInfo::Kind::Transport) << c.what;
            EXPECT_EQ(err->close()->code, c.transport_code) << c.what;
        }
        // The handler would run on its own after the handshake, so a zero read straight after the
        // dials would prove little.
        co_await sleep_for(50ms);
        EXPECT_EQ(accepted, 0);
        co_await router.shutdown();
    });
}

// Compares hashes taken chunk by chunk on both sides, so neither end has to hold the 64 MiB in
// memory.
TEST_F(QuicTest, SixtyFourMebibytesOnOneStreamArriveIdentical) {
    constexpr std::size_t kSize = 64u << 20;
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        auto client = co_await bind();
        std::optional<base::crypto::Blake3Digest> received;
        std::uint64_t count = 0;
        auto sink = std::make_shared<testing::FnHandler>(
            "Sink", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                auto in = co_await c->accept_uni();
                base::crypto::Blake3 h;
                Bytes buf(256 * 1024);
                // read() gives no value at the end of the stream, which ends the loop. A read may
                // fill only part of the buffer, so just the first *n bytes count.
                while (auto n = co_await in.read(buf)) {
                    h.update(std::span(buf).first(*n));
                    count += *n;
                }
                // Set before the close, which is what the client waits for: once conn->closed()
                // returns there, both the hash and the count are final.
                received = h.finalize();
                c->close(0, "done");
            });
        auto router = RouterBuilder(server).accept("test/bulk", sink).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/bulk");
        auto out = co_await conn->open_uni();
        base::crypto::Blake3 sent;
        Bytes block = pattern(1 << 20, 9);
        for (std::size_t off = 0; off < kSize; off += block.size()) {
            // The change stays in the block from round to round: round 0 flips byte 0, round 1
            // also byte 1, up to byte 63 in the last of the 64 rounds. A megabyte lost, repeated
            // or swapped therefore changes the hash.
            block[off / block.size() % block.size()] ^= 0x5a;  // no two megabytes alike
            sent.update(block);
            // The next round alters this same block, so the stream must hold its own copy by the
            // time write_all returns.
            co_await out.write_all(block);
        }
        out.finish();
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        EXPECT_EQ(count, kSize);
        NVX_CO_ASSERT(received.has_value());
        EXPECT_EQ(*received, sent.finalize());
        co_await router.shutdown();
    }, 120s);
}

// A stream opened while the peer's allowance is used up has to wait for a free place; an exception
// from open_bi counts as a failure here.
TEST_F(QuicTest, TwoHundredConcurrentStreamsBeyondThePeersLimit) {
    constexpr int kStreams = 200;
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        auto client = co_await bind();
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/echo");
        int done = 0;
        int wrong = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i) {
            // Here the lambda itself is handed to co_spawn, which keeps it for the life of the
            // coroutine, so captures are fine. The ones by reference hold because the body doesn't
            // go on until all 200 are done. Only i is copied, as it changes with the loop.
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    // Length and seed both depend on i, from 10000 bytes for stream 0 to 10000 +
                    // 199 * 37 = 17363 for the last, so data delivered to the wrong stream can't
                    // compare equal.
                    Bytes data = pattern(10000 + static_cast<std::size_t>(i) * 37,
                                         static_cast<std::uint8_t>(i));
                    try {
                        if (co_await round_trip(conn, data) != data) ++wrong;
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "stream " << i << ": " << e.what();
                        ++wrong;
                    }
                    // Reached after a failure too; otherwise the polling below would go on until
                    // the time limit.
                    ++done;
                },
                asio::detached);
        }
        while (done < kStreams) co_await sleep_for(5ms);
        EXPECT_EQ(wrong, 0);
        conn->close(0, "");
        co_await router.shutdown();
    });
}

// Every client dials each protocol in turn, 200 connections in all, while the 50 clients run side
// by side.
TEST_F(QuicTest, FiftyClientsOnFourAlpnsAgainstOneEndpoint) {
    const std::vector<std::string> alpns = {"norvex/sync/0", "norvex-api/1", "norvex/sorvane/0",
                                            "norvex/blobs/0"};
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        RouterBuilder builder(server);
        for (const auto& a : alpns) {
            // accept() uses up the builder and its result is stored back, which lets the chain of
            // handlers grow in a loop.
            builder = std::move(builder).accept(
                a, std::make_shared<testing::FnHandler>(
                       a, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                           auto bi = co_await c->accept_bi();
                           auto req = co_await bi.recv.read_to_end(1000);
                           // Names the protocol and the caller as the server sees them, so a
                           // connection given to the wrong handler or credited to the wrong client
                           // shows in the reply.
                           std::string answer = c->alpn() + "|" + c->remote_node_id().hex();
                           co_await bi.send.write_all(span_of(answer));
                           bi.send.finish();
                           // Keeps the connection until the client has read the reply and closed;
                           // leaving earlier could close it with the answer still on its way.
                           co_await c->closed();
                       }));
        }
        auto router = std::move(builder).spawn();
        int done = 0;
        int wrong = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 50; ++i) {
            auto client = co_await bind();
            // The client is copied into the coroutine because the loop variable ends with each
            // round. What is captured by reference lives until the wait below is over.
            asio::co_spawn(
                ex,
                [&, client]() -> asio::awaitable<void> {
                    for (const auto& a : alpns) {
                        try {
                            auto conn = co_await client->connect(server->node_addr(), a);
                            auto reply = co_await round_trip(conn, bytes_of("who"));
                            if (reply != bytes_of(a + "|" + client->node_id().hex())) ++wrong;
                            conn->close(0, "");
                        } catch (const std::exception& e) {
                            ADD_FAILURE() << a << ": " << e.what();
                            ++wrong;
                        }
                    }
                    ++done;
                },
                asio::detached);
        }
        while (done < 50) co_await sleep_for(10ms);
        EXPECT_EQ(wrong, 0);
        co_await router.shutdown();
    });
}

TEST_F(QuicTest, IdleConnectionTimesOutWhileOneWithAStreamIsKeptAlive) {
    // Used for both ends, so neither side brings the long default timeout into the test. With a
    // PING every 100 ms, some 15 fit into one idle window of 1500 ms.
    auto short_timers = [](SecretKey key) {
        auto o = loopback_options(std::move(key));
        // The idle timeout leaves the keep-alive a wide margin: on a loaded machine a 300 ms
        // window was missed and the busy connection timed out too.
        o.idle_timeout = 1500ms;
        o.keep_alive = 100ms;
        return o;
    };
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(short_timers(SecretKey::generate()));
        auto client = co_await bind(short_timers(SecretKey::generate()));
        auto router = RouterBuilder(server)
                          .accept("test/idle", std::make_shared<testing::FnHandler>(
                                                   "Idle",
                                                   [](std::shared_ptr<Connection> c)
                                                       -> asio::awaitable<void> {
                                                       co_await c->closed();
                                                   }))
                          .accept("test/echo", echo())
                          .spawn();
        auto idle = co_await client->connect(server->node_addr(), "test/idle");
        auto busy = co_await client->connect(server->node_addr(), "test/echo");
        auto bi = co_await busy->open_bi();
        // The stream is left unfinished on purpose: the echo handler stays silent, so from here on
        // only the keep-alive holds this connection open. The idle one has no stream and gets no
        // PINGs.
        co_await bi.send.write_all(span_of("a"));

        CloseInfo info = co_await idle->closed();
        EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout) << info.to_string();
        // Twice the idle timeout on top of the wait before, so a connection without working
        // keep-alive would be gone by now.
        co_await sleep_for(3s);
        EXPECT_FALSE(busy->close_reason().has_value());
        co_await bi.send.write_all(span_of("bc"));
        bi.send.finish();
        // The reply covers both writes, "a" from before the pause and "bc" after it, so the stream
        // kept its state and not just its connection.
        EXPECT_EQ(co_await bi.recv.read_to_end(10), bytes_of("abc"));
        co_await router.shutdown();
    });
}

TEST_F(QuicTest, BindingAddressesAndDefaults) {
    quic::EndpointOptions defaults(SecretKey::generate());
    EXPECT_EQ(defaults.idle_timeout, 75s);
    EXPECT_EQ(defaults.keep_alive, 15s);
    go([&]() -> asio::awaitable<void> {
        auto key = SecretKey::generate();
        // The options take the key over, so each endpoint gets a clone and the original stays for
        // the comparison. Two endpoints may share one identity; they differ in their port.
        auto a = co_await bind(loopback_options(key.clone()));
        auto b = co_await bind(loopback_options(key.clone()));
        EXPECT_EQ(a->node_id(), b->node_id());
        EXPECT_EQ(a->node_id(), key.public_key());

        auto addrs = a->node_addr().direct_addrs();
        NVX_CO_ASSERT(addrs.size() == 1u);
        EXPECT_EQ(addrs[0].address(), kLoopback);
        EXPECT_NE(addrs[0].port(), 0);
        EXPECT_TRUE(a->node_addr().relay_urls().empty());

        auto taken = loopback_options(SecretKey::generate());
        // The address endpoint a still holds, now with a fixed port, so there is no other port to
        // fall back to.
        taken.bind = {addrs[0]};
        auto err = co_await failure_of(quic::bind_endpoint(io_, std::move(taken)));
        NVX_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), NetError::Kind::Bind);
        // The text after the colon is the system's own wording for a taken port, so this line
        // depends on the platform's messages.
        EXPECT_EQ(std::string(err->what()), "binding endpoint failed: Address already in use");
    });
}

// A restarted node asks for the port it had: it gets it when it is free, and any port (never a
// failed bind) when something else holds it. A preference for another address, or for a bind
// address with a fixed port, changes nothing.
TEST_F(QuicTest, PreferredPortIsTakenWhenFreeAndGivenUpWhenTaken) {
    go([&]() -> asio::awaitable<void> {
        // A port known to be free: bound once, then let go.
        std::uint16_t free_port = 0;
        {
            // The socket closes at the end of this block. UDP keeps no state behind after a close,
            // so the port can be bound again at once.
            asio::ip::udp::socket probe(io_);
            probe.open(asio::ip::udp::v4());
            probe.bind(DirectAddr(kLoopback, 0));
            free_port = probe.local_endpoint().port();
        }
        // Stays open to the end of the test: both the second case and the fixed-port bind below
        // need this port to be taken.
        asio::ip::udp::socket holder(io_);
        holder.open(asio::ip::udp::v4());
        holder.bind(DirectAddr(kLoopback, 0));
        const std::uint16_t held_port = holder.local_endpoint().port();

        // The outcome is a condition and not a number, because a port picked by the system can't
        // be known beforehand.
        struct Case {
            const char* name;
            std::vector<DirectAddr> bind;
            std::vector<DirectAddr> preferred;
            std::function<bool(std::uint16_t)> port_ok;
        };
        // Also a loopback address, but not the one being bound. The port given with it is free, so
        // only the address mismatch can keep it from being used.
        const auto other = asio::ip::make_address("127.0.0.2");
        const std::vector<Case> cases = {
            {"free preferred port", {DirectAddr(kLoopback, 0)}, {DirectAddr(kLoopback, free_port)},
             [&](std::uint16_t p) { return p == free_port; }},
            {"preferred port taken", {DirectAddr(kLoopback, 0)}, {DirectAddr(kLoopback, held_port)},
             [&](std::uint16_t p) { return p != 0 && p != held_port; }},
            {"preference for another address", {DirectAddr(kLoopback, 0)}, {DirectAddr(other, free_port)},
             [&](std::uint16_t p) { return p != 0 && p != free_port; }},
        };
        for (const auto& c : cases) {
            auto o = loopback_options(SecretKey::generate());
            o.bind = c.bind;
            o.preferred_ports = c.preferred;
            auto ep = co_await bind(std::move(o));
            const auto bound = quic::bound_socket_addrs(*ep);
            NVX_CO_ASSERT(bound.size() == 1u);
            EXPECT_EQ(bound[0].address(), kLoopback) << c.name;
            EXPECT_TRUE(c.port_ok(bound[0].port())) << c.name << ": port " << bound[0].port();
            // The address told to peers has to carry the port really bound, not the 0 or the
            // preference that was asked for.
            EXPECT_EQ(ep->node_addr().direct_addrs().front(), bound[0]) << c.name;
            // Closed inside the loop so that free_port is free again for the third case; still
            // held, it would be avoided for the wrong reason.
            co_await ep->close();
        }

        // A fixed port is the caller's choice: a preference never replaces it.
        auto fixed = loopback_options(SecretKey::generate());
        fixed.bind = {DirectAddr(kLoopback, held_port)};
        fixed.preferred_ports = {DirectAddr(kLoopback, free_port)};
        // Falling back to the free preferred port would make this bind succeed, so the failure
        // itself is the proof.
        auto err = co_await failure_of(quic::bind_endpoint(io_, std::move(fixed)));
        NVX_CO_ASSERT(err.has_value());
        EXPECT_EQ(err->kind(), NetError::Kind::Bind);
    });
}

TEST_F(QuicTest, GarbageDatagramsCreateNoConnection) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        DirectAddr target = server->node_addr().direct_addrs().front();
        asio::ip::udp::socket raw(io_);
        raw.open(asio::ip::udp::v4());
        raw.bind(DirectAddr(kLoopback, 0));

        auto random = [](std::size_t n) {
            Bytes b(n);
            base::crypto::random_bytes(b);
            return b;
        };
        // Random bytes under a valid long header. The version is big-endian in bytes 1 to 4, the
        // destination id's length sits in byte 5 and its 8 bytes in 6 to 13, which puts the source
        // id's length at 6 + 8 = 14. The size must be at least 15.
        auto long_header = [&](std::uint32_t version, std::size_t size) {
            Bytes b = random(size);
            b[0] = 0xc0;  // long header, Initial
            b[1] = static_cast<std::uint8_t>(version >> 24);
            b[2] = static_cast<std::uint8_t>(version >> 16);
            b[3] = static_cast<std::uint8_t>(version >> 8);
            b[4] = static_cast<std::uint8_t>(version);
            b[5] = 8;  // DCID length
            b[14] = 8;  // SCID length
            return b;
        };
        std::vector<Bytes> junk;
        for (std::size_t n : {1, 5, 21, 40, 200, 1200, 1500}) {
            Bytes shortp = random(n);
            // Clears the top bit, which marks a long header, and sets the next one, which QUIC v1
            // expects in every packet: 0xff becomes 0x7f.
            shortp[0] = static_cast<std::uint8_t>(0x40 | (shortp[0] & 0x3f));
            junk.push_back(shortp);  // short header, unknown connection id
            junk.push_back(random(n));
        }
        junk.push_back(long_header(1, 60));    // truncated Initial
        junk.push_back(long_header(1, 1200));  // an Initial that decrypts to nothing
        // QUIC reserves versions of the pattern 0x?a?a?a?a for exercising version negotiation, so
        // no server supports this one. It is full-sized because a server need not answer an
        // unknown version in a datagram too small to open a connection.
        Bytes unknown_version = long_header(0x0a0a0a0a, 1200);
        junk.push_back(unknown_version);
        // Sizes run from 1 to 1 + 199 * 7 = 1394 bytes.
        for (int i = 0; i < 200; ++i) junk.push_back(random(1 + static_cast<std::size_t>(i) * 7));
        for (const auto& j : junk) raw.send_to(asio::buffer(j), target);

        // The unknown version is answered with a version negotiation packet naming v1.
        bool saw_negotiation = false;
        // A blocking receive would stop the thread the server runs on, and the awaited answer
        // would never be sent.
        raw.non_blocking(true);
        // At most 100 rounds of 10 ms, about a second. The sleep is what lets the server work
        // through the junk at all.
        for (int tries = 0; tries < 100 && !saw_negotiation; ++tries) {
            co_await sleep_for(10ms);
            std::array<std::uint8_t, 2048> buf{};
            asio::error_code ec;
            DirectAddr from;
            while (true) {
                // Empties the socket in every round, because replies to other junk may be queued
                // ahead of the one looked for. An error, normally that nothing is waiting, ends
                // the round.
                std::size_t n = raw.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) break;
                // A version negotiation packet is a long header with version 0. The index 6 +
                // buf[5] is at most 261, inside the buffer whatever the length byte says.
                bool vn = n >= 7 && (buf[0] & 0x80) && buf[1] == 0 && buf[2] == 0 && buf[3] == 0 &&
                          buf[4] == 0;
                if (vn) {
                    // The version list starts after the flags byte, 4 version bytes, two length
                    // bytes and both ids: with ids of 8 bytes each that is 7 + 8 + 8 = 23. Entries
                    // are 4 bytes, and an incomplete one at the end is not read.
                    for (std::size_t off = 7u + buf[5] + buf[6 + buf[5]]; off + 4 <= n; off += 4) {
                        if (buf[off] == 0 && buf[off + 1] == 0 && buf[off + 2] == 0 && buf[off + 3] == 1)
                            saw_negotiation = true;
                    }
                }
            }
        }
        EXPECT_TRUE(saw_negotiation);
        EXPECT_EQ(server->connection_count(), 0u);

        // The endpoint still serves real peers.
        auto client = co_await bind();
        // Shows that the junk left the endpoint able to complete a handshake and carry data.
        auto conn = co_await client->connect(server->node_addr(), "test/echo");
        EXPECT_EQ(co_await round_trip(conn, bytes_of("still here")), bytes_of("still here"));
        conn->close(0, "");
        co_await router.shutdown();
    });
}


// A client's first flight must not make it wait before its next one: this ngtcp2 spaces packets
// over its 333 ms initial RTT until it has a sample, which held a fresh connection's Finished back
// some 20 ms. After the Initial to a silent port, nothing but the Initial's own loss timer (a
// second away) may be due.
TEST_F(QuicTest, AFreshDialIsNotPacedBehindItsOwnInitial) {
    go([&]() -> asio::awaitable<void> {
        auto client = co_await bind();
        asio::ip::udp::socket silent(io_);
        silent.open(asio::ip::udp::v4());
        silent.bind(DirectAddr(kLoopback, 0));
        auto& ep = dynamic_cast<quic::QuicEndpoint&>(*client);
        // Built by hand instead of through connect(), so that the test can reach the ngtcp2
        // connection and its timer. It is a client on socket 0.
        auto conn = std::make_shared<quic::QuicConn>(ep, 0, false);
        // The expected id can be random because the port never answers, so no identity is ever
        // checked. start_client sends nothing by itself; the flush after it does.
        conn->start_client(silent.local_endpoint(), SecretKey::generate().public_key(), "test/x", true);
        conn->schedule_flush();
        std::array<std::uint8_t, 2048> buf{};
        DirectAddr from;
        // The arrival proves that the first flight has gone out, so the timer read below belongs
        // to the state after it.
        const std::size_t n = co_await silent.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        EXPECT_GE(n, 1200u);  // the padded Initial
        // A clearing of the spacing makes one wake-up at once; what is due after it counts.
        co_await sleep_for(5ms);
        // Both times are unsigned, so they are subtracted as signed values: a deadline 2 ms in the
        // past gives -2000000 ns instead of a huge number that would pass the check.
        const auto due_in = static_cast<std::int64_t>(ngtcp2_conn_get_expiry(conn->ng())) -
                            static_cast<std::int64_t>(quic::now_ts());
        // Half a second lies well between a pacing delay of some 20 ms and the loss timer a second
        // away.
        EXPECT_GT(due_in, static_cast<std::int64_t>(500 * NGTCP2_MILLISECONDS));
        // No QuicConnection wraps this connection, so there is no handle whose end would close it.
        conn->abandon(NGTCP2_NO_ERROR);
    });
}


// A waiting reader lends its buffer to arriving bytes. A read cancelled after bytes landed there
// but before it resumed must leave them to the next read, ahead of what came after them.
TEST_F(QuicTest, ACancelledReadKeepsTheBytesThatLandedInItsBuffer) {
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind();
        auto client = co_await bind();
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/echo");
        // The test needs the stream's internals and the entry that ngtcp2's callbacks use, which
        // the public Connection doesn't offer.
        auto core = dynamic_cast<quic::QuicConnection&>(*conn).core();
        auto s = co_await core->open_stream(true);

        // Exactly as long as the first piece of data below, so that piece fills it and the next
        // one finds no room.
        Bytes lent(16);
        bool cancelled = false;
        asio::cancellation_signal cancel;
        auto reader = [&]() -> asio::awaitable<void> {
            try {
                co_await core->read(*s, lent);
            } catch (const NetError& e) {
                cancelled = e.kind() == NetError::Kind::Cancelled;
            }
        };
        bool reader_done = false;
        // The completion handler runs when the read throws as well as when it returns. Binding the
        // slot to it is what lets the signal reach the waiting read.
        asio::co_spawn(io_, reader(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { reader_done = true; }));
        while (s->rx_direct.empty()) co_await sleep_for(1ms);
        // As ngtcp2 hands bytes over: the first fit into the lent buffer, the rest queue behind.
        const Bytes first = bytes_of("0123456789abcdef");
        const Bytes rest = bytes_of("after");
        // There is no suspension between these two calls and the cancel, so on this single thread
        // the reader cannot resume in between. A co_await here would let it finish normally and
        // the case would be lost.
        core->on_stream_data(0, s->id, first.data(), first.size());
        core->on_stream_data(0, s->id, rest.data(), rest.size());
        // A spawned coroutine reacts to terminal cancellation only, unless it asks for more.
        cancel.emit(asio::cancellation_type::terminal);
        while (!reader_done) co_await sleep_for(1ms);
        EXPECT_TRUE(cancelled);

        Bytes got(64);
        // One read with room to spare has to give all 16 + 5 = 21 bytes, the lent ones first.
        auto n = co_await core->read(*s, got);
        NVX_CO_ASSERT(n.has_value());
        got.resize(*n);
        EXPECT_EQ(got, bytes_of("0123456789abcdefafter"));
        // The stream was opened below the BiStream handles that would otherwise give it up, so
        // both halves are released by hand.
        core->release_send(s);
        core->release_recv(s);
        conn->close(0, "");
        co_await router.shutdown();
    });
}

}  // namespace
}  // namespace norvex::net
