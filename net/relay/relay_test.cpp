// The relay server (as the norvex-relay executable) with the relay client: registration,
// tokens, challenge signatures, replacement, restarts and forwarding.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "net/core/signal.hpp"
#include "net/relay/client.hpp"
#include "net/relay/server.hpp"
#include "net/testing/relay_process.hpp"
#include "net/testing/run.hpp"

namespace norvex::net::relay {
namespace {

using namespace std::chrono_literals;
using net::testing::eventually;
using net::testing::RelayProcess;
using net::testing::run;
using State = RelayStatus::State;

class Events final : public ClientListener {
public:
    void relay_datagram(Client&, const RawId& from, std::span<const std::uint8_t> data) override {
        got.emplace_back(from, Bytes(data.begin(), data.end()));
    }
    void relay_peer_gone(Client&, const RawId& peer) override { gone.push_back(peer); }
    void relay_status_changed(Client& c) override { details.push_back(c.status().detail); }

    std::vector<std::pair<RawId, Bytes>> got;
    std::vector<RawId> gone;
    std::vector<std::string> details;
};

using norvex::testing::LogCapture;

class RelayTest : public ::testing::Test {
protected:
    RelayProcess::Options with_tokens(std::vector<std::string> tokens, std::vector<std::string> args = {}) {
        return RelayProcess::Options{std::move(tokens), std::move(args), {}};
    }
    std::unique_ptr<RelayProcess> relay(RelayProcess::Options o) {
        return std::make_unique<RelayProcess>(NORVEX_RELAY_EXE, std::move(o));
    }

    struct Node {
        SecretKey key;
        std::shared_ptr<Events> events = std::make_shared<Events>();
        std::shared_ptr<Client> client;
        RawId id() const { return key.public_key().bytes(); }
    };

    Node node(const RelayProcess& r, std::string_view token, SecretKey key = SecretKey::generate(),
              ClientTimings timings = fast()) {
        Node n{std::move(key), std::make_shared<Events>(), nullptr};
        ClientOptions o;
        o.url = r.url();
        if (!token.empty()) o.token = RelayToken(token);
        o.extra_trust_pem = {r.ca_pem()};
        o.timings = timings;
        n.client = Client::start(io_, n.key, std::move(o), n.events);
        return n;
    }

    static ClientTimings fast() {
        ClientTimings t;
        t.backoff_min = 50ms;
        t.backoff_max = 400ms;
        return t;
    }

    // Settled: registered, refused, or failed at least once.
    static bool settled(const Client& c) {
        return c.status().state != State::Connecting || c.failed_attempts() > 0;
    }

    // The relay handles a client's frames in order and writes to a client in order, and it
    // answers a datagram to an absent peer with PeerGone. Once such an answer is back, all the
    // client sent before has been judged and all the relay queued for it before has arrived: no
    // guess at how long that takes. An answer dropped from a full queue is asked for again.
    static asio::awaitable<bool> round_trip(Node& n) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            const RawId nobody = SecretKey::generate().public_key().bytes();
            n.client->send(nobody, bytes_of("?"));
            if (co_await eventually([&] { return std::find(n.events->gone.begin(), n.events->gone.end(), nobody) !=
                                                 n.events->gone.end(); },
                                    200ms))
                co_return true;
        }
        co_return false;
    }

    template <typename F>
    void go(F&& f) {
        run(io_, f(), 60s);
    }

    asio::io_context io_;
};

