#pragma once

// What every share route receives: the share folder, the slot of the bound share node, the
// per-share operation locks and the bridge that runs a network step on the node's loop.
//
// Routes are plain synchronous functions on their own pool. A step that needs the node is an
// awaitable handed to `run_on_node`, which spawns it on the node's executor and waits for it on
// the state's clock: a deadline that passes abandons the step (its cancellation is requested on
// the loop) and answers 504, so a ManualClock drives every timeout in tests.

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/rt.hpp"
#include "core/config/p2p_store_key.hpp"
#include "core/error/route_error.hpp"
#include "p2p/transport/transport.hpp"
#include "share/model/share_error.hpp"

namespace norvex::server {

class ShareSyncMemo;
using core::RouteError;
using TransportHandle = std::shared_ptr<p2p::transport::ShareTransport>;

inline constexpr std::chrono::seconds kShareOpTimeout{60};
inline constexpr std::chrono::seconds kShareTicketTimeout{30};
inline constexpr std::chrono::seconds kShareJoinTimeout{30};
inline constexpr std::chrono::seconds kPdfFetchTimeout{60};

// One share's operation lock. Waiters wait on the clock, so a waiter whose deadline passes gives
// up without ever holding the lock.
class ShareLock {
public:
    explicit ShareLock(base::rt::Clock& clock) : notifier_(clock) {}
    bool try_lock_until(base::rt::SteadyTime deadline);
    void unlock();
    bool held() const;

private:
    mutable std::mutex mutex_;
    bool held_ = false;
    base::rt::Notifier notifier_;
};

// Releases its share's lock when dropped.
class ShareGuard {
public:
    ShareGuard() = default;
    explicit ShareGuard(std::shared_ptr<ShareLock> lock) : lock_(std::move(lock)) {}
    ShareGuard(ShareGuard&& o) noexcept = default;
    ShareGuard& operator=(ShareGuard&& o) noexcept {
        if (this != &o) {
            release();
            lock_ = std::move(o.lock_);
        }
        return *this;
    }
    ~ShareGuard() { release(); }
    void release() {
        if (lock_) lock_->unlock();
        lock_.reset();
    }

private:
    std::shared_ptr<ShareLock> lock_;
};

struct ShareState {
    ShareState(std::filesystem::path dir, asio::io_context* node_loop = nullptr,
               base::rt::Clock& route_clock = base::rt::system_clock())
        : share_dir(std::move(dir)), node_io(node_loop), clock(route_clock) {}
    ShareState(const ShareState&) = delete;
    ShareState& operator=(const ShareState&) = delete;

    std::filesystem::path share_dir;
    // Where the node's steps run; none when no node loop exists (then nothing can bind).
    asio::io_context* node_io;
    base::rt::Clock& clock;

    // The transport slot. Held only to clone or take the handle, and by a relay reconnect for
    // the whole re-bind.
    std::mutex transport_mutex;
    TransportHandle transport;

    std::mutex locks_mutex;
    std::unordered_map<std::string, std::shared_ptr<ShareLock>> share_locks;

    std::mutex hook_mutex;
    std::function<void(p2p::transport::ShareTransport&)> transport_hook;
    // Run by an encrypted sync pass once it holds the share's state, just before it writes the
    // library; tests edit the library there to meet a pass in flight. Set before syncs start.
    std::function<void(const std::string& share_id)> before_library_write;
    // Run by an encrypted hoster's full pass right after it handed the node the project; tests
    // send a member's change there to meet the pass between its republish and what it settles.
    std::function<void(const std::string& share_id)> after_republish;

    std::atomic<bool> sync_started{false};

    // The shares whose syncs fail now, by id: the last failure and when the run of failures
    // began. A sync that goes through clears its share's entry; the lists report the rest.
    struct SyncFailure {
        std::string error;
        std::string since;
        // The host refused this device's session: its access was revoked or it was removed.
        bool refused = false;
    };
    std::mutex sync_failures_mutex;
    std::unordered_map<std::string, SyncFailure> sync_failures;

    // What the sync passes left of each hosted share (server/share/sync_memo.hpp).
    std::once_flag sync_memo_once;
    std::shared_ptr<ShareSyncMemo> sync_memo;

    // The peer-to-peer folder and how a (re)bind opens a transport; the start-up helper sets it.
    std::filesystem::path p2p_dir;
    std::vector<std::string> relay_extra_trust_pem;
    p2p::transport::TransportOptions transport_options;
    // How a (re)bind gets the key-store key; `may_prompt` is true when the user asked for the
    // bind (a reconnect), so a locked keyring may ask to be unlocked. Unset: the desktop's
    // keyring or the pass phrase (core::obtain_p2p_store_key).
    std::function<core::P2pKeyOutcome(bool may_prompt)> obtain_store_key;

