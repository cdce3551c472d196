#include "server/share/share_runtime.hpp"

#include "base/log.hpp"
#include "p2p/engine/start.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_routes.hpp"
#include "share/model/doc_files.hpp"

namespace norvex::server {

ShareRuntime::ShareRuntime(ShareRuntimeOptions options)
    : options_(std::move(options)),
      work_(io_.get_executor()),
      node_thread_([this] { io_.run(); }),
      state_(std::make_shared<ShareState>(options_.data_dir / share::model::kShareDirName, &io_)),
      pool_(std::max<std::size_t>(1, options_.route_threads)) {
    state_->p2p_dir = options_.data_dir / "p2p";
    state_->relay_extra_trust_pem = options_.relay_extra_trust_pem;
    state_->transport_options = options_.transport;
    std::optional<core::P2pStoreKey> key = options_.store_key;
    if (!key && options_.load_store_key) key = core::load_p2p_store_key(state_->p2p_dir / p2p::kMembershipDirName);
    bound_ = bind_share_node(*state_, key);
    if (bound_) {
        state_->sync_started = true;
        start_sync();
    }
}

ShareRuntime::~ShareRuntime() { shutdown(); }

void ShareRuntime::start_sync() {
    std::lock_guard lock(loop_mutex_);
    if (loop_ || stopped_ || !options_.run_loop) return;
    static base::rt::Notifier fallback;
    loop_ = std::make_unique<ShareSyncLoop>(options_.app, state_, options_.wake ? *options_.wake : fallback);
    loop_->start();
}

RouteResult ShareRuntime::handle(const ApiRequest& req) {
    return handle_share_route(req, options_.app, *state_, [this] { start_sync(); });
}

void ShareRuntime::shutdown() {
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
    } catch (const std::exception& e) {
        base::logf("warning: share transport shutdown: {}", e.what());
    }
    if (loop_) loop_->stop();
    work_.reset();
    io_.stop();
    if (node_thread_.joinable()) node_thread_.join();
}

}  // namespace norvex::server
