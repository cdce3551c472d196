/*
 * Binds the node's endpoint, starts its router and holds what the handlers consult: the access
 * check, the API slot and the port file. bind_sync_node runs bind_node_endpoint first and then
 * start_sync_node, which creates the shared objects, registers both protocols and spawns the
 * router. The returned SyncNode shares those objects with the handlers, so a check or handler
 * installed later takes effect on the running node. AccessCheck and ApiSlot guard their pointer
 * with a mutex for this reason.
 */
#include "p2p/node/sync_node.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/crypto/blake3.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "p2p/node/doc_sync.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

namespace crypto = base::crypto;

void AccessCheck::install(AccessCheckFn fn) {
    auto shared = std::make_shared<const AccessCheckFn>(std::move(fn));
    std::lock_guard lock(mutex_);
    fn_ = std::move(shared);
}

// True as soon as install has run, even with an empty function; allows tests for that case
// separately and answers false.
bool AccessCheck::installed() const {
    std::lock_guard lock(mutex_);
    return fn_ != nullptr;
}

// The lock is held while the check runs, so install waits for a running check and the replaced one
// is not called after install returns. The mutex is not recursive: a check that calls back into
// this object would deadlock.
bool AccessCheck::allows(const net::NodeId& peer, std::string_view share_id, std::span<const std::uint8_t> secret) const {
    std::lock_guard lock(mutex_);
    return fn_ && *fn_ && (*fn_)(peer, share_id, secret);
}

std::string AccessCheck::debug() const { return installed() ? "AccessCheck { set: true }" : "AccessCheck { set: false }"; }

ShareAccessKey derive_share_access_key(const net::SecretKey& device_key) {
    // A key of its own for the purpose, so no ticket secret says anything about the device key.
    auto k = crypto::blake3_derive_key("norvex plain share access secrets v1", device_key.seed());
    ShareAccessKey out(std::span<const std::uint8_t, 32>(k.data(), 32));
    // The result holds its own bytes, so the plain array is wiped rather than left on the stack.
    crypto::secure_wipe(k.data(), k.size());
    return out;
}

// The same key and id give the same secret, so the host stores none per share and recomputes it at
// each check.
AccessSecret share_access_secret(const ShareAccessKey& key, std::string_view share_id) {
    auto mac = crypto::blake3_keyed(
        key.span(), std::span(reinterpret_cast<const std::uint8_t*>(share_id.data()), share_id.size()));
    AccessSecret out(std::span<const std::uint8_t, 32>(mac.data(), 32));
    crypto::secure_wipe(mac.data(), mac.size());
    return out;
}

