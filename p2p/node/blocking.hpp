#pragma once

// Blocking work of the node (files, document loads and saves, heavy crypto) runs on the node's
// own worker pool, never on the endpoint's thread and never on the callers' threads, which wait
// for the node. A job reports its own failures by throwing the layer's errors (P2pError,
// ShareError) or an input/output error (std::system_error); those come back unchanged. Anything
// else escaping a job is a fault in it, reported as a failed task (share/model's TaskFailure)
// with its message.
//
// Pass the job as a named variable (std::move(job)): g++ 12 destroys a lambda, or any aggregate,
// written out inside a co_await expression twice.

#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "net/core/pool_job.hpp"
#include "p2p/node/error.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

// "task N panicked with message M", the TaskFailure as P2pError.
P2pError task_failure_error(const share::model::TaskFailure& failure);

namespace detail {
// Inside a catch block: rethrows the layer's own errors, turns anything else into a TaskFailure.
[[noreturn]] void rethrow_job_failure(std::uint64_t task_id);
}  // namespace detail

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(base::rt::WorkerPool& pool, F fn,
                                                      std::shared_ptr<void> held = {}) {
    using R = std::invoke_result_t<F>;
    const auto task_id = next_task_id();
    auto ex = co_await asio::this_coro::executor;
    auto job = net::PoolJob<R>::start(pool, ex, std::move(fn), std::move(held));
    try {
        if constexpr (std::is_void_v<R>) {
            co_await job.wait();
        } else {
            co_return co_await job.wait();
        }
    } catch (...) {
        detail::rethrow_job_failure(task_id);
    }
}

}  // namespace norvex::p2p
