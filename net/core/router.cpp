/*
 * Accepts connections from an endpoint, runs each in its own coroutine under the handler of its
 * ALPN, and takes all of it down in order. RouterBuilder::spawn starts accept_loop, which records
 * a task per attempt and spawns run_connection for it. These coroutines share one RouterState
 * through shared_ptr and change it without a lock, so they rely on the endpoint's executor running
 * them one at a time. Whoever changes something that shutdown waits for must call changed.notify()
 * afterwards, since the waiters re-check their condition only then.
 */
#include "net/core/router.hpp"

#include <exception>
#include <set>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "net/core/signal.hpp"

namespace norvex::net {

asio::awaitable<std::shared_ptr<Connection>> ProtocolHandler::on_accepting(Incoming& incoming) {
    co_return co_await incoming.complete();
}

asio::awaitable<void> ProtocolHandler::shutdown() { co_return; }

namespace detail {

// One accepted attempt, from accept_loop until run_connection ends. `conn` stays null until the
// handler has completed the attempt, and `cancel` reaches the coroutine even before that.
struct RouterTask {
    std::shared_ptr<Connection> conn;
    asio::cancellation_signal cancel;
    // Set while the connection waits to be admitted by a handler that gates admission.
    std::shared_ptr<asio::steady_timer> admission_timer;
};

struct RouterState {
    enum class Phase { Running, ShuttingDown, Done };

    // `changed` reads the member `endpoint`, as `ep` has been moved from by then. This works
    // because `endpoint` is declared first and so is initialised first.
    RouterState(std::shared_ptr<Endpoint> ep,
                std::map<std::string, std::shared_ptr<ProtocolHandler>> hs, AdmissionLimits limits)
        : endpoint(std::move(ep)), handlers(std::move(hs)), admission(limits), changed(endpoint->get_executor()) {}

    std::shared_ptr<Endpoint> endpoint;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
    AdmissionLimits admission;
    Signal changed;
    Phase phase = Phase::Running;
    // True from spawn until accept_loop has left its loop; shutdown waits for it to turn false.
    bool accepting = false;
    asio::cancellation_signal accept_cancel;
    // Each entry is erased by its own run_connection, so an empty map means that no connection
    // coroutine is still working.
    std::map<std::uint64_t, std::shared_ptr<RouterTask>> tasks;
    std::uint64_t next_task = 0;
    std::size_t pending_shutdowns = 0;
    // The first failure wins; later ones are dropped.
    std::exception_ptr shutdown_error;
};

namespace {

// Connections of `peer` other than task `self` that still wait to be admitted.
std::size_t unadmitted_of(const RouterState& st, const NodeId& peer, std::uint64_t self) {
    std::size_t n = 0;
    for (const auto& [id, t] : st.tasks) {
        // Attempts still being completed have no connection or timer yet and do not count, nor do
        // connections that were admitted or closed.
        if (id != self && t->admission_timer && t->conn && !t->conn->admitted() && !t->conn->close_reason() &&
            t->conn->remote_node_id() == peer) {
            ++n;
        }
    }
    return n;
}

// Closes the task's connection when its handler has not admitted it by the deadline.
asio::awaitable<void> admission_deadline(std::weak_ptr<RouterTask> weak, std::shared_ptr<asio::steady_timer> timer) {
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // An error means run_connection cancelled the timer because the connection's task is over.
    // Admission itself does not cancel it, so for an admitted connection the timer may still fire
    // and the check below ends the matter.
    if (ec) co_return;
    auto task = weak.lock();
    if (!task || !task->conn || task->conn->admitted()) co_return;
    task->conn->close(0, "");
    // Closing alone might not wake a handler that is waiting for something other than the
    // connection.
    task->cancel.emit(asio::cancellation_type::terminal);
}

// Whether the connection may wait for its handler's admission: a peer with too many waiting
// already is turned away at once.
bool hold_for_admission(RouterState& st, std::uint64_t id, RouterTask& task, const std::weak_ptr<RouterTask>& weak) {
    // With per_peer at 8, seven others waiting let this one in as the eighth; with eight waiting,
    // it is turned away.
    if (unadmitted_of(st, task.conn->remote_node_id(), id) >= st.admission.per_peer) return false;
    auto ex = st.endpoint->get_executor();
    task.admission_timer = std::make_shared<asio::steady_timer>(ex, st.admission.timeout);
    asio::co_spawn(ex, admission_deadline(weak, task.admission_timer), asio::detached);
    return true;
}

asio::awaitable<void> run_connection(std::shared_ptr<RouterState> st, std::uint64_t id,
                                     std::shared_ptr<RouterTask> task,
                                     std::shared_ptr<Incoming> incoming) {
    // An ALPN without a handler skips straight to the cleanup at the end, so its task entry still
    // goes away.
    auto it = st->handlers.find(incoming->alpn());
    if (it != st->handlers.end()) {
        auto handler = it->second;
        std::shared_ptr<Connection> conn;
        try {
            conn = co_await handler->on_accepting(*incoming);
            // Otherwise this coroutine would hold the attempt for as long as the protocol runs.
            incoming.reset();
            // The phase may have changed during the await. Shutdown closes only connections it
            // finds in task->conn, so one that completes late is closed here.
            if (st->phase != RouterState::Phase::Running) {
                conn->close(0, "");
            } else {
                // Must be set before hold_for_admission, which reads the peer's id from it.
                task->conn = conn;
                if (!handler->gates_admission()) {
                    conn->mark_admitted();
                    co_await handler->accept(conn);
                } else if (hold_for_admission(*st, id, *task, task)) {
                    co_await handler->accept(conn);
                } else {
                    conn->close(0, "");
                }
            }
        } catch (const std::exception& e) {
            // Shutdown closes and cancels connections itself, so failures are expected then and
            // not logged.
            if (st->phase == RouterState::Phase::Running) {
                base::logf("[norvex] net: {} dropped a connection: {}", handler->debug_name(),
                           e.what());
            }
            // Never code 1: peers read an application close with code 1 as a refusal.
            if (conn) conn->close(0, "");
        }
    }
    // Wakes admission_deadline now, so it does not linger until its time-out.
    if (task->admission_timer) task->admission_timer->cancel();
    // Erase before notifying: the waiting shutdown looks for an empty map.
    st->tasks.erase(id);
    st->changed.notify();
}

asio::awaitable<void> accept_loop(std::shared_ptr<RouterState> st) {
    auto ex = st->endpoint->get_executor();
    for (;;) {
        std::shared_ptr<Incoming> incoming;
        try {
            incoming = co_await st->endpoint->accept();
        } catch (const NetError&) {
            break;
        } catch (const asio::system_error&) {
            break;
        }
        // An attempt that arrives as shutdown begins is dropped without a task.
        if (st->phase != RouterState::Phase::Running) break;
        auto task = std::make_shared<RouterTask>();
        std::uint64_t id = st->next_task++;
        // Recorded before the coroutine is spawned, because run_connection erases this entry when
        // it ends and shutdown finds the task through it.
        st->tasks.emplace(id, task);
        asio::co_spawn(ex, run_connection(st, id, task, std::move(incoming)),
                       asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));
    }
    st->accepting = false;
    st->changed.notify();
}

asio::awaitable<void> wait_until(RouterState& st, auto done) {
    while (!done()) co_await st.changed.wait();
}

// Handlers shut down first, while their connections are still open; then the connections are
// closed, and the endpoint goes last, once no task uses it.
asio::awaitable<void> run_shutdown(std::shared_ptr<RouterState> st) {
    auto ex = st->endpoint->get_executor();
    st->endpoint->stop_accepting();
    st->accept_cancel.emit(asio::cancellation_type::terminal);

    // A handler registered under several ALPNs is still shut down once.
    std::set<ProtocolHandler*> seen;
    std::vector<std::shared_ptr<ProtocolHandler>> unique;
    for (const auto& [alpn, h] : st->handlers) {
        if (seen.insert(h.get()).second) unique.push_back(h);
    }
    // Set in full before the first spawn, as each completion counts it down. Two handlers under
    // three ALPNs give 2.
    st->pending_shutdowns = unique.size();
    for (const auto& h : unique) {
        asio::co_spawn(ex, h->shutdown(), [st](std::exception_ptr e) {
            if (e && !st->shutdown_error) st->shutdown_error = e;
            --st->pending_shutdowns;
            st->changed.notify();
        });
    }
    co_await wait_until(*st, [&] { return st->pending_shutdowns == 0; });

    for (auto& [id, task] : st->tasks) {
        // A task without a connection is still completing its attempt, so only the cancellation
        // reaches it.
        if (task->conn) task->conn->close(0, "");
        task->cancel.emit(asio::cancellation_type::terminal);
    }
    co_await wait_until(*st, [&] { return st->tasks.empty() && !st->accepting; });

    try {
        co_await st->endpoint->close();
    } catch (const std::exception& e) {
        if (!st->shutdown_error) st->shutdown_error = std::current_exception();
    }
    // Reached even when closing the endpoint failed; otherwise every caller of Router::shutdown
    // would wait forever.
    st->phase = RouterState::Phase::Done;
    st->changed.notify();
}

}  // namespace
}  // namespace detail

