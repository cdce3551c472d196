// norvex-p2p-harness: one real node per process, for trying the peer-to-peer endpoint between two
// processes, two machines or network namespaces.
//
//   norvex-p2p-harness serve --data DIR [node options] [--alpn ALPN]
//       binds, prints "node HEX" and "ticket endpoint…", then "relay STATE[: DETAIL]" whenever
//       the home relay's status changes, and serves the echo protocol until SIGINT/SIGTERM.
//   norvex-p2p-harness dial --data DIR [node options] [--alpn ALPN] [--message TEXT] [--timeout-ms N] TICKET
//       binds, dials the ticket, prints "connected path=direct|relayed ms=N", sends the message
//       on a stream and prints "echo ok" when it comes back unchanged.
//   norvex-p2p-harness addr --data DIR [node options]
//       binds and prints the node's id and ticket.
//   norvex-p2p-harness dev-cert --out DIR --name NAME [--name NAME…]
//       writes a throw-away CA (ca.pem) and a relay certificate for the names (cert.pem,
//       key.pem), for a norvex-relay under test.
//   norvex-p2p-harness node --data DIR [node options] [--frame-timeout-ms N]
//       a long-lived share node (node_mode.cpp): prints {"event":"ready",…}, then answers each
//       command line on standard input with one JSON line: addr, status, seed ID N,
//       create-e2ee ID [N] | create-e2ee --library DIR FK (the library's project with its PDFs
//       as blobs), edit ID TEXT (an end-to-end-encrypted project's edit, hosted or received, is
//       flushed and answered once on disk), heads ID [received|e2ee], publish ID, unpublish ID, join TICKET
//       [MS], probe TICKET nosecret|wrongsecret|garbage|huge|empty|lane, inspect-ticket TEXT,
//       inspect-state, inspect-engine, member-code, save-loop N, quit. With --engine also the
//       commands of session_commands.cpp: e2ee-host, my-member, invite, accept, sync, pending,
//       doc-set, doc-get, doc-fill, doc-save, learn-card, access, session-hello,
//       rogue-session, revocations, add-blob, fetch-blob (with "anyway": straight to the
//       ticket's provider), revoke, role.
//   norvex-p2p-harness lane-server --data DIR [node options] [--request-timeout-ms N]
//       a test stand-in for another installation serving its library on the API lane
//       (lane_server.cpp): prints {"event":"ready","node":…,"ticket":…}, admits the members of
//       DIR/relay_allowlist.json, and takes the lines "stall N" (withhold the answers of the
//       next N writes after running them) and "quit".
//   norvex-p2p-harness library-fixture --data DIR --pdf FILE
//   norvex-p2p-harness flood --data DIR --bind 127.0.0.1:0 [--alpn A] [--connections N]
//       [--announce BYTES] [--send BYTES] [--project ID] [--tagged] [--hold-ms N] NODE_OR_SHARE_TICKET
//       (a hostile peer for measurements, loopback targets only: N connections that each
//       announce a frame of BYTES and send up to --send of it; 0 announces nothing)
//       writes DIR/papers.db with one project of three papers, the first holding FILE as its
//       PDF under DIR/pdfs, and prints {"project":FK,"papers":[…],"pdf":PATH}.
//   norvex-p2p-harness inspect ticket TEXT | inspect state --data DIR [--dek-file F]
//                      | inspect engine --data DIR
//       what a ticket, a state.bin or the engine's registry.bin, pending.bin and kv.bin say,
//       never their secrets.
//
// Node options: --relay URL, --token-file FILE, --relay-ca PEM, --bind ADDR:PORT (repeatable;
// IPv4 and IPv6 wildcards by default), --no-direct (relayed paths only), --dek-file FILE (the
// key-store key as 64 hex digits). The node key is DIR/device.key, made on first use and kept
// by the key-file rule (sealed under the key-store key when there is one); the member key is
// DIR/auth.key the same way, the membership state DIR/mintrel/state.bin, the documents
// DIR/share. Exit status: 0 done, 1 failed, 2 usage.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/crypto/secret.hpp"
#include "base/files.hpp"
#include "net/core/router.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/relay/test_ca.hpp"
#include "tools/p2p-harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvex::net;
using namespace norvex::harness;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultAlpn = "norvex-harness/echo/0";

const char* path_name(const PathInfo& p) { return p.kind == PathInfo::Kind::Relayed ? "relayed" : "direct"; }

std::string status_line(const RelayStatus& s) {
    switch (s.state) {
        case RelayStatus::State::None: return "relay none";
        case RelayStatus::State::Connecting:
            return s.detail.empty() ? "relay connecting" : "relay connecting: " + s.detail;
        case RelayStatus::State::Connected: return "relay connected";
        case RelayStatus::State::Refused: return "relay refused: " + s.detail;
    }
    return "relay ?";
}

void print_addr(const Endpoint& ep) {
    say("node " + ep.node_id().hex());
    say("ticket " + EndpointTicket{ep.node_addr()}.encode());
}

class Echo final : public ProtocolHandler {
public:
    std::string debug_name() const override { return "Echo"; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> c) override {
        say(fmt::format("accepted {} path={}", c->remote_node_id().short_hex(), path_name(c->path())));
        for (;;) {
            BiStream bi;
            try {
                bi = co_await c->accept_bi();
            } catch (const NetError&) {
                co_return;  // the peer is done
            }
            auto data = co_await bi.recv.read_to_end(1 << 20);
            co_await bi.send.write_all(data);
            bi.send.finish();
            say(fmt::format("echoed {} bytes", data.size()));
        }
    }
};

