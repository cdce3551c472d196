#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/core/deadline.hpp"
#include "net/core/node_id.hpp"

namespace norvex::net::testing {

// Bytes that differ for every seed and every position, so a misplaced or lost piece shows.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Runs one coroutine on the io_context until it finishes and gives its result (or rethrows).
// A coroutine still running after `limit` is cancelled and reported as a failure, so a hung
// test fails instead of hanging CTest.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> aw,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    asio::cancellation_signal cancel;
    auto on_done = [&](std::exception_ptr e, auto... v) {
        error = e;
        if constexpr (sizeof...(v) > 0) {
            if (!e) value.emplace(std::move(v)...);
        }
        done = true;
    };
    asio::co_spawn(io, std::move(aw), asio::bind_cancellation_slot(cancel.slot(), on_done));
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (!done) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
        if (!timed_out && std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            cancel.emit(asio::cancellation_type::terminal);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        } else if (timed_out && std::chrono::steady_clock::now() > deadline) {
            // The coroutine ignores cancellation; its frame still refers to our locals, so the
            // only safe way on is to stop the whole test program.
            std::terminate();
        }
    }
    if (timed_out) throw std::runtime_error("test coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Lets the io_context work for a while (for timers and packets in flight).
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` until it holds or `limit` passes; gives its last value. For conditions that other
// processes decide (a relay registering a client), which no signal of ours reports.
template <typename Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) co_return pred();
        co_await sleep_for(std::chrono::milliseconds(10));
    }
    co_return true;
}

// The deadline helper of the endpoint layer, under the name the tests have always used.
using net::within;

}  // namespace norvex::net::testing
