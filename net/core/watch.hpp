#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/core/signal.hpp"

namespace norvex::net {

// The latest value of something, for coroutines on one executor: a writer replaces it and
// every reader sees the newest one; values nobody looked at in between are simply skipped.
// That coalescing is the point: a background writer that falls behind writes only the latest
// snapshot, and waiters ask for "at least this new" rather than for each value. Shared by
// reference between its writers and readers; every call happens on the executor.
template <typename T>
class Watch {
public:
    explicit Watch(const asio::any_io_executor& ex, T initial = T{}) : value_(std::move(initial)), changed_(ex) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Replaces the value and wakes every reader. Ignored once closed.
    void send(T value) {
        if (closed_) return;
        value_ = std::move(value);
        ++version_;
        changed_.notify();
    }
    // Changes the value in place, then wakes the readers as send does.
    template <typename F>
    void modify(F&& f) {
        if (closed_) return;
        f(value_);
        ++version_;
        changed_.notify();
    }
    // No more values: readers waiting now and later return at once.
    void close() {
        closed_ = true;
        changed_.notify();
    }

    bool closed() const noexcept { return closed_; }
    const T& get() const noexcept { return value_; }
    // Starts at 0 and counts every send and modify.
    std::uint64_t version() const noexcept { return version_; }

    // Waits until the version has moved past `seen`; the new version, or none once closed
    // with nothing newer. Throws NetError(Cancelled) when the awaiting coroutine is cancelled.
    asio::awaitable<std::optional<std::uint64_t>> changed(std::uint64_t seen) {
        while (version_ <= seen && !closed_) co_await changed_.wait();
        if (version_ > seen) co_return version_;
        co_return std::nullopt;
    }

    // Waits until `pred(value)` holds; false when the watch closed first.
    template <typename Pred>
    asio::awaitable<bool> wait_for(Pred pred) {
        while (!pred(value_)) {
            if (closed_) co_return false;
            co_await changed_.wait();
        }
        co_return true;
    }

private:
    T value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    detail::Signal changed_;
};

}  // namespace norvex::net
