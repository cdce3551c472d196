#include "server/share/share_state.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace norvex::server {

bool ShareLock::try_lock_until(base::rt::SteadyTime deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!held_) {
                held_ = true;
                return true;
            }
        }
        if (notifier_.wait_until({}, deadline) == base::rt::WakeReason::Deadline) {
            std::lock_guard lock(mutex_);
            if (!held_) {
                held_ = true;
                return true;
            }
            // A release this waiter may have swallowed is handed on to the next one.
            notifier_.notify();
            return false;
        }
    }
}

void ShareLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    notifier_.notify();
}

bool ShareLock::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

TransportHandle current_share_transport(ShareState& state) {
    std::lock_guard lock(state.transport_mutex);
    return state.transport;
}

TransportHandle share_transport_or_err(ShareState& state) {
    auto t = current_share_transport(state);
    if (!t) throw RouteError(503, "share transport not initialized");
    return t;
}

ShareGuard lock_share(ShareState& state, const std::string& share_id, const std::string& label,
                      std::optional<base::rt::SteadyTime> deadline) {
    std::shared_ptr<ShareLock> lock;
    {
        std::lock_guard g(state.locks_mutex);
        auto& slot = state.share_locks[share_id];
        if (!slot) slot = std::make_shared<ShareLock>(state.clock);
        lock = slot;
    }
    const auto until = deadline.value_or(share_op_deadline(state));
    if (!lock->try_lock_until(until)) throw RouteError(504, label + " timed out");
    return ShareGuard(std::move(lock));
}

RouteError share_error_status(const share::model::ShareError& e) {
    using K = share::model::ShareError::Kind;
    uint16_t status = 502;
    switch (e.kind()) {
        case K::NotFound:
            status = 404;
            break;
        case K::RoleConflict:
        case K::LastReader:
            status = 409;
            break;
        case K::Crdt:
            // The peer's document has a value of the wrong kind: its input is at fault.
            if (e.field()) status = 422;
            break;
        default:
            break;
    }
    return RouteError(status, e.what());
}

namespace detail {

namespace {
struct Pending {
    explicit Pending(base::rt::Clock& clock) : done_signal(clock) {}
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    base::rt::Notifier done_signal;
    asio::cancellation_signal cancel;  // touched on the loop only
};
// The step lives in this frame, so a lambda coroutine's captures outlive every suspension.
asio::awaitable<void> run_step(std::function<asio::awaitable<void>()> op) { co_await op(); }

}  // namespace

void run_on_node_raw(ShareState& state, base::rt::SteadyTime deadline, const std::string& timeout_detail,
                     std::function<asio::awaitable<void>()> op) {
    if (state.node_io == nullptr) throw RouteError(503, "share transport not initialized");
    // A route whose deadline is already spent does not start what it would abandon at once.
    if (state.clock.now() >= deadline) throw RouteError(504, timeout_detail);
    asio::io_context& io = *state.node_io;
    auto pending = std::make_shared<Pending>(state.clock);
    asio::post(io, [&io, pending, op = std::move(op)]() mutable {
        asio::co_spawn(io, run_step(std::move(op)), asio::bind_cancellation_slot(pending->cancel.slot(), [pending](std::exception_ptr e) {
                           {
                               std::lock_guard lock(pending->mutex);
                               pending->done = true;
                               pending->error = e;
                           }
                           pending->done_signal.notify();
                       }));
    });
    for (;;) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->done) break;
        }
        if (pending->done_signal.wait_until({}, deadline) == base::rt::WakeReason::Deadline) {
            std::lock_guard lock(pending->mutex);
            if (pending->done) break;
            // The step is abandoned; whatever it already wrote stays, and it may finish on its own.
            asio::post(io, [pending] { pending->cancel.emit(asio::cancellation_type::terminal); });
            throw RouteError(504, timeout_detail);
        }
    }
    if (pending->error) std::rethrow_exception(pending->error);
}

}  // namespace detail

void take_share_transport(ShareState& state) {
    std::lock_guard lock(state.transport_mutex);
    TransportHandle t = std::move(state.transport);
    state.transport.reset();
    if (!t) return;
    // The transport's own shutdown gives up on the kv writer at its deadline; the margin only
    // covers the hop onto the loop.
    run_on_node<void>(state, p2p::transport::kShutdownDeadline + std::chrono::seconds(1), kShutdownTimedOut,
                      [t]() -> asio::awaitable<void> { co_await p2p::transport::shutdown_share_transport(*t); });
}

}  // namespace norvex::server
