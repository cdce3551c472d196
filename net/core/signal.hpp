#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace norvex::net::detail {

// A condition variable for coroutines on one executor: waiters re-check their predicate after
// every wake-up. Waiting honours the awaiting coroutine's cancellation (terminal, partial or
// total), which is how deadlines and `||` races end our operations.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex);
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes every coroutine waiting now.
    void notify() noexcept;

    // Suspends until the next notify(). Throws NetError(Cancelled) when the awaiting coroutine is
    // cancelled instead. The Signal must outlive the wait.
    asio::awaitable<void> wait();

private:
    asio::steady_timer timer_;
};

}  // namespace norvex::net::detail