TEST_F(RelayTest, TokensDecideWhoRegistersAndNeverShowUpAnywhere) {
    LogCapture log;
    const std::vector<std::string> secrets = {"s3cret-alpha-7f3a", "s3cret-beta-91cc"};
    const std::string wrong = "wr0ng-guess-5e21";
    auto guarded = relay(with_tokens(secrets));
    auto open = relay(with_tokens({}));

    struct Case {
        const char* what;
        RelayProcess* relay;
        std::string token;
        State want;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"right token", guarded.get(), secrets[1], State::Connected, ""},
        {"first of two tokens", guarded.get(), secrets[0], State::Connected, ""},
        {"wrong token", guarded.get(), wrong, State::Refused, "unauthorized"},
        {"missing token", guarded.get(), "", State::Refused, "unauthorized"},
        {"open relay, no token", open.get(), "", State::Connected, ""},
        {"open relay, any token", open.get(), wrong, State::Connected, ""},
    };
    std::vector<Node> nodes;
    std::string texts;
    go([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) nodes.push_back(node(*c.relay, c.token));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto& n = nodes[i];
            // Every case ends registered or refused; an attempt lost to a loaded machine's
            // time-out is simply retried.
            EXPECT_TRUE(co_await eventually([&] { return n.client->status().state != State::Connecting; },
                                            30s))
                << cases[i].what;
            auto st = n.client->status();
            EXPECT_EQ(st.state, cases[i].want) << cases[i].what << ": " << st.detail;
            EXPECT_EQ(st.detail, cases[i].detail) << cases[i].what;
            for (const auto& d : n.events->details) texts += d + "\n";
        }
        // Registered nodes reach each other through the relay that took them.
        nodes[0].client->send(nodes[1].id(), bytes_of("through the relay"));
        EXPECT_TRUE(co_await eventually([&] { return !nodes[1].events->got.empty(); }));
        if (!nodes[1].events->got.empty()) {
            EXPECT_EQ(nodes[1].events->got[0].first, nodes[0].id());
            EXPECT_EQ(nodes[1].events->got[0].second, Bytes(bytes_of("through the relay").begin(),
                                                              bytes_of("through the relay").end()));
        }
        for (auto& n : nodes) co_await n.client->close(100ms);
    });
    guarded->kill();
    open->kill();
    const std::string everything = guarded->output() + open->output() + log.all() + texts;
    EXPECT_NE(everything.find("denied"), std::string::npos) << everything;
    for (const auto& t : {secrets[0], secrets[1], wrong}) {
        EXPECT_EQ(everything.find(t), std::string::npos) << "token in output:\n" << everything;
    }
}

// A client that speaks the relay protocol by hand, to send registrations no honest client would.
asio::awaitable<std::string> register_by_hand(const RelayProcess& r,
                                              std::function<Bytes(const Nonce&)> make_auth) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(r.ca_pem()));
    asio::ssl::stream<asio::ip::tcp::socket> s(ex, ctx);
    co_await s.lowest_layer().async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), r.port()), asio::use_awaitable);
    s.set_verify_mode(asio::ssl::verify_peer);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: norvex-relay/1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    FrameReader reader;
    auto next_frame = [&]() -> asio::awaitable<Frame> {
        for (;;) {
            if (auto f = reader.next()) co_return *f;
            std::size_t n = co_await s.async_read_some(span_buffer(reader.prepare()), asio::use_awaitable);
            reader.commit(n);
        }
    };
    while (!reader.http_head()) {
        std::size_t n = co_await s.async_read_some(span_buffer(reader.prepare()), asio::use_awaitable);
        reader.commit(n);
    }
    Frame hello = co_await next_frame();
    Nonce nonce = read_server_hello(hello.body);
    Bytes auth = make_auth(nonce);
    co_await asio::async_write(s, asio::buffer(auth), asio::use_awaitable);
    Frame answer = co_await next_frame();
    co_return (answer.type == FrameType::Accept ? "accept" : "deny: ") +
        (answer.type == FrameType::Deny ? text_of(answer.body) : "");
}

TEST_F(RelayTest, OnlyTheKeysHolderCanRegisterItsId) {
    auto r = relay(with_tokens({}));
    auto attacker = SecretKey::generate();
    auto victim = SecretKey::generate();
    struct Case {
        const char* what;
        std::function<Bytes(const Nonce&)> auth;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"own key, this nonce", [&](const Nonce& n) { return client_auth(attacker, n, {}); }, "accept"},
        {"signature over another nonce",
         [&](const Nonce& n) {
             Nonce stale = n;
             stale[0] ^= 0x55;
             return client_auth(victim, stale, {});
         },
         "deny: bad signature"},
        {"someone else's id under our signature",
         [&](const Nonce& n) {
             Bytes f = client_auth(attacker, n, {});
             const RawId id = victim.public_key().bytes();
             std::copy(id.begin(), id.end(), f.begin() + kFrameHeaderSize);
             return f;
         },
         "deny: bad signature"},
    };
    go([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) EXPECT_EQ(co_await register_by_hand(*r, c.auth), c.answer) << c.what;
    });
    r->kill();
    EXPECT_EQ(r->output().find(victim.public_key().short_hex() + " registered"), std::string::npos)
        << r->output();
}

