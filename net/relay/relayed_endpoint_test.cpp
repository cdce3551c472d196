// The QUIC endpoint over relays: the endpoint contract on relayed paths only, dial racing
// between direct addresses and relays, relay refusals and restarts as dials see them, and bulk
// data through a relay with a tiny queue.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/crypto/blake3.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/relay/client.hpp"
#include "net/testing/endpoint_contract.hpp"
#include "net/testing/relay_process.hpp"

namespace norvex::net {
namespace {

using namespace std::chrono_literals;
using testing::EndpointContract;
using testing::eventually;
using testing::failure_of;
using testing::pattern;
using testing::RelayProcess;
using testing::run;
using testing::sleep_for;
using testing::span_of;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
// Two tests search the relay's output for this exact text, so it has to stay distinctive enough
// not to turn up there by chance.
constexpr const char* kToken = "contract-token-4b9e";

// Caps the wait between relay connection attempts at 400 ms, so a node that loses its relay is
// back soon after a restart and the polling in the tests does not have to wait long.
relay::ClientTimings fast_relay() {
    relay::ClientTimings t;
    t.backoff_min = 50ms;
    t.backoff_max = 400ms;
    return t;
}

// Port 0 lets the system pick a free port, so several endpoints can share the loopback address. An
// empty token leaves the relay token unset instead of setting an empty one, which is how the tests
// make a node that presents none. The relay's own CA is added so that the node can verify the
// child process it talks to.
quic::EndpointOptions relayed_options(const RelayProcess& r, SecretKey key, std::string token,
                                      bool direct) {
    quic::EndpointOptions o(std::move(key));
    o.bind = {DirectAddr(kLoopback, 0)};
    o.direct_paths = direct;
    o.relay.url = r.url();
    if (!token.empty()) o.relay.token = RelayToken(token);
    o.relay.extra_trust_pem = {r.ca_pem()};
    o.relay_timings = fast_relay();
    return o;
}

// Binding can finish before the relay has accepted the node, so this polls the status until it is
// Connected. Dials made earlier could fail for reasons unrelated to the test. On failure the
// exception carries the relay's detail text.
asio::awaitable<std::shared_ptr<Endpoint>> bind_registered(asio::io_context& io, quic::EndpointOptions o) {
    auto ep = co_await quic::bind_endpoint(io, std::move(o));
    bool up = co_await eventually([&] { return ep->relay_status().state == RelayStatus::State::Connected; });
    if (!up) throw std::runtime_error("not registered with the relay: " + ep->relay_status().detail);
    co_return ep;
}

// Every connection goes through a norvex-relay child: direct paths are off on every node.
class QuicRelayWorld final : public testing::World {
public:
    QuicRelayWorld() : relay_(NORVEX_RELAY_EXE, RelayProcess::Options{{kToken}, {}, {}}) {}
    // The silent client exists only if silent_addr() was called, hence the null check. It is
    // stopped while the relay and the io_context are still alive, since members are destroyed
    // after this body runs.
    ~QuicRelayWorld() override {
        if (silent_) silent_->stop();
    }
    asio::io_context& io() override { return io_; }
    asio::awaitable<std::shared_ptr<Endpoint>> node(SecretKey key, Limits limits) override {
        auto o = relayed_options(relay_, std::move(key), kToken, false);
        o.limits = limits;
        co_return co_await bind_registered(io_, std::move(o));
    }
    // This is a plain function, not a coroutine, so it drives io_ itself through run() to wait for
    // the registration. An address handed out earlier might name a node the relay does not know
    // yet.
    NodeAddr silent_addr() override {
        // Registered with the relay, so datagrams reach it, but it never answers one.
        auto key = SecretKey::generate();
        relay::ClientOptions o;
        o.url = relay_.url();
        o.token = RelayToken(kToken);
        o.extra_trust_pem = {relay_.ca_pem()};
        silent_ = relay::Client::start(io_, key, std::move(o), {});
        run(io_, eventually([&] { return silent_->status().state == RelayStatus::State::Connected; }));
        return NodeAddr(key.public_key(), {relay_.url()});
    }
    bool routes_by_id() const override { return true; }

private:
    // Declared first so that it is destroyed last: the relay process and the silent client both go
    // before the io_context.
    asio::io_context io_;
    RelayProcess relay_;
    std::shared_ptr<relay::Client> silent_;
};

INSTANTIATE_TEST_SUITE_P(QuicRelay, EndpointContract,
                         ::testing::Values(testing::WorldParam{
                             "QuicRelay", [] { return std::make_unique<QuicRelayWorld>(); }}),
                         testing::world_name);

class RelayedEndpointTest : public ::testing::Test {
protected:
    // Relays are locals of the test bodies, so they are already gone when this runs, and the
    // endpoints close without one. The closure is a temporary that lives until run() returns,
    // which keeps the captures valid for the whole coroutine.
    void TearDown() override {
        run(io_, [&]() -> asio::awaitable<void> {
            for (auto& ep : endpoints_) co_await ep->close();
        }());
    }

