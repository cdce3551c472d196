/*
 * Moves length-prefixed frames over a stream and signals or detects a refusal of the whole
 * connection. The overloads without a text function pass a default one on, and the timed read
 * wraps the plain read, so the length check and the body loop exist once. Stream failures are
 * caught, then rethrown as the cause of a P2pError that names the step that failed.
 */
#include "p2p/node/frames.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "net/core/deadline.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

// The most a body read asks the stream for at once, and so the most the buffer runs ahead of
// the bytes that arrived.
constexpr std::size_t kReadPiece = 64 * 1024;

}  // namespace

// The coroutine holds just a view of the body, so the caller must keep the bytes alive and
// unchanged until the write has completed.
asio::awaitable<void> write_frame(net::SendStream& send, std::span<const std::uint8_t> body) {
    std::array<std::uint8_t, 8> len{};
    auto n = static_cast<std::uint64_t>(body.size());
    // Lowest byte first, whatever the machine's own order: 513 is 0x0201 and goes out as 1, 2 and
    // six zeros.
    for (std::size_t i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::exception_ptr failure;
    try {
        co_await send.write_all(len);
        if (!body.empty()) co_await send.write_all(body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("writing frame", failure);
}

namespace {

std::string default_oversize_text(std::uint64_t length) { return fmt::format("peer sent oversized frame ({} bytes)", length); }

}  // namespace

asio::awaitable<std::optional<Bytes>> read_frame(net::RecvStream& recv, std::uint64_t cap) {
    co_return co_await read_frame(recv, cap, &default_oversize_text);
}

asio::awaitable<std::optional<Bytes>> read_frame(net::RecvStream& recv, std::uint64_t cap, OversizeText oversized) {
    std::array<std::uint8_t, 8> len{};
    std::exception_ptr failure;
    try {
        co_await recv.read_exact(len);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("reading frame length", failure);

    std::uint64_t n = 0;
    // Each byte is widened before the shift; as an int it could not be shifted by up to 56 bits.
    for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{len[i]} << (8 * i);
    if (n == 0) co_return std::nullopt;
    // A length equal to the cap passes. The check comes before the body buffer exists, so a
    // refused length allocates nothing for it.
    if (n > cap) throw P2pError(oversized(n));

    Bytes body;
    const auto want = static_cast<std::size_t>(n);
    try {
        while (body.size() < want) {
            const std::size_t have = body.size();
            const std::size_t piece = std::min(kReadPiece, want - have);
            // Room is made for one piece, then cut back to what arrived. With 100,000 wanted, the
            // first piece is 65,536; if 1,200 bytes come, the size drops to 1,200 and the next
            // piece is 65,536 again.
            body.resize(have + piece);
            auto got = co_await recv.read(std::span(body).subspan(have, piece));
            // The stream ended early. Thrown inside the try, so it too becomes the cause of
            // "reading frame body".
            if (!got) throw net::NetError::finished_early(have, want);
            body.resize(have + *got);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw P2pError::context("reading frame body", failure);
    co_return body;
}

asio::awaitable<std::optional<Bytes>> read_frame_timed(net::RecvStream& recv, std::uint64_t cap,
                                                       std::chrono::milliseconds timeout) {
    co_return co_await read_frame_timed(recv, cap, timeout, &default_oversize_text);
}

asio::awaitable<std::optional<Bytes>> read_frame_timed(net::RecvStream& recv, std::uint64_t cap,
                                                       std::chrono::milliseconds timeout, OversizeText oversized) {
    auto got = co_await net::within(timeout, read_frame(recv, cap, oversized));
    // Two levels of optional: the outer one is empty when time ran out, the inner one when the
    // peer sent the empty marker, which is a valid result.
    if (!got) throw P2pError("timed out waiting for peer frame");
    co_return std::move(*got);
}

void refuse_peer(net::Connection& conn) { conn.close(kRefusedCode, "refused"); }

bool refused_by_peer(const net::Connection& conn) {
    // No close reason means the connection has not been closed, which counts as not refused.
    auto info = conn.close_reason();
    return info && net::peer_app_closed(*info, kRefusedCode);
}

}  // namespace norvex::p2p