Router::Router(std::shared_ptr<detail::RouterState> state) : state_(std::move(state)) {}

const std::shared_ptr<Endpoint>& Router::endpoint() const { return state_->endpoint; }

asio::awaitable<void> Router::shutdown() {
    // Keeps the state alive if the Router is destroyed during the wait.
    auto st = state_;
    // The phase changes before anything is awaited, so a second caller finds it changed and only
    // waits.
    if (st->phase == detail::RouterState::Phase::Running) {
        st->phase = detail::RouterState::Phase::ShuttingDown;
        // The shutdown runs on its own, so a caller whose deadline passes can walk away while
        // the remaining steps still release everything.
        asio::co_spawn(st->endpoint->get_executor(), detail::run_shutdown(st), asio::detached);
    }
    co_await detail::wait_until(*st,
                                [&] { return st->phase == detail::RouterState::Phase::Done; });
    // Every caller that waits to the end gets the same error.
    if (st->shutdown_error) std::rethrow_exception(st->shutdown_error);
}

RouterBuilder::RouterBuilder(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

RouterBuilder RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) && {
    handlers_[std::move(alpn)] = std::move(handler);
    return std::move(*this);
}

RouterBuilder RouterBuilder::admission(AdmissionLimits limits) && {
    admission_ = limits;
    return std::move(*this);
}

Router RouterBuilder::spawn() && {
    std::vector<std::string> alpns;
    // The names are collected before handlers_ is moved into the state.
    for (const auto& [alpn, h] : handlers_) alpns.push_back(alpn);
    auto st = std::make_shared<detail::RouterState>(std::move(endpoint_), std::move(handlers_), admission_);
    st->endpoint->set_alpns(std::move(alpns));
    // Set here and not in the loop, so a shutdown called right after spawn still waits for the
    // loop to end.
    st->accepting = true;
    asio::co_spawn(st->endpoint->get_executor(), detail::accept_loop(st),
                   asio::bind_cancellation_slot(st->accept_cancel.slot(), asio::detached));
    return Router(st);
}

}  // namespace norvex::net
