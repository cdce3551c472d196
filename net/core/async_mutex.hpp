#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace norvex::net {

namespace detail {
struct AsyncMutexState;
}

// A mutex for coroutines on one executor. Waiters get the lock in the order they asked for it,
// and a release hands it straight to the first of them, so nobody can overtake a waiter. A
// waiter that is cancelled leaves the queue; if the lock reached it in the same moment, it is
// passed on to the next one.
//
// The guard is a value: it can be moved into another coroutine, a pool job's completion or a
// container, and the lock is held until that last owner lets it go. That is how a write handed
// to a worker keeps the next writer waiting even when the coroutine that started it has been
// abandoned by its caller.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Lets the lock go now (to the next waiter, if there is one).
        void unlock() noexcept;

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::AsyncMutexState> state_;
    };

    explicit AsyncMutex(const asio::any_io_executor& ex);
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the lock. Throws NetError(Cancelled) when the awaiting coroutine is cancelled
    // first; it then holds nothing.
    asio::awaitable<Guard> lock();
    // The lock if it is free and nobody waits for it.
    Guard try_lock();

    bool locked() const noexcept;
    std::size_t waiters() const noexcept;

private:
    std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace norvex::net