    // Each call starts a separate child process, so a test can have several independent relays. An
    // empty token list makes an open relay.
    std::unique_ptr<RelayProcess> relay(std::vector<std::string> tokens,
                                        std::vector<std::string> args = {}) {
        return std::make_unique<RelayProcess>(NORVEX_RELAY_EXE,
                                              RelayProcess::Options{std::move(tokens), std::move(args), {}});
    }

    // Pass false for registered when the relay is expected to refuse the node, because
    // bind_registered would wait for Connected and then throw. Either way the endpoint is kept in
    // endpoints_ so that TearDown closes it.
    asio::awaitable<std::shared_ptr<Endpoint>> bind(quic::EndpointOptions o, bool registered = true) {
        // (Two co_awaits in one conditional expression trip g++ 12.)
        std::shared_ptr<Endpoint> ep;
        if (registered) {
            ep = co_await bind_registered(io_, std::move(o));
        } else {
            ep = co_await quic::bind_endpoint(io_, std::move(o));
        }
        endpoints_.push_back(ep);
        co_return ep;
    }

    // Answers one bi stream with what it read, and records the path each connection came on.
    std::shared_ptr<testing::FnHandler> echo() {
        return std::make_shared<testing::FnHandler>(
            "Echo", [this](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                // Recorded before any stream is accepted, so a connection counts even if its peer
                // never opens one.
                paths_.push_back(c->path().kind);
                auto bi = co_await c->accept_bi();
                auto data = co_await bi.recv.read_to_end(1 << 20);
                co_await bi.send.write_all(data);
                bi.send.finish();
                // The handler holds on until the connection closes, so the echo is not cut off by
                // the handler returning before the peer has read it.
                co_await c->closed();
            });
    }

    static asio::awaitable<bool> echoes(std::shared_ptr<Connection> c) {
        auto bi = co_await c->open_bi();
        co_await bi.send.write_all(span_of("marco"));
        // echo() reads to the end of the stream before it answers, so without this finish both
        // sides would wait for each other.
        bi.send.finish();
        co_return co_await bi.recv.read_to_end(100) == testing::bytes_of("marco");
    }

    // The coroutine refers to the caller's closure and locals. That is sound because run() blocks
    // here until it is done, with 90 s allowed for the slower tests.
    template <typename F>
    void go(F&& f) {
        run(io_, f(), 90s);
    }

    asio::io_context io_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
    std::vector<PathInfo::Kind> paths_;
};

TEST_F(RelayedEndpointTest, RelayedConnectionsSayWhichRelayCarriesThem) {
    auto r = relay({kToken});
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        auto client = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        // With direct paths off, the node advertises only its relay URL, even though it has a
        // bound UDP socket.
        EXPECT_EQ(server->node_addr(), NodeAddr(server->node_id(), {r->url()}));
        std::optional<PathInfo> seen;
        auto record = std::make_shared<testing::FnHandler>(
            "Record", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                seen = c->path();
                co_await c->closed();
            });
        auto router = RouterBuilder(server).accept("test/path", record).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/path");
        EXPECT_EQ(conn->path().kind, PathInfo::Kind::Relayed);
        EXPECT_EQ(conn->path().relay, r->url());
        EXPECT_FALSE(conn->path().remote.has_value());
        // connect() can return on the client before the server's handler has run, so the server's
        // view of the path has to be polled for.
        NVX_CO_ASSERT(co_await eventually([&] { return seen.has_value(); }));
        EXPECT_EQ(seen->kind, PathInfo::Kind::Relayed);
        EXPECT_EQ(seen->relay, r->url());
        conn->close(0, "");
        co_await router.shutdown();
    });
}

