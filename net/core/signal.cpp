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
    }
}

asio::awaitable<void> Signal::wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw NetError::cancelled();
}

}  // namespace norvex::net::detail
