/*
 * Serves scripted answers over a connection's streams. accept() takes streams until the connection
 * ends and starts a serve_stream for each, which reads the request, records it, asks the script
 * and plays back the LaneAnswer it returns. The builder functions above it only fill in a
 * LaneAnswer; how the stream ends is decided in serve_stream.
 */
#include "p2p/testing/lane_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace norvex::p2p::testing {

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

LaneAnswer api_answer(const base::Json& value) { return raw_answer(base::to_compact(value)); }

LaneAnswer raw_answer(std::string_view bytes) {
    LaneAnswer a;
    // Empty input adds no piece, so the client sees the stream end without a byte.
    if (!bytes.empty()) a.pieces.push_back(bytes_of(bytes));
    return a;
}

LaneAnswer byte_lane_answer(const base::Json& header, const Bytes& payload) {
    return byte_lane_line(base::to_compact(header), payload);
}

LaneAnswer byte_lane_line(std::string_view header_line, const Bytes& payload) {
    LaneAnswer a;
    Bytes head = bytes_of(header_line);
    head.push_back('\n');
    a.pieces.push_back(std::move(head));
    // Header and payload are separate pieces, so pause_between falls between them.
    if (!payload.empty()) a.pieces.push_back(payload);
    return a;
}

LaneAnswer silent_answer() {
    LaneAnswer a;
    a.finish = false;
    return a;
}

asio::awaitable<void> LaneFixture::accept(std::shared_ptr<net::Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        net::BiStream bi;
        try {
            bi = co_await conn->accept_bi();
        } catch (const std::exception&) {
            co_return;  // the client is done with the connection
        }
        // Runs on its own, so a silent or paused answer does not hold up the next stream.
        asio::co_spawn(ex, serve_stream(conn, std::move(bi)), asio::detached);
    }
}

asio::awaitable<void> LaneFixture::serve_stream(std::shared_ptr<net::Connection> conn, net::BiStream bi) {
    try {
        // Returns once the client has finished its sending half; the limit is 8 MiB.
        auto body = co_await bi.recv.read_to_end(8 << 20);
        auto request = base::parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // Recorded before the script runs, so a request counts even if the script throws.
        requests_.push_back(request);
        LaneAnswer answer = script_(request);
        for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
            // Three pieces get two pauses, none before the first.
            if (i > 0 && answer.pause_between.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, answer.pause_between);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_await bi.send.write_all(answer.pieces[i]);
        }
        // A close wins over finish, whatever finish is set to.
        if (answer.close) {
            conn->close(answer.close->first, answer.close->second);
        } else if (answer.finish) {
            bi.send.finish();
        } else {
            // Hold the stream open until the connection goes.
            co_await conn->closed();
        }
    } catch (const std::exception&) {
        // A client that went away mid-answer is not the fixture's failure.
    }
}

}  // namespace norvex::p2p::testing