TEST_F(RelayedEndpointTest, DeadDirectAddressFallsBackToTheRelayWithinASecond) {
    auto r = relay({kToken});
    // Bound but never read, so datagrams to it vanish without an answer. A closed port could
    // instead report an error at once, and the dial would then not be facing silence.
    asio::ip::udp::socket silent(io_);
    silent.open(asio::ip::udp::v4());
    silent.bind(DirectAddr(kLoopback, 0));
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, true));
        auto client = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, true));
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();

        // The server's real id is paired with the silent socket's address, so only the relay can
        // lead to the server.
        NodeAddr dead_direct(server->node_id(), {silent.local_endpoint(), r->url()});
        auto start = std::chrono::steady_clock::now();
        auto conn = co_await client->connect(dead_direct, "test/echo");
        auto took = std::chrono::steady_clock::now() - start;
        // The bound shows that the relay attempt does not wait for the direct one to time out.
        EXPECT_LT(took, 1s);
        EXPECT_EQ(conn->path().kind, PathInfo::Kind::Relayed);
        EXPECT_TRUE(co_await echoes(conn));
        conn->close(0, "");

        // With a working direct link the relay never gets its turn.
        NodeAddr both = server->node_addr();
        EXPECT_EQ(both.direct_addrs().size(), 1u);
        EXPECT_TRUE(both.has_relay());
        auto direct = co_await client->connect(both, "test/echo");
        EXPECT_EQ(direct->path().kind, PathInfo::Kind::Direct);
        EXPECT_TRUE(co_await echoes(direct));
        direct->close(0, "");
        // A late relay attempt that still reached the server would add a third entry to paths_, so
        // the check waits until one would have shown up.
        co_await sleep_for(500ms);  // past the relay's head start
        EXPECT_EQ(paths_, (std::vector<PathInfo::Kind>{PathInfo::Kind::Relayed, PathInfo::Kind::Direct}));
        co_await router.shutdown();
    });
}

TEST_F(RelayedEndpointTest, TokenRefusalsReachDialsWithoutTheToken) {
    auto r = relay({kToken});
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        struct Case {
            const char* what;
            std::string token;
        };
        // Both cases must end in the same refusal: a token the relay does not list, and, through
        // the empty string, no token at all.
        const std::vector<Case> cases = {{"wrong token", "not-the-token-e3f0"}, {"no token", ""}};
        for (const auto& c : cases) {
            auto client = co_await bind(relayed_options(*r, SecretKey::generate(), c.token, false), false);
            // Waiting for Refused first means the dial meets a settled refusal, not a registration
            // still in progress.
            NVX_CO_ASSERT(co_await eventually([&] {
                return client->relay_status().state == RelayStatus::State::Refused;
            }));
            EXPECT_EQ(client->relay_status().detail, "unauthorized") << c.what;
            auto err = co_await failure_of(client->connect(server->node_addr(), "test/echo"));
            NVX_CO_ASSERT(err.has_value());
            EXPECT_EQ(err->kind(), NetError::Kind::RelayRefused) << c.what << ": " << err->what();
            EXPECT_STREQ(err->what(), "relay refused: unauthorized");
        }
        co_await router.shutdown();
    });
    // The relay is stopped before its output is searched, so the search covers everything it
    // printed. Neither the rejected token nor the accepted one may appear.
    r->kill();
    EXPECT_EQ(r->output().find("not-the-token"), std::string::npos);
    EXPECT_EQ(r->output().find(kToken), std::string::npos);
}

TEST_F(RelayedEndpointTest, NodesRegisterAgainAfterARelayRestartAndDialsWorkAgain) {
    auto r = relay({kToken});
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        auto client = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        auto before = co_await client->connect(server->node_addr(), "test/echo");
        EXPECT_TRUE(co_await echoes(before));
        before->close(0, "");

        r->kill();
        // Both nodes must have noticed the loss before the next dial; otherwise it could start on
        // a link still believed to be up. Connecting, unlike Refused, means they keep trying.
        EXPECT_TRUE(co_await eventually([&] {
            return client->relay_status().state == RelayStatus::State::Connecting &&
                   server->relay_status().state == RelayStatus::State::Connecting;
        }));
        auto down = co_await failure_of(client->connect(server->node_addr(), "test/echo"));
        NVX_CO_ASSERT(down.has_value());
        EXPECT_EQ(down->kind(), NetError::Kind::RelayUnavailable) << down->what();

        // The endpoints keep the URL and CA they were bound with, so they can register again only
        // if the restarted relay serves the same ones.
        r->start();
        // The server has to be back as well as the client, since the relay can pass datagrams only
        // to a node registered with it.
        EXPECT_TRUE(co_await eventually([&] {
            return client->relay_status().state == RelayStatus::State::Connected &&
                   server->relay_status().state == RelayStatus::State::Connected;
        }));
        auto after = co_await client->connect(server->node_addr(), "test/echo");
        EXPECT_EQ(after->path().kind, PathInfo::Kind::Relayed);
        EXPECT_TRUE(co_await echoes(after));
        after->close(0, "");
        co_await router.shutdown();
    });
}