TEST_F(RelayTest, ANewerRegistrationOfAnIdReplacesTheOlder) {
    auto r = relay(with_tokens({}));
    auto key = SecretKey::generate();
    ClientTimings patient = fast();
    patient.backoff_max = 30s;  // the replaced one must not take the id back during the test
    go([&]() -> asio::awaitable<void> {
        Node older = node(*r, "", key.clone(), patient);
        Node sender = node(*r, "");
        EXPECT_TRUE(co_await eventually([&] {
            return older.client->status().state == State::Connected &&
                   sender.client->status().state == State::Connected;
        }));
        Node newer = node(*r, "", key.clone(), patient);
        EXPECT_TRUE(co_await eventually([&] { return newer.client->status().state == State::Connected; }));
        EXPECT_TRUE(co_await eventually([&] { return older.client->status().state == State::Refused; }));
        EXPECT_EQ(older.client->status().detail, "replaced");

        sender.client->send(key.public_key().bytes(), bytes_of("for the holder"));
        EXPECT_TRUE(co_await eventually([&] { return !newer.events->got.empty(); }));
        // The older one was told it was replaced before this was sent, and the relay queues
        // nothing for a connection it is ending.
        EXPECT_TRUE(older.events->got.empty());
        for (auto* n : {&older, &newer, &sender}) co_await n->client->close(100ms);
    });
    r->kill();
    EXPECT_NE(r->output().find("replaced by a newer registration"), std::string::npos);
}

TEST_F(RelayTest, ClientsRegisterAgainAfterTheRelayRestarts) {
    auto r = relay(with_tokens({"restart-token-0c1d"}));
    go([&]() -> asio::awaitable<void> {
        Node a = node(*r, "restart-token-0c1d");
        Node b = node(*r, "restart-token-0c1d");
        auto both = [&](State s) {
            return a.client->status().state == s && b.client->status().state == s;
        };
        EXPECT_TRUE(co_await eventually([&] { return both(State::Connected); }));
        r->kill();
        EXPECT_TRUE(co_await eventually([&] { return both(State::Connecting); }));
        // Sent while the relay is down: lost, as on any broken path, and nothing breaks.
        a.client->send(b.id(), bytes_of("lost"));
        r->start();
        EXPECT_TRUE(co_await eventually([&] { return both(State::Connected); }));
        a.client->send(b.id(), bytes_of("after"));
        EXPECT_TRUE(co_await eventually([&] { return !b.events->got.empty(); }));
        if (!b.events->got.empty()) {
            EXPECT_EQ(b.events->got.back().second, Bytes(bytes_of("after").begin(), bytes_of("after").end()));
        }
        co_await a.client->close(100ms);
        co_await b.client->close(100ms);
    });
}

TEST_F(RelayTest, AbsentPeersAreReportedAtMostOncePerSecond) {
    auto r = relay(with_tokens({}));
    go([&]() -> asio::awaitable<void> {
        Node a = node(*r, "");
        EXPECT_TRUE(co_await eventually([&] { return a.client->status().state == State::Connected; }));
        RawId nobody = SecretKey::generate().public_key().bytes();
        const auto answers = [&] { return std::count(a.events->gone.begin(), a.events->gone.end(), nobody); };
        const auto sent = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) a.client->send(nobody, bytes_of("anyone?"));
        EXPECT_TRUE(co_await round_trip(a));
        EXPECT_EQ(answers(), 1);
        EXPECT_EQ(a.events->gone.empty() ? RawId{} : a.events->gone.front(), nobody);
        // Asked again and again, the second answer comes once a second has passed since the
        // first, which the relay gave after the burst went out.
        EXPECT_TRUE(co_await eventually([&] {
            if (answers() < 2) a.client->send(nobody, bytes_of("still?"));
            return answers() >= 2;
        }));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
        EXPECT_TRUE(co_await round_trip(a));
        EXPECT_EQ(answers(), 2);
        co_await a.client->close(100ms);
    });
}

