// A hostile peer for measurements on loopback: many connections to one node that announce a
// large first frame and send its body, the way a stranger would try to make a host buffer it,
// or that send nothing at all. It never dials anything but the ticket it is given, and every
// run is bounded by its connection count and its hold time.

#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/core/deadline.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "p2p/node/frames.hpp"
#include "p2p/node/tickets.hpp"
#include "tools/p2p-harness/harness.hpp"

namespace norvex::harness {

namespace {

// One stranger connection: an optional project-id frame, then the length of a frame of
// `announce` bytes (a tag byte 1 in front of the body when `tagged`) and up to `send` bytes of it.
asio::awaitable<void> one_stranger(std::shared_ptr<net::Connection> conn, std::string project, std::uint64_t announce,
                                   std::uint64_t send, bool tagged, std::shared_ptr<std::uint64_t> sent) {
    auto bi = co_await conn->open_bi();
    if (!project.empty()) {
        const p2p::Bytes id(project.begin(), project.end());
        co_await p2p::write_frame(bi.send, id);
    }
    // A length of 0 sends nothing after the project id: a connection that only waits.
    if (announce == 0) co_return;
    p2p::Bytes head(8);
    for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(announce >> (8 * i));
    if (tagged) head.push_back(1);
    co_await bi.send.write_all(head);
    const p2p::Bytes piece(1 << 20, 'x');
    std::uint64_t done = tagged ? 1 : 0;
    while (done < std::min(send, announce)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), std::min(send, announce) - done));
        co_await bi.send.write_all(std::span(piece).first(n));
        done += n;
        *sent += n;
    }
}

}  // namespace

int run_flood(const Args& a) {
    if (a.positional.size() != 1) throw Usage("flood needs one node or share ticket");
    // A plain share's ticket names its host, and is what a running serve hands out.
    const auto& text = a.positional[0];
    const auto target = text.rfind(p2p::kShareTicketPrefix, 0) == 0 ? p2p::ShareTicket::parse(text).host
                                                                     : p2p::NodeTicket::parse(text).addr;
    if (!target.relay_urls().empty() || target.direct_addrs().empty()) throw Usage("flood dials direct loopback addresses only");
    for (const auto& d : target.direct_addrs()) {
        if (!d.address().is_loopback()) throw Usage("flood dials loopback addresses only");
    }
    const auto alpn = a.one("--alpn", "norvex/sync/0");
    const int connections = std::stoi(a.one("--connections", "40"));
    const std::uint64_t announce = std::stoull(a.one("--announce", std::to_string((64ull << 20) - 1)));
    const std::uint64_t send = std::stoull(a.one("--send", std::to_string(announce)));
    const auto hold = std::chrono::milliseconds(std::stol(a.one("--hold-ms", "10000")));
    const std::string project = a.one("--project", "");
    const bool tagged = a.has("--tagged");
    asio::io_context io;
    int rc = 1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ep = co_await net::quic::bind_endpoint(io, node_options(a));
        std::vector<std::shared_ptr<net::Connection>> conns;
        auto sent = std::make_shared<std::uint64_t>(0);
        int refused = 0;
        for (int i = 0; i < connections; ++i) {
            try {
                auto conn = co_await net::within(std::chrono::seconds(15), ep->connect(target, alpn));
                if (!conn) {
                    ++refused;
                    continue;
                }
                conns.push_back(*conn);
                asio::co_spawn(io, one_stranger(*conn, project, announce, send, tagged, sent), asio::detached);
            } catch (const std::exception&) {
                ++refused;
            }
        }
        asio::steady_timer t(io, hold);
        co_await t.async_wait(asio::use_awaitable);
        int closed = 0;
        for (const auto& c : conns) closed += c->close_reason().has_value();
        say(fmt::format("flood connections={} refused={} closed_by_then={} body_bytes_sent={}", conns.size(), refused,
                        closed, *sent));
        for (const auto& c : conns) c->close(0, "");
        co_await ep->close();
        rc = 0;
    }, [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::cerr << "norvex-p2p-harness: flood failed: " << x.what() << "\n";
        }
    });
    io.run();
    return rc;
}

}  // namespace norvex::harness
