/*
 * Brings up a share node in two tiers. It first loads the member key, membership and engine state,
 * binds an endpoint and starts a node with the engine's protocols registered. If a standard
 * exception interrupts that, it is logged and a node without the engine is started instead, on the
 * same worker pool and, where one was already bound, the same endpoint. Errors from the fallback
 * itself reach the caller.
 */
#include "p2p/engine/start.hpp"

#include "base/log.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/engine/session.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;

asio::awaitable<ShareNode> start_sorvane_node(asio::io_context& io, fs::path p2p_dir, net::SecretKey device_key,
                                              std::optional<StoreKey> store_key, net::RelayConfig relay,
                                              NodeStartOptions options) {
    if (options.bind.port_file.empty()) options.bind.port_file = p2p_dir / kBoundPortsFileName;
    EndpointMaker make_endpoint = options.make_endpoint;
    if (!make_endpoint) {
        // Copies the bind options, so the port file default must be filled in before this. The
        // closure stays in this coroutine's frame, which keeps its captures alive while the inner
        // coroutine is suspended.
        make_endpoint = [&io, relay, bind = options.bind](net::SecretKey key)
            -> asio::awaitable<std::shared_ptr<net::Endpoint>> {
            co_return co_await bind_node_endpoint(io, relay, std::move(key), bind);
        };
    }
    auto pool = std::make_shared<base::rt::WorkerPool>(options.bind.pool_threads);
    auto ex = io.get_executor();

    // Declared outside the try so that a failure after binding, say in loading the engine state,
    // leaves the endpoint for the fallback to reuse.
    std::shared_ptr<net::Endpoint> endpoint;
    std::exception_ptr failure;
    try {
        auto load_key = [path = p2p_dir / kMemberKeyFileName, store_key] {
            auto seed = load_or_create_key_file(path, store_key, [] { return Key32(generate_signing_key().seed().span()); });
            return base::crypto::Ed25519SigningKey::from_seed(seed.span());
        };
        auto member_key = co_await run_blocking(*pool, std::move(load_key));
        auto membership = co_await load_membership_state(ex, pool, p2p_dir / kMembershipDirName, store_key, member_key,
                                                         options.membership);
        // Passes a clone because the key is still needed to sign the binding and start the node.
        endpoint = co_await make_endpoint(device_key.clone());
        auto binding = sign_device_binding(device_key, member_key);
        auto engine = co_await load_sorvane_state(ex, pool, p2p_dir / kEngineDirName, membership, endpoint->node_id(),
                                                  std::move(binding), std::move(options.engine_state));
        if (options.on_peer_changes) engine->set_changes_listener(options.on_peer_changes);
        auto protocols = [engine](net::RouterBuilder b) { return register_engine_protocols(std::move(b), engine); };
        ShareNode out{start_sync_node(endpoint, device_key, options.bind.sync, pool, protocols), engine};
        co_await startup_refresh_projects(*engine);
        co_return out;
    } catch (...) {
        // A handler cannot contain co_await, so the exception is kept and the fallback runs after
        // the block.
        failure = std::current_exception();
    }

    // No secret reaches this line: the errors of the key files and the state name files and
    // kinds, never their contents.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        base::logf("sorvane: the engine node did not start, serving plain shares only: {}", e.what());
    }
    if (!endpoint) endpoint = co_await make_endpoint(device_key.clone());
    // The null engine tells the caller that only plain shares are served.
    co_return ShareNode{start_sync_node(endpoint, device_key, options.bind.sync, pool), nullptr};
}

}  // namespace norvex::p2p
