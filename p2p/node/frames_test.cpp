#include "p2p/node/frames.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "p2p/node/test_support.hpp"

// The largest single allocation made while `g_watch` is on. The replacement hands every
// request to the next definition (the sanitizer's or the C++ library's), so allocation kinds
// stay paired with their deallocation.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};

void* next_new(std::size_t n, const char* symbol) {
    using Fn = void* (*)(std::size_t);
    static Fn plain = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Znwm"));
    static Fn array = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Znam"));
    Fn f = symbol[3] == 'w' ? plain : array;
    if (f == nullptr) std::abort();
    return f(n);
}

void note(std::size_t n) {
    if (!g_watch.load(std::memory_order_relaxed)) return;
    std::size_t cur = g_largest.load(std::memory_order_relaxed);
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    note(n);
    return next_new(n, "_Znwm");
}
void* operator new[](std::size_t n) {
    note(n);
    return next_new(n, "_Znam");
}

namespace norvex::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Link;
using testing::MemPair;
using testing::p2p_error_of;
using testing::run;

Bytes le64(std::uint64_t n) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the reader makes of bytes a peer sent and then ended its stream.
struct FrameCase {
    const char* name;
    Bytes wire;
    std::uint64_t cap;
    // The body read, none for the empty marker, or the failure's own message.
    std::optional<Bytes> body;
    std::string error;
    bool marker = false;
};

TEST(Frames, TheReaderTakesWhatTheWireHolds) {
    const Bytes body512 = net::testing::pattern(512);
    const std::vector<FrameCase> cases = {
        {"empty marker", le64(0), 512, std::nullopt, "", true},
        {"body of exactly the cap", cat(le64(512), body512), 512, body512, ""},
        {"one above the cap, named", cat(le64(513), cat(body512, {1})), 512, std::nullopt,
         "peer sent oversized frame (513 bytes)"},
        {"largest length against a cap", le64(~0ull), kSessionFrameCap, std::nullopt,
         "peer sent oversized frame (18446744073709551615 bytes)"},
        {"five length bytes", Bytes{1, 0, 0, 0, 0}, 512, std::nullopt, "reading frame length"},
        {"short body", cat(le64(10), Bytes{1, 2, 3}), 512, std::nullopt, "reading frame body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemPair p;
        run(p.io, [&]() -> asio::awaitable<void> {
            Link link;
            co_await link.open(p, c.wire);
            link.client.send.finish();
            if (!c.error.empty()) {
                auto err = co_await p2p_error_of(read_frame(link.server.recv, c.cap));
                EXPECT_TRUE(err.has_value());
                if (err) {
                    EXPECT_EQ(err->message(), c.error) << err->what();
                }
            } else {
                auto got = co_await read_frame(link.server.recv, c.cap);
                EXPECT_EQ(got.has_value(), !c.marker);
                if (got && c.body) {
                    EXPECT_EQ(*got, *c.body);
                }
                // The stream ended right after the frame: the next read fails, never none.
                auto err = co_await p2p_error_of(read_frame(link.server.recv, c.cap));
                EXPECT_TRUE(err && err->message() == "reading frame length");
            }
        }());
    }
}

TEST(Frames, AnAnnouncedLengthIsNeverAllocatedAhead) {
    MemPair p;
    run(p.io, [&]() -> asio::awaitable<void> {
        Link link;
        // No cap at all, so only the way the body is read stands between the peer's claim
        // and an allocation of that size.
        co_await link.open(p, cat(le64(~0ull), net::testing::pattern(100'000)));
        link.client.send.finish();
        g_largest = 0;
        g_watch = true;
        auto err = co_await p2p_error_of(read_frame(link.server.recv, ~0ull));
        g_watch = false;
        EXPECT_TRUE(err && err->message() == "reading frame body");
        // What arrived (100,000 bytes) and a piece of read-ahead at most, not 2^64 - 1.
        EXPECT_LT(g_largest.load(), std::size_t{1} << 20);
    }());
}

TEST(Frames, WritesLengthThenBodyAndFramesFollowOneAnother) {
    MemPair p;
    run(p.io, [&]() -> asio::awaitable<void> {
        Link link;
        // One byte of our own announces the stream before the frames.
        const Bytes mark = {0x55};
        co_await link.open(p, mark);
        const Bytes a = net::testing::pattern(3, 1);
        const Bytes b = net::testing::pattern(200'000, 2);
        const Bytes nothing;
        co_await write_frame(link.client.send, nothing);
        co_await write_frame(link.client.send, a);
        co_await write_frame(link.client.send, b);
        link.client.send.finish();
        Bytes head(9);
        co_await link.server.recv.read_exact(head);
        EXPECT_EQ(head, cat(mark, le64(0)));
        auto ra = co_await read_frame(link.server.recv, 1 << 20);
        auto rb = co_await read_frame(link.server.recv, 1 << 20);
        EXPECT_TRUE(ra && *ra == a);
        EXPECT_TRUE(rb && *rb == b);
    }());
}

TEST(Frames, ATimedReadGivesUpWithItsOwnMessage) {
    MemPair p;
    run(p.io, [&]() -> asio::awaitable<void> {
        Link link;
        // The length arrives, the body never does.
        co_await link.open(p, le64(4));
        auto err = co_await p2p_error_of(read_frame_timed(link.server.recv, 512, 50ms));
        EXPECT_TRUE(err && err->message() == "timed out waiting for peer frame");
    }());
    EXPECT_EQ(kFrameTimeout, 60s);
}

TEST(Frames, RefusalIsAnApplicationCloseWithCodeOne) {
    MemPair p;
    run(p.io, [&]() -> asio::awaitable<void> {
        Link link;
        co_await link.open(p, le64(0));
        EXPECT_FALSE(refused_by_peer(*link.client_conn));
        refuse_peer(*link.server_conn);
        auto info = co_await link.client_conn->closed();
        EXPECT_EQ(info.code, 1u);
        EXPECT_EQ(info.reason, "refused");
        EXPECT_TRUE(refused_by_peer(*link.client_conn));
        EXPECT_FALSE(refused_by_peer(*link.server_conn));
    }());
}

}  // namespace
}  // namespace norvex::p2p
