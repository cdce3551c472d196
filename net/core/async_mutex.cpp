/*
 * Grants a lock to coroutines in turn, suspending them instead of blocking a thread. The mutex and
 * its guards share one state object, so a guard still works after the mutex is gone. lock() takes
 * a free lock at once or queues a waiter and sleeps; dropping a guard runs release(), which wakes
 * the front waiter, whose lock() then returns a new guard. Nothing here is atomic, so calls must
 * not run in parallel.
 */
#include "net/core/async_mutex.hpp"

#include <algorithm>
#include <exception>

#include "net/core/signal.hpp"

namespace norvex::net {

namespace detail {

struct AsyncWaiter {
    explicit AsyncWaiter(const asio::any_io_executor& ex) : woken(ex) {}
    Signal woken;
    bool granted = false;
};

struct AsyncMutexState {
    explicit AsyncMutexState(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    bool locked = false;
    std::deque<std::shared_ptr<AsyncWaiter>> queue;

    // Hands the lock to the first waiter, or frees it when nobody waits.
    void release() noexcept {
        if (queue.empty()) {
            locked = false;
            return;
        }
        auto next = std::move(queue.front());
        queue.pop_front();
        // `locked` stays true through the handover, so a lock() or try_lock() that runs before the
        // woken coroutine still finds it taken.
        next->granted = true;
        next->woken.notify();
    }
};

}  // namespace detail

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
    // Emptying state_ first makes a second unlock(), or the destructor after it, do nothing.
    if (auto st = std::exchange(state_, nullptr)) st->release();
}

AsyncMutex::AsyncMutex(const asio::any_io_executor& ex)
    : state_(std::make_shared<detail::AsyncMutexState>(ex)) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto st = state_;
    if (!st->locked) {
        st->locked = true;
        co_return Guard(st);
    }
    auto me = std::make_shared<detail::AsyncWaiter>(st->ex);
    st->queue.push_back(me);
    bool failed = false;
    std::exception_ptr error;
    try {
        while (!me->granted) co_await me->woken.wait();
    } catch (...) {
        failed = true;
        error = std::current_exception();
    }
    if (failed) {
        if (me->granted) {
            // The lock arrived just as we were cancelled: it is ours, so pass it on.
            st->release();
        } else {
            // Left in the queue, this entry would later be granted a lock that no coroutine
            // releases.
            auto it = std::find(st->queue.begin(), st->queue.end(), me);
            if (it != st->queue.end()) st->queue.erase(it);
        }
        std::rethrow_exception(error);
    }
    co_return Guard(st);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::locked() const noexcept { return state_->locked; }

std::size_t AsyncMutex::waiters() const noexcept { return state_->queue.size(); }

}  // namespace norvex::net