int run_serve(const Args& a) {
    asio::io_context io;
    int rc = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ep = co_await quic::bind_endpoint(io, node_options(a));
        print_addr(*ep);
        auto router = RouterBuilder(ep).accept(a.one("--alpn", kDefaultAlpn), std::make_shared<Echo>()).spawn();
        bool stop = false;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code& ec, int) { if (!ec) stop = true; });
        std::optional<RelayStatus> last;
        asio::steady_timer tick(io);
        while (!stop) {
            if (auto s = ep->relay_status(); s != last) {
                if (s.state != RelayStatus::State::None) say(status_line(s));
                last = s;
            }
            tick.expires_after(std::chrono::milliseconds(50));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_await router.shutdown();
    }, [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const Usage&) {
            throw;
        } catch (const std::exception& x) {
            std::cerr << "norvex-p2p-harness: serve failed: " << x.what() << "\n";
            rc = 1;
        }
    });
    io.run();
    return rc;
}

int run_dial(const Args& a) {
    if (a.positional.size() != 1) throw Usage("dial needs one ticket");
    auto target = EndpointTicket::parse(a.positional[0]).addr;
    auto timeout = std::chrono::milliseconds(std::stol(a.one("--timeout-ms", "15000")));
    std::string message = a.one("--message", "hello through the harness");
    asio::io_context io;
    int rc = 1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ep = co_await quic::bind_endpoint(io, node_options(a));
        // The caller bounds the dial, as every user of the endpoint does.
        namespace ex = asio::experimental;
        asio::steady_timer deadline(io, timeout);
        auto start = Clock::now();
        try {
            auto [order, failure, conn, timer_ec] =
                co_await ex::make_parallel_group(
                    asio::co_spawn(io, ep->connect(target, a.one("--alpn", kDefaultAlpn)), ex::deferred),
                    deadline.async_wait(ex::deferred))
                    .async_wait(ex::wait_for_one(), asio::use_awaitable);
            (void)timer_ec;
            if (order[0] == 1) {
                throw std::runtime_error(fmt::format("no answer within {} ms", timeout.count()));
            }
            if (failure) std::rethrow_exception(failure);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            say(fmt::format("connected path={} ms={}", path_name(conn->path()), ms));
            auto bi = co_await conn->open_bi();
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
            co_await bi.send.write_all(bytes);
            bi.send.finish();
            auto back = co_await bi.recv.read_to_end(1 << 20);
            if (std::string(back.begin(), back.end()) == message) {
                say("echo ok");
                rc = 0;
            } else {
                std::cerr << "norvex-p2p-harness: the echo differs\n";
            }
            conn->close(0, "done");
        } catch (const std::exception& e) {
            std::cerr << "norvex-p2p-harness: dial failed: " << e.what() << "\n";
        }
        co_await ep->close();
    }, [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const Usage&) {
            throw;
        } catch (const std::exception& x) {
            std::cerr << "norvex-p2p-harness: dial failed: " << x.what() << "\n";
        }
    });
    io.run();
    return rc;
}

int run_addr(const Args& a) {
    asio::io_context io;
    int rc = 1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ep = co_await quic::bind_endpoint(io, node_options(a));
        print_addr(*ep);
        co_await ep->close();
        rc = 0;
    }, [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return rc;
}

int run_dev_cert(const Args& a) {
    if (!a.has("--out") || !a.has("--name")) throw Usage("dev-cert needs --out and --name");
    fs::path out = a.one("--out");
    norvex::base::create_dirs(out);
    auto cert = relay::make_test_certificate(a.flags.at("--name"));
    norvex::base::write_file_atomic(out / "ca.pem", cert.ca_pem);
    norvex::base::write_file_atomic(out / "cert.pem", cert.cert_pem);
    norvex::base::write_file_atomic(out / "key.pem", cert.key_pem, 0600);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Args a = parse(argc, argv);
        if (a.command == "serve") return run_serve(a);
        if (a.command == "dial") return run_dial(a);
        if (a.command == "addr") return run_addr(a);
        if (a.command == "dev-cert") return run_dev_cert(a);
        if (a.command == "node") return run_node(a);
        if (a.command == "inspect") return run_inspect(a);
        if (a.command == "lane-server") return run_lane_server(a);
        if (a.command == "library-fixture") return run_library_fixture(a);
        if (a.command == "flood") return run_flood(a);
        throw Usage("unknown command " + a.command);
    } catch (const Usage& u) {
        std::cerr << "norvex-p2p-harness: " << u.what() << "\n"
                  << "usage: norvex-p2p-harness serve|dial|addr --data DIR [--relay URL] [--token-file F]\n"
                  << "           [--relay-ca PEM] [--bind ADDR:PORT]... [--no-direct] [--alpn A]\n"
                  << "       norvex-p2p-harness dial ... [--message TEXT] [--timeout-ms N] TICKET\n"
                  << "       norvex-p2p-harness dev-cert --out DIR --name NAME...\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "norvex-p2p-harness: " << e.what() << "\n";
        return 1;
    }
}
