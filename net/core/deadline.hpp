#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace norvex::net {

// Awaits `aw` for at most `d`: its result, or none after cancelling it when the time is up.
// Unlike racing with `||`, a failure that comes first is rethrown at once instead of waiting
// out the timer. Every wait of the protocols that has a time limit goes through here, with the
// limit taken from the caller's options so tests can shorten it.
template <typename T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> within(std::chrono::milliseconds d,
                                                                                      asio::awaitable<T> aw) {
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    if constexpr (std::is_void_v<T>) {
        auto [order, e1, e2] = co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(aw), ex::deferred),
                                                                timer.async_wait(ex::deferred))
                                   .async_wait(ex::wait_for_one(), asio::use_awaitable);
        (void)e2;
        if (order[0] == 0) {
            if (e1) std::rethrow_exception(e1);
            co_return true;
        }
        co_return std::nullopt;
    } else {
        auto [order, e1, r1, e2] =
            co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(aw), ex::deferred),
                                             timer.async_wait(ex::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        (void)e2;
        if (order[0] == 0) {
            if (e1) std::rethrow_exception(e1);
            co_return std::move(r1);
        }
        co_return std::nullopt;
    }
}

}  // namespace norvex::net
