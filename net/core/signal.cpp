#include "net/core/signal.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/core/error.hpp"

namespace norvex::net::detail {

Signal::Signal(const asio::any_io_executor& ex)
    : timer_(ex, asio::steady_timer::time_point::max()) {}

void Signal::notify() noexcept {
    // Cancelling a timer that never expires is how every pending wait gets woken at once.
    try {
        timer_.cancel();
    } catch (...) {
        // notify is called from C callbacks, destructors and releases, none of which can take
        // an exception. A cancel that failed leaves the waiters asleep: logged, so a hang that
        // follows has its cause in the log.
        log_unpropagated("waking the waiters of a signal");
    }
}

asio::awaitable<void> Signal::wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw NetError::cancelled();
}

}  // namespace norvex::net::detail