TEST_F(RelayTest, RelaysThatCannotBeTrustedAreNeverUsed) {
    auto r = relay(with_tokens({"tls-only-token-77aa"}));
    auto stranger = make_test_certificate({"127.0.0.1"});
    go([&]() -> asio::awaitable<void> {
        struct Case {
            const char* what;
            std::string url;
            std::string ca;
            State want;
            const char* detail_has;
        };
        const std::vector<Case> cases = {
            {"plain http", fmt::format("http://127.0.0.1:{}/", r->port()), r->ca_pem(),
             State::Refused, "https"},
            {"certificate of an untrusted CA", r->url().text, stranger.ca_pem, State::Connecting,
             "certificate verify failed: unable to get local issuer certificate"},
            {"nothing listening", "https://127.0.0.1:1/", r->ca_pem(), State::Connecting, "refused"},
        };
        std::vector<std::shared_ptr<Client>> clients;
        auto events = std::make_shared<Events>();
        for (const auto& c : cases) {
            ClientOptions o;
            o.url = RelayUrl{c.url};
            o.token = RelayToken("tls-only-token-77aa");
            o.extra_trust_pem = {c.ca};
            o.timings = fast();
            clients.push_back(Client::start(io_, SecretKey::generate(), std::move(o), events));
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(co_await eventually([&] { return settled(*clients[i]); })) << cases[i].what;
            auto st = clients[i]->status();
            EXPECT_EQ(st.state, cases[i].want) << cases[i].what << ": " << st.detail;
            EXPECT_NE(st.detail.find(cases[i].detail_has), std::string::npos)
                << cases[i].what << ": " << st.detail;
            EXPECT_EQ(st.detail.find("tls-only-token"), std::string::npos);
        }
        for (auto& c : clients) co_await c->close(10ms);
    });
    r->kill();
    // The token went nowhere: the relay never even saw a registration.
    EXPECT_EQ(r->output().find("registered"), std::string::npos) << r->output();
}

TEST_F(RelayTest, LimitsTurnAwayTheClientTooManyAndCapTheRate) {
    auto r = relay(with_tokens({}, {"--max-clients", "2", "--rate", "20000"}));
    go([&]() -> asio::awaitable<void> {
        Node a = node(*r, "");
        Node b = node(*r, "");
        EXPECT_TRUE(co_await eventually([&] {
            return a.client->status().state == State::Connected &&
                   b.client->status().state == State::Connected;
        }));
        Node c = node(*r, "");
        EXPECT_TRUE(co_await eventually([&] { return c.client->status().state == State::Refused; }));
        EXPECT_EQ(c.client->status().detail, "server full");

        // 100 kB at once against 20 kB a second: about a second's worth gets through, the rest
        // is dropped, and the allowance comes back with time.
        Bytes kilobyte(1000, 0x42);
        for (int i = 0; i < 100; ++i) a.client->send(b.id(), kilobyte);
        // Once a's round trip is done the whole burst has been judged; once b's is done, all of
        // it that was forwarded has arrived.
        EXPECT_TRUE(co_await round_trip(a));
        EXPECT_TRUE(co_await round_trip(b));
        std::size_t first = b.events->got.size();
        EXPECT_GE(first, 10u);
        EXPECT_LE(first, 40u);
        // Sent a little at a time, more gets through as the allowance refills.
        EXPECT_TRUE(co_await eventually([&] {
            a.client->send(b.id(), kilobyte);
            return b.events->got.size() >= first + 10;
        }));
        for (auto* n : {&a, &b, &c}) co_await n->client->close(100ms);
    });
}

// What /proc says of the relay process: resident bytes, and CPU seconds used so far.
std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Pingers {
    bool stop = false;
    int running = 0;
    std::uint64_t written = 0;
};

// One connection of a pinger: registers by hand, then only writes pings as fast as the relay
// takes them, never reading a byte of the answers.
asio::awaitable<void> ping_once(const std::string& ca, std::uint16_t port, Pingers& p) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(ca));
    asio::ssl::stream<asio::ip::tcp::socket> s(ex, ctx);
    co_await s.lowest_layer().async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: norvex-relay/1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    FrameReader reader;
    while (!reader.http_head()) reader.commit(co_await s.async_read_some(span_buffer(reader.prepare()), asio::use_awaitable));
    std::optional<Frame> hello;
    while (!(hello = reader.next())) reader.commit(co_await s.async_read_some(span_buffer(reader.prepare()), asio::use_awaitable));
    const Nonce nonce = read_server_hello(hello->body);
    Bytes auth = client_auth(SecretKey::generate(), nonce, {});
    co_await asio::async_write(s, asio::buffer(auth), asio::use_awaitable);
    Bytes pings;
    const std::array<std::uint8_t, 8> body{1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 4096; ++i) append_frame(pings, FrameType::Ping, body);
    while (!p.stop) {
        co_await asio::async_write(s, asio::buffer(pings), asio::use_awaitable);
        p.written += pings.size();
    }
}