    // Why sharing is off, for the page: set by a bind or reconnect that leaves the slot empty,
    // cleared by one that fills it. Guarded by `off_mutex`.
    struct SharingOff {
        std::string code;     // "relay_only", "key_unavailable", "key_wrong", "node_failed"
        std::string message;  // what is wrong, in words for the user
        std::string action;   // what the user can do about it
    };
    std::mutex off_mutex;
    std::optional<SharingOff> sharing_off;
};

TransportHandle current_share_transport(ShareState& state);
// 503 "share transport not initialized" when the slot is empty.
TransportHandle share_transport_or_err(ShareState& state);

// The share's lock, waited for until `deadline` (default: the operation deadline from now);
// past it, 504 "<label> timed out".
ShareGuard lock_share(ShareState& state, const std::string& share_id, const std::string& label = "share lock",
                      std::optional<base::rt::SteadyTime> deadline = std::nullopt);

// Mapping A: NotFound 404, RoleConflict and LastReader 409, a document value of the wrong kind
// (Crdt naming its field) 422, every other kind 502.
RouteError share_error_status(const share::model::ShareError& e);

namespace detail {
// Spawns `op` on the node's loop and waits for it until `deadline` on the state's clock. Throws
// RouteError 504 `timeout_detail` past it, RouteError 503 when the state has no loop, and
// whatever the step threw otherwise.
void run_on_node_raw(ShareState& state, base::rt::SteadyTime deadline, const std::string& timeout_detail,
                     std::function<asio::awaitable<void>()> op);
}  // namespace detail

// The one bridge onto the node's loop; the step's own errors pass through unchanged.
template <typename T, typename Op>
T run_on_node_until(ShareState& state, base::rt::SteadyTime deadline, const std::string& timeout_detail, Op op) {
    if constexpr (std::is_void_v<T>) {
        detail::run_on_node_raw(state, deadline, timeout_detail,
                                [op = std::move(op)]() mutable -> asio::awaitable<void> { co_await op(); });
    } else {
        auto out = std::make_shared<std::optional<T>>();
        detail::run_on_node_raw(state, deadline, timeout_detail,
                                [op = std::move(op), out]() mutable -> asio::awaitable<void> {
                                    *out = co_await op();
                                });
        return std::move(**out);
    }
}

template <typename T, typename Op>
T run_on_node(ShareState& state, base::rt::Duration timeout, const std::string& timeout_detail, Op op) {
    return run_on_node_until<T>(state, state.clock.now() + timeout, timeout_detail, std::move(op));
}

// What one step of run_all_on_node_until gave: its value, or the text of what it threw.
template <typename T>
struct StepOutcome {
    std::optional<T> value;
    std::optional<std::string> error;
};

// Every step at once on the node's loop, all under one deadline, so the caller waits for the
// slowest rather than for their sum. A step still running at the deadline (or with no loop to
// run on) gives no outcome; what finished by then stands, in the steps' order.
template <typename T>
std::vector<std::optional<StepOutcome<T>>> run_all_on_node_until(ShareState& state, base::rt::SteadyTime deadline,
                                                                const std::string& timeout_detail,
                                                                std::vector<std::function<asio::awaitable<T>()>> steps) {
    struct Gathered {
        std::mutex mutex;
        std::vector<std::optional<StepOutcome<T>>> got;
    };
    auto gathered = std::make_shared<Gathered>();
    gathered->got.resize(steps.size());
    if (steps.empty()) return {};
    auto jobs = std::make_shared<std::vector<std::function<asio::awaitable<T>()>>>(std::move(steps));
    try {
        run_on_node_until<void>(state, deadline, timeout_detail, [jobs, gathered]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto left = std::make_shared<std::atomic<size_t>>(jobs->size());
            auto all_in = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            for (size_t i = 0; i < jobs->size(); ++i) {
                asio::co_spawn(
                    ex, [jobs, i]() { return (*jobs)[i](); },
                    [gathered, i, left, all_in](std::exception_ptr e, T value) {
                        StepOutcome<T> out;
                        if (e) {
                            try {
                                std::rethrow_exception(e);
                            } catch (const std::exception& failure) {
                                out.error = failure.what();
                            } catch (...) {
                                out.error = "unknown failure";
                            }
                        } else {
                            out.value = std::move(value);
                        }
                        {
                            std::lock_guard lock(gathered->mutex);
                            gathered->got[i] = std::move(out);
                        }
                        if (left->fetch_sub(1) == 1) all_in->cancel();
                    });
            }
            try {
                co_await all_in->async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
                // Cancelled: every step is done, or the deadline passed.
            }
        });
    } catch (const RouteError&) {
        // The deadline passed (or no loop runs): what finished by then stands.
    }
    std::lock_guard lock(gathered->mutex);
    return gathered->got;
}

// The 60-second deadline of a share operation that starts now. A route whose checks ask the
// node several times takes one of these and runs every check under it, so its answer never
// waits more than one deadline for them.
inline base::rt::SteadyTime share_op_deadline(const ShareState& state) { return state.clock.now() + kShareOpTimeout; }

// A share operation until `deadline`: 504 "<label> timed out" past it, its ShareError by
// mapping A.
template <typename T, typename Op>
T with_share_deadline(ShareState& state, base::rt::SteadyTime deadline, const std::string& label, Op op) {
    try {
        return run_on_node_until<T>(state, deadline, label + " timed out", std::move(op));
    } catch (const share::model::ShareError& e) {
        throw share_error_status(e);
    }
}

// A share operation under its own 60-second deadline.
template <typename T, typename Op>
T with_share_timeout(ShareState& state, const std::string& label, Op op) {
    return with_share_deadline<T>(state, share_op_deadline(state), label, std::move(op));
}

// Takes the transport out of the slot and shuts it down within the transport's deadline, the
// slot staying locked meanwhile; an empty slot is success. Throws the shutdown's ShareError, or a
// 504 RouteError carrying kShutdownTimedOut when the deadline passed first (the shutdown is then
// abandoned).
inline constexpr const char* kShutdownTimedOut = "share transport shutdown timed out";
void take_share_transport(ShareState& state);

}  // namespace norvex::server