AccessCheckFn plain_share_access_check(std::filesystem::path dir, std::shared_ptr<const ShareAccessKey> key) {
    return [dir = std::move(dir), key = std::move(key)](const net::NodeId&, std::string_view share_id,
                                                         std::span<const std::uint8_t> secret) {
        // The id comes from the peer, so it must pass the check before a path is built from it.
        auto id = share::model::ShareId::checked(share_id);
        if (!id) return false;
        const auto expected = share_access_secret(*key, share_id);
        // Length first (it is public); the bytes in constant time.
        const bool secret_ok = secret.size() == expected.size() && crypto::constant_time_equal(secret, expected.span());
        if (!secret_ok) return false;
        // The file is looked at on every call, so removing a document ends access at the next
        // check. It comes last, so a wrong secret is refused without touching the disk.
        struct stat st {};
        const auto path = share::model::doc_file_path(dir, *id);
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
}

void ApiSlot::install(std::shared_ptr<net::ProtocolHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

asio::awaitable<void> ApiSlot::accept(std::shared_ptr<net::Connection> conn) {
    std::shared_ptr<net::ProtocolHandler> handler;
    {
        // The lock covers only the copy and is released before the co_await, since a connection
        // may last long and a mutex must not be held across a suspension. The copy keeps this
        // handler alive until its connection ends, even if another is installed meanwhile.
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) {
        conn->close(1, "");
        co_return;
    }
    co_await handler->accept(std::move(conn));
}

std::string ApiSlot::debug() const {
    std::lock_guard lock(mutex_);
    return handler_ ? "ApiSlot { handler: Some(" + handler_->debug_name() + ") }" : "ApiSlot { handler: None }";
}

net::RouterBuilder register_sync_protocol(net::RouterBuilder builder, std::shared_ptr<share::model::ServedDocs> projects,
                                          std::shared_ptr<AccessCheck> check, std::shared_ptr<base::rt::WorkerPool> pool,
                                          SyncOptions options) {
    return std::move(builder).accept(std::string(kSyncAlpn),
                                     std::make_shared<SyncProtocol>(std::move(projects), std::move(check),
                                                                    std::move(pool), options));
}

net::RouterBuilder register_api_protocol(net::RouterBuilder builder, std::shared_ptr<ApiSlot> slot) {
    return std::move(builder).accept(std::string(kApiAlpn), std::move(slot));
}

SyncNode start_sync_node(std::shared_ptr<net::Endpoint> endpoint, const net::SecretKey& device_key, SyncOptions options,
                         std::size_t pool_threads,
                         const std::function<net::RouterBuilder(net::RouterBuilder)>& extra) {
    return start_sync_node(std::move(endpoint), device_key, options, std::make_shared<base::rt::WorkerPool>(pool_threads),
                           extra);
}

SyncNode start_sync_node(std::shared_ptr<net::Endpoint> endpoint, const net::SecretKey& device_key, SyncOptions options,
                         std::shared_ptr<base::rt::WorkerPool> pool,
                         const std::function<net::RouterBuilder(net::RouterBuilder)>& extra) {
    auto projects = std::make_shared<share::model::ServedDocs>();
    auto check = std::make_shared<AccessCheck>();
    auto slot = std::make_shared<ApiSlot>();
    auto builder = register_sync_protocol(net::RouterBuilder(std::move(endpoint)), projects, check, pool, options);
    builder = register_api_protocol(std::move(builder), slot);
    // Further protocols must be added before spawn, which consumes the builder.
    if (extra) builder = extra(std::move(builder));
    auto router = std::move(builder).spawn();
    return SyncNode{std::move(router), std::move(projects), std::move(check), std::move(slot), std::move(pool),
                    std::make_shared<const ShareAccessKey>(derive_share_access_key(device_key)), options};
}

// All or nothing: one bad entry discards the whole list, including the entries already read.
std::vector<net::DirectAddr> read_bound_ports(const std::filesystem::path& file) {
    std::string text;
    try {
        text = base::read_file(file);
    } catch (const std::exception&) {
        return {};  // no file yet, or none to be had: the system picks the ports
    }
    std::vector<net::DirectAddr> out;
    try {
        const auto doc = base::parse_json(text);
        for (const auto& entry : doc.at("ports")) {
            const auto address = asio::ip::make_address(entry.at("address").get<std::string>());
            // Read wide and checked before narrowing: 70000 would otherwise turn into port 4464.
            // Zero is refused too, as it names no particular port.
            const auto port = entry.at("port").get<std::int64_t>();
            if (port <= 0 || port > 65535) throw std::runtime_error("port out of range");
            out.emplace_back(address, static_cast<unsigned short>(port));
        }
    } catch (const std::exception& e) {
        base::logf("[norvex] share node: ignoring {}: {}", file.filename().string(), e.what());
        return {};
    }
    return out;
}

void remember_bound_ports(const std::filesystem::path& file, const std::vector<net::DirectAddr>& bound) {
    base::Json ports = base::Json::array();
    for (const auto& a : bound) {
        base::Json entry = base::Json::object();
        entry["address"] = a.address().to_string();
        entry["port"] = a.port();
        ports.push_back(std::move(entry));
    }
    base::Json doc = base::Json::object();
    doc["ports"] = std::move(ports);
    try {
        base::write_file_atomic(file, base::to_pretty(doc) + "\n", 0600);
    } catch (const std::exception& e) {
        base::logf("[norvex] share node: could not keep the bound ports in {}: {}", file.filename().string(), e.what());
    }
}

// Here options is a reference used again after the bind suspends, so the caller must keep it alive
// until the awaitable completes.
asio::awaitable<std::shared_ptr<net::Endpoint>> bind_node_endpoint(asio::io_context& io, net::RelayConfig relay,
                                                                  net::SecretKey device_key, const BindOptions& options) {
    net::quic::EndpointOptions eo(std::move(device_key));
    eo.bind = options.bind;
    eo.direct_paths = options.direct_paths;
    eo.relay = std::move(relay);
    // Without direct paths the file is neither read nor written, so ports kept by an earlier run
    // survive.
    const bool keep_ports = !options.port_file.empty() && options.direct_paths;
    std::vector<net::DirectAddr> preferred;
    if (keep_ports) preferred = read_bound_ports(options.port_file);
    // Copied, not moved, because the list is compared with the bound ports below.
    eo.preferred_ports = preferred;
    std::shared_ptr<net::Endpoint> endpoint;
    try {
        endpoint = co_await net::quic::bind_endpoint(io, std::move(eo));
    } catch (const std::exception& e) {
        throw share::model::transport_error(e);
    }
    if (keep_ports) {
        // Only the sockets whose port the system chose; a fixed port needs no remembering.
        std::vector<net::DirectAddr> chosen;
        for (const auto& a : net::quic::bound_socket_addrs(*endpoint)) {
            const bool asked_any = std::any_of(options.bind.begin(), options.bind.end(), [&](const net::DirectAddr& b) {
                return b.address() == a.address() && b.port() == 0;
            });
            if (asked_any) chosen.push_back(a);
        }
        // When every remembered port was obtained again in the same order, the file is left alone.
        // On a first run the preferred list is empty, so any chosen port causes a write.
        if (chosen != preferred) remember_bound_ports(options.port_file, chosen);
    }
    co_return endpoint;
}

asio::awaitable<SyncNode> bind_sync_node(asio::io_context& io, net::RelayConfig relay, net::SecretKey device_key,
                                         BindOptions options) {
    // The endpoint takes the key itself, and the access key is derived from it only after the
    // bind, so the clone must be made before the move.
    auto key_copy = device_key.clone();
    auto endpoint = co_await bind_node_endpoint(io, std::move(relay), std::move(device_key), options);
    co_return start_sync_node(std::move(endpoint), key_copy, options.sync, options.pool_threads);
}

}  // namespace norvex::p2p
