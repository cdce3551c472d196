#include "server/share/share_runtime.hpp"

#include "base/log.hpp"
#include "p2p/engine/start.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_routes.hpp"
#include "share/model/doc_files.hpp"

namespace norvex::server {

namespace {

// What the loop waits on when the caller gives no signal of its own.
base::rt::Notifier& fallback_wake() {
    static base::rt::Notifier fallback;
    return fallback;
}

}  // namespace

ShareRuntime::ShareRuntime(ShareRuntimeOptions options)
    : options_(std::move(options)),
      work_(io_.get_executor()),
      node_thread_([this] { io_.run(); }),
      state_(std::make_shared<ShareState>(options_.data_dir / share::model::kShareDirName, &io_)),
      pool_(std::max<std::size_t>(1, options_.route_threads)) {
    state_->p2p_dir = options_.data_dir / "p2p";
    state_->relay_extra_trust_pem = options_.relay_extra_trust_pem;
    state_->transport_options = options_.transport;
    // A member's edits stored into a share hosted here go into the library at the pass they
    // wake, as a local edit's do, rather than at the next timer.
    base::rt::Notifier* wake = options_.wake ? options_.wake : &fallback_wake();
    state_->transport_options.node.on_peer_changes = [wake](const std::string&) { wake->notify(); };
    if (options_.store_key || !options_.load_store_key) {
        // A key handed in (or none at all) stands for every bind; where it came from is not
        // this process's to note.
        state_->obtain_store_key = [key = options_.store_key](bool) {
            core::P2pKeyOutcome o;
            o.key = key;
            if (!key) o.problem = "this process reads no key store";
            return o;
        };
    }
    if (options_.bind_in_background) {
        bind_thread_ = std::thread([this] { bind(); });
    } else {
        bind();
    }
}

void ShareRuntime::bind() {
    try {
        // At start-up nobody asked for a keyring prompt: a locked keyring is reported, and the
        // user unlocks it when the page says so (a reconnect may prompt).
        bound_ = bind_share_node(*state_, [this] {
            if (state_->obtain_store_key) return state_->obtain_store_key(false);
            return core::obtain_p2p_store_key(state_->p2p_dir / p2p::kMembershipDirName, false);
        });
        if (bound_) {
            state_->sync_started = true;
            start_sync();
        }
    } catch (const std::exception& e) {
        if (!options_.bind_in_background) throw;
        base::logf("warning: share node start failed, sharing disabled: {}", e.what());
    }
    {
        std::lock_guard lock(bind_mutex_);
        bind_done_ = true;
    }
    bind_cv_.notify_all();
}

void ShareRuntime::wait_bind() const {
    std::unique_lock lock(bind_mutex_);
    bind_cv_.wait(lock, [this] { return bind_done_; });
}

std::shared_ptr<net::Endpoint> ShareRuntime::endpoint_when_bound() {
    wait_bind();
    auto transport = current_share_transport(*state_);
    return transport ? transport->node.node.endpoint() : nullptr;
}

ShareRuntime::~ShareRuntime() { shutdown(); }

void ShareRuntime::start_sync() {
    std::lock_guard lock(loop_mutex_);
    if (loop_ || stopped_ || !options_.run_loop) return;
    loop_ = std::make_unique<ShareSyncLoop>(options_.app, state_, options_.wake ? *options_.wake : fallback_wake());
    loop_->start();
}

RouteResult ShareRuntime::handle(const ApiRequest& req) {
    // A route before the first bind ended would race it for the transport slot (a reconnect)
    // or answer that there is no node while one is coming up.
    wait_bind();
    return handle_share_route(req, options_.app, *state_, [this] { start_sync(); });
}

void ShareRuntime::shutdown() {
    // The transport a bind still under way would put in the slot must be there to be taken.
    if (bind_thread_.joinable()) bind_thread_.join();
    {
        std::lock_guard lock(loop_mutex_);
        if (stopped_) return;
        stopped_ = true;
        if (loop_) loop_->request_stop();
    }
    // The transport goes first: a pass waiting on the network then fails at once instead of
    // holding up the exit.
    try {
        take_share_transport(*state_);
    } catch (const RouteError& e) {
        if (e.status == 504 && e.detail == kShutdownTimedOut) {
            base::log_line("share node shutdown timed out; abandoning");
        } else {
            base::logf("share node shutdown error: {}", e.detail);
        }
    } catch (const std::exception& e) {
        base::logf("share node shutdown error: {}", e.what());
    }
    if (loop_) loop_->stop();
    work_.reset();
    io_.stop();
    if (node_thread_.joinable()) node_thread_.join();
}

}  // namespace norvex::server
