#pragma once

// Another installation's library over the peer-to-peer API lane: one cached connection per
// backend, the page's API requests as lane requests, the node's member code, and PDFs fetched
// over the byte lane into a local cache. Network work runs on the endpoint's executor; the
// blocking entry points are for worker threads (never the main thread) and wait for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/remote/registry.hpp"
#include "net/core/endpoint.hpp"
#include "p2p/node/error.hpp"
#include "server/router/request.hpp"

namespace norvex::app::remote {

inline constexpr std::uint64_t kPdfPayloadCap = 268'435'456;
inline constexpr std::size_t kPdfReadPiece = 65'536;

struct RemoteOptions {
    std::chrono::milliseconds dial_timeout{15'000};
    // From the end of the request's write.
    std::chrono::milliseconds answer_timeout{60'000};
    // A PDF download that receives no byte for this long is given up. A node that serves sends
    // continuously; twice the connection's 15-second keep-alive leaves room for a slow relay.
    std::chrono::milliseconds stall_timeout{30'000};
};

// The share node's endpoint while it runs, none otherwise.
using TransportSource = std::function<std::shared_ptr<net::Endpoint>()>;

// The connection cache, made at set-up from the share node. Its lock is held only to look up,
// put or drop one entry, never across a dial or a request.
class RemoteConnections {
public:
    explicit RemoteConnections(TransportSource source, RemoteOptions options = {})
        : source_(std::move(source)), options_(options) {}

    std::shared_ptr<net::Endpoint> transport() const { return source_ ? source_() : nullptr; }
    const RemoteOptions& options() const { return options_; }

    // The cached connection when it is still open.
    std::shared_ptr<net::Connection> open_connection(const std::string& id) const;
    void put(const std::string& id, std::shared_ptr<net::Connection> conn);
    void drop(const std::string& id);
    std::size_t size() const;

private:
    TransportSource source_;
    RemoteOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<net::Connection>> map_;
};

struct ResolvedBackend {
    std::string id;
    net::NodeAddr addr;
    std::shared_ptr<net::Endpoint> endpoint;
};

// Reads the settings (blocking): the backend's node address and the endpoint to dial it with.
ResolvedBackend resolve_backend(const RemoteConnections& connections, const std::string& id);

asio::awaitable<std::shared_ptr<net::Connection>> connect_backend(RemoteConnections& connections,
                                                                  const ResolvedBackend& backend, bool fresh);

// The body of a successful envelope (null when it has none), else remote or transport.
Json envelope_to_result(const Json& value);
RemoteBackendError lane_error_to_backend_error(const p2p::P2pError& error);

// The lane part of `api_remote`, on the endpoint's executor.
asio::awaitable<Json> call_backend(RemoteConnections& connections, const ResolvedBackend& backend,
                                   const server::ApiRequest& req);

// The network part of `remote_pdf`: the payload streamed into `tmp` (created O_EXCL, 0600),
// checked against its declared size and end. The caller renames it.
asio::awaitable<void> fetch_pdf(RemoteConnections& connections, const ResolvedBackend& backend,
                                const std::string& request_path, const std::filesystem::path& tmp);

// The payload time limit a byte-lane header asks for.
std::chrono::nanoseconds payload_deadline(const Json& header);

// The cache file of one paper version: "<sanitized source id>v<version>.pdf".
std::string pdf_cache_name(const std::string& source_id, std::optional<std::uint32_t> version);

// The commands' work, blocking a worker thread. Throw RemoteBackendError.
Json api_remote(RemoteConnections& connections, const std::string& backend_id, const server::ApiRequest& req);
std::string remote_member_code(const RemoteConnections& connections);
std::string remote_pdf(RemoteConnections& connections, const std::string& backend_id, const std::string& source_id,
                       std::optional<std::uint32_t> version);
// remote_backend_remove: the registry change, then the cached connection dropped.
void remote_backend_remove(RemoteConnections& connections, const std::string& id);

}  // namespace norvex::app::remote
