#pragma once

// Blocking file, database and heavy computing work never runs on the endpoint's executor,
// where it would stall every connection: it runs as a job on a worker pool and is awaited from
// the executor. The two can overlap, so a transfer reads its next bytes from the network while
// the previous ones are being written.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>

#include "base/rt.hpp"
#include "net/core/signal.hpp"

namespace norvex::net {

template <typename T>
class PoolJob {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        explicit State(const asio::any_io_executor& ex) : signal(ex) {}
        // Written on the pool, read on the executor only after the completion was posted there.
        std::exception_ptr error;
        std::optional<Value> value;
        bool done = false;
        detail::Signal signal;
        // Kept until the job has ended and let go of on the executor (a lock guard, say, so the
        // next holder waits for this job even when nobody waits for the job itself).
        std::shared_ptr<void> held;
    };

public:
    PoolJob() = default;

    // Runs `fn` on the pool; its result (or exception) is handed to the executor `ex`, whose
    // io_context counts the job as outstanding work until then. `held` lives until the job has
    // finished, and is released on the executor.
    template <typename F>
    static PoolJob start(base::rt::WorkerPool& pool, const asio::any_io_executor& ex, F fn,
                         std::shared_ptr<void> held = {}) {
        PoolJob job;
        job.state_ = std::make_shared<State>(ex);
        job.state_->held = std::move(held);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto task = std::make_shared<F>(std::move(fn));
        pool.post([state = job.state_, work = std::move(work), task]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    (*task)();
                    state->value.emplace(true);
                } else {
                    state->value.emplace((*task)());
                }
            } catch (...) {
                state->error = std::current_exception();
            }
            // The function and what it captured go away here, on the pool, as it ran there.
            task.reset();
            // The posted handler takes the last reference, so the state (its timer and what it
            // holds) goes away on the executor, never on a pool thread.
            asio::post(work, [state = std::move(state)] {
                state->done = true;
                state->held.reset();
                state->signal.notify();
            });
        });
        return job;
    }

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->done; }

    // The job's result. Cancelling the wait leaves the job running; it cannot be stopped
    // part-way, which is why jobs are short.
    asio::awaitable<T> wait() {
        auto state = std::exchange(state_, nullptr);
        while (!state->done) co_await state->signal.wait();
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
    }

private:
    std::shared_ptr<State> state_;
};

// Runs `fn` on the pool and awaits its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_pool(base::rt::WorkerPool& pool, F fn, std::shared_ptr<void> held = {}) {
    auto ex = co_await asio::this_coro::executor;
    // A named job: g++ 12 destroys temporaries inside a co_await expression twice.
    auto job = PoolJob<std::invoke_result_t<F>>::start(pool, ex, std::move(fn), std::move(held));
    co_return co_await job.wait();
}

}  // namespace norvex::net