// A pinger tries again whenever its connection ends, as an abuser would.
asio::awaitable<void> ping_without_reading(std::string ca, std::uint16_t port, std::shared_ptr<Pingers> p) {
    ++p->running;
    struct Done {
        Pingers& p;
        ~Done() { --p.running; }
    } done{*p};
    while (!p->stop) {
        try {
            co_await ping_once(ca, port, *p);
        } catch (const std::exception&) {
            // closed or refused: again in a moment
        }
        if (!p->stop) co_await net::testing::sleep_for(200ms);
    }
}

// The relay under a script of abusive clients: a thousand sockets that never speak, TLS
// connections that never register, registered clients that ping and never read, and at last a
// descriptor limit it runs into. Honest clients beside them register and exchange datagrams as
// usual, the relay's memory stays bounded, and at the descriptor limit it waits instead of
// spinning.
TEST_F(RelayTest, AbusiveClientsNeitherLockOutHonestOnesNorGrowTheRelay) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 4096 && own.rlim_max >= 4096) {
        rlimit more = own;
        more.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    // A small sanitizer quarantine, so the relay's resident size shows what it holds.
    RelayProcess::Options o = with_tokens({}, {"--max-clients", "8"});
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=8");
    auto r = relay(std::move(o));
    const pid_t pid = r->pid();
    const std::uint64_t baseline = resident_bytes(pid);
    constexpr std::uint64_t kBound = 256ull << 20;  // the stated bound over the relay's start

    run(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), r->port());
        // The abusive sockets come from eight other loopback addresses than the honest clients,
        // as they would from other machines: together they hold more unregistered connections
        // than the relay takes in all, though none of them more than it takes from one address.
        const auto attacker = [](int i) { return "127.0.0." + std::to_string(2 + i % 8); };
        const auto from = [&](const std::string& address) {
            auto sock = std::make_unique<asio::ip::tcp::socket>(ex);
            sock->open(asio::ip::tcp::v4());
            sock->bind(asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
            return sock;
        };
        // 1,100 sockets that connect and never send a byte.
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
        for (int i = 0; i < 1100; ++i) {
            silent.push_back(from(attacker(i)));
            silent.back()->async_connect(at, [](const asio::error_code&) {});
        }
        // 300 more that connect again soon after the relay closes them, so whatever room silent
        // sockets may take stays taken: a relay that turned newcomers away once it was full of
        // them would never let an honest client in.
        auto crowd = std::make_shared<bool>(true);
        for (int i = 0; i < 300; ++i) {
            asio::co_spawn(ex, [crowd, at, address = attacker(i)]() -> asio::awaitable<void> {
                auto exec = co_await asio::this_coro::executor;
                std::array<std::uint8_t, 16> buf{};
                while (*crowd) {
                    asio::ip::tcp::socket sock(exec);
                    sock.open(asio::ip::tcp::v4());
                    sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
                    auto [ec] = co_await sock.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
                    if (!ec) co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
                    co_await net::testing::sleep_for(500ms);
                }
            }, asio::detached);
        }
        // 20 that finish TLS and then fall silent before registering.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.add_certificate_authority(asio::buffer(r->ca_pem()));
        std::vector<std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> mute;
        for (int i = 0; i < 20; ++i) {
            mute.push_back(std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(ex, ctx));
            mute.back()->lowest_layer().open(asio::ip::tcp::v4());
            mute.back()->lowest_layer().bind(asio::ip::tcp::endpoint(asio::ip::make_address(attacker(i)), 0));
            asio::co_spawn(ex, [m = mute.back(), at]() -> asio::awaitable<void> {
                co_await m->lowest_layer().async_connect(at, asio::use_awaitable);
                co_await m->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            }, asio::detached);
        }
        // Three that register and then ping without ever reading.
        auto pingers = std::make_shared<Pingers>();
        for (int i = 0; i < 3; ++i) asio::co_spawn(ex, ping_without_reading(r->ca_pem(), r->port(), pingers), asio::detached);

        // The honest ones, with their usual timings (a ten-second handshake time-out, a second
        // before they retry), register beside all of them.
        std::vector<Node> honest;
        for (int i = 0; i < 4; ++i) honest.push_back(node(*r, "", SecretKey::generate(), ClientTimings{}));
        const auto all_connected = [&] {
            return std::all_of(honest.begin(), honest.end(),
                               [](const Node& n) { return n.client->status().state == State::Connected; });
        };
        EXPECT_TRUE(co_await eventually(all_connected, 60s)) << "honest clients were kept out";
        honest[0].client->send(honest[1].id(), bytes_of("over the relay"));
        honest[1].client->send(honest[0].id(), bytes_of("and back"));
        EXPECT_TRUE(co_await eventually([&] { return !honest[0].events->got.empty() && !honest[1].events->got.empty(); }));

        // Pinging goes on while the relay's size is watched: 256 MiB of pings would have queued
        // as much in answers.
        std::uint64_t peak = 0;
        const std::uint64_t target = pingers->written + (256ull << 20);
        co_await eventually([&] {
            peak = std::max(peak, resident_bytes(pid));
            return pingers->written >= target;
        }, 40s);
        EXPECT_GT(pingers->written, 64ull << 20) << "the pingers could not write";
        EXPECT_LT(peak, baseline + kBound) << "the relay grew from " << baseline << " to " << peak << " bytes";
        pingers->stop = true;
        *crowd = false;
        EXPECT_TRUE(co_await eventually([&] { return pingers->running == 0; }));

        // Out of descriptors: the relay keeps accepting at a slow pace and does not spin, and a
        // newcomer still gets in.
        rlimit low{64, 64};
        if (::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) != 0) {
            ADD_FAILURE() << "cannot lower the relay's descriptor limit: " << std::strerror(errno);
            co_return;
        }
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> more;
        auto connected = std::make_shared<int>(0);
        for (int i = 0; i < 300; ++i) {
            more.push_back(from("127.0.0.2"));
            more.back()->async_connect(at, [connected](const asio::error_code&) { ++*connected; });
        }
        // Once all of them are through (the kernel takes them while the relay cannot), the relay
        // has more waiting than it has descriptors for; its CPU is measured over the next while.
        EXPECT_TRUE(co_await eventually([&] { return *connected == 300; }, 60s));
        const double cpu_before = cpu_seconds(pid);
        const auto wall_before = std::chrono::steady_clock::now();
        co_await net::testing::sleep_for(2000ms);
        const double cpu = cpu_seconds(pid) - cpu_before;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        EXPECT_LT(cpu, wall / 2) << "the relay used " << cpu << " s of CPU in " << wall << " s";
        Node late = node(*r, "", SecretKey::generate(), ClientTimings{});
        EXPECT_TRUE(co_await eventually([&] { return late.client->status().state == State::Connected; }, 30s))
            << late.client->status().detail;

        for (auto& n : honest) co_await n.client->close(100ms);
        co_await late.client->close(100ms);
        for (auto& sock : silent) sock->close();
        for (auto& sock : more) sock->close();
        for (auto& m : mute) m->lowest_layer().close();
    }(), 240s);
    ::setrlimit(RLIMIT_NOFILE, &own);
    r->kill();
}

