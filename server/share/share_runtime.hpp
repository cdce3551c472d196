#pragma once

// The share side of a running process, set up the same way by the application and by
// `norvex-dev serve`: the node's loop on a thread of its own, the share routes' pool, the
// key-store key, the node bound with the user's relay settings, the routes' state, and the
// background sync loop, started only once the node is bound (here or by a later reconnect).

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/rt.hpp"
#include "core/config/p2p_store_key.hpp"
#include "core/service/app_state.hpp"
#include "server/router/request.hpp"
#include "server/share/share_state.hpp"
#include "server/share/share_sync.hpp"

namespace norvex::server {

struct ShareRuntimeOptions {
    std::filesystem::path data_dir;
    core::AppState app;
    // What wakes the sync loop early (the process's "library changed" signal).
    base::rt::Notifier* wake = nullptr;
    // The key-store key is read from the Secret Service (or the pass phrase) unless given.
    bool load_store_key = true;
    std::optional<core::P2pStoreKey> store_key;
    // CA certificates (PEM) trusted for the relay beside the system's: a self-hosted or test relay.
    std::vector<std::string> relay_extra_trust_pem;
    p2p::transport::TransportOptions transport;
    std::size_t route_threads = 4;
    // A one-shot caller (`norvex-dev api`) runs no background loop.
    bool run_loop = true;
    // The application binds on a thread of its own: reading the key store and binding (the
    // engine's start-up refresh included) must not hold up the window's first frame. Routes
    // and `endpoint_when_bound` wait for that bind to end.
    bool bind_in_background = false;
};

class ShareRuntime {
public:
    explicit ShareRuntime(ShareRuntimeOptions options);
    ~ShareRuntime();
    ShareRuntime(const ShareRuntime&) = delete;
    ShareRuntime& operator=(const ShareRuntime&) = delete;

    bool bound() const { return bound_; }
    // Waits for a background bind to end, then gives the node's endpoint (null when unbound).
    std::shared_ptr<net::Endpoint> endpoint_when_bound();
    ShareState& state() { return *state_; }
    // The pool `share_api` runs on, apart from the shell's command workers.
    base::rt::WorkerPool& pool() { return pool_; }
    // One share route, as `share_api` runs it.
    RouteResult handle(const ApiRequest& req);
    // Takes the transport (within the transport's 5-second deadline), stops the loop and the
    // node's thread. Idempotent.
    void shutdown();
    const ShareSyncLoop* sync_loop() const { return loop_.get(); }

private:
    void bind();
    void wait_bind() const;
    void start_sync();
    ShareRuntimeOptions options_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread node_thread_;
    std::shared_ptr<ShareState> state_;
    base::rt::WorkerPool pool_;
    std::mutex loop_mutex_;
    std::unique_ptr<ShareSyncLoop> loop_;
    std::atomic<bool> bound_{false};
    bool stopped_ = false;
    std::thread bind_thread_;
    mutable std::mutex bind_mutex_;
    mutable std::condition_variable bind_cv_;
    bool bind_done_ = false;
};

}  // namespace norvex::server