TEST_F(RelayedEndpointTest, EightMebibytesThroughASixtyFourPacketQueueArriveIntact) {
    constexpr std::size_t kSize = 8u << 20;
    // Even at 1500 bytes a packet, 64 packets hold about 96 KB, less than one 256 KiB block. The
    // sender can outrun the queue, and QUIC has to make up for whatever is lost there.
    auto r = relay({kToken}, {"--queue-packets", "64"});
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        auto client = co_await bind(relayed_options(*r, SecretKey::generate(), kToken, false));
        std::optional<base::crypto::Blake3Digest> received;
        std::uint64_t count = 0;
        auto sink = std::make_shared<testing::FnHandler>(
            "Sink", [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
                auto in = co_await c->accept_uni();
                base::crypto::Blake3 h;
                Bytes buf(64 * 1024);
                while (auto n = co_await in.read(buf)) {
                    // A read may fill only part of the buffer, so just the first *n bytes are
                    // hashed; the rest is left over from earlier reads. An empty result marks the
                    // end of the stream.
                    h.update(std::span(buf).first(*n));
                    count += *n;
                }
                received = h.finalize();
                // The digest is stored before this close, and the sending side waits for the
                // close, so it reads received and count only once they are final.
                c->close(0, "done");
            });
        auto router = RouterBuilder(server).accept("test/bulk", sink).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/bulk");
        EXPECT_EQ(conn->path().kind, PathInfo::Kind::Relayed);
        auto out = co_await conn->open_uni();
        base::crypto::Blake3 sent;
        Bytes block = pattern(256 * 1024, 5);
        for (std::size_t off = 0; off < kSize; off += block.size()) {
            // Makes each of the 32 blocks different, so a lost, repeated or swapped block changes
            // the digest. Flips accumulate: at offset 786432 the index is 3, and bytes 0 to 3 now
            // differ from the pattern.
            block[(off / block.size()) % block.size()] ^= 0xa5;
            sent.update(block);
            co_await out.write_all(block);
        }
        out.finish();
        // The sender waits for the receiver to close instead of closing itself, which could
        // discard data still in flight.
        CloseInfo info = co_await conn->closed();
        EXPECT_TRUE(peer_app_closed(info, 0)) << info.to_string();
        EXPECT_EQ(count, kSize);
        NVX_CO_ASSERT(received.has_value());
        EXPECT_EQ(*received, sent.finalize());
        co_await router.shutdown();
    });
}

TEST_F(RelayedEndpointTest, AnotherNodesRelayIsUsedWithoutOurTokenAndClosedWhenIdle) {
    auto home = relay({kToken});
    auto theirs = relay({});  // an open relay the server uses as its home
    go([&]() -> asio::awaitable<void> {
        auto server = co_await bind(relayed_options(*theirs, SecretKey::generate(), "", false));
        auto o = relayed_options(*home, SecretKey::generate(), kToken, false);
        // relayed_options added only the home relay's CA, and the client must also verify the
        // server's relay.
        o.relay.extra_trust_pem.push_back(theirs->ca_pem());
        // Short enough for the idle close to happen while the test is polling for it.
        o.relay_idle_close = 200ms;
        auto client = co_await bind(std::move(o));
        auto router = RouterBuilder(server).accept("test/echo", echo()).spawn();
        auto conn = co_await client->connect(server->node_addr(), "test/echo");
        EXPECT_EQ(conn->path().relay, theirs->url());
        EXPECT_TRUE(co_await echoes(conn));
        conn->close(0, "");
        // Drops the test's reference as well, so nothing here keeps the connection to the other
        // relay in use.
        conn.reset();
        // The relay's own log is the evidence that the link was closed, so this text must match
        // how the relay prints the node id and the event.
        std::string gone = client->node_id().short_hex() + " disconnected";
        EXPECT_TRUE(co_await eventually([&] { return theirs->output().find(gone) != std::string::npos; }))
            << theirs->output();
        co_await router.shutdown();
    });
    home->kill();
    theirs->kill();
    // The client holds this token for its home relay only, so it must not show up in the output of
    // the other one.
    EXPECT_EQ(theirs->output().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace norvex::net