TEST(RelayServer, ConnectionsThatDoNotAuthenticateInTimeAreClosed) {
    asio::io_context io;
    auto cert = make_test_certificate({"127.0.0.1"});
    ServerOptions o;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    o.allow_open = true;
    o.auth_timeout = 200ms;
    auto server = Server::start(io, o);
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket idle(ex);
        co_await idle.async_connect(server->local_endpoint(), asio::use_awaitable);
        auto start = std::chrono::steady_clock::now();
        std::array<std::uint8_t, 16> buf{};
        asio::error_code ec;
        co_await idle.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_TRUE(ec) << "the relay sent bytes to a client that never spoke TLS";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }());
    server->stop();
}

TEST(RelayServer, RefusesToServeAnyoneUnlessAskedTo) {
    asio::io_context io;
    auto cert = make_test_certificate({"127.0.0.1"});
    ServerOptions o;
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    EXPECT_THROW(Server::start(io, o), std::runtime_error);
    o.allow_open = true;
    auto s = Server::start(io, o);
    EXPECT_NE(s->local_endpoint().port(), 0);
    ServerOptions bad = o;
    bad.key_pem = "not a key";
    EXPECT_THROW(Server::start(io, bad), std::runtime_error);
}

}  // namespace
}  // namespace norvex::net::relay
