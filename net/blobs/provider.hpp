#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/blobs/protocol.hpp"
#include "net/blobs/store.hpp"
#include "net/core/endpoint.hpp"

namespace norvex::net::blobs {

// One request as the provider's owner sees it before anything is sent.
struct ProviderRequest {
    NodeId peer;               // verified by the connection's handshake
    RequestKind kind;          // Get, GetMany, Observe or Range
    std::vector<Hash> hashes;  // in request order; one for Get, Observe and Range, maybe none for GetMany
};

enum class Verdict { Allow, Deny };

// Decides each request of a connection. A get-many request is decided as a whole: one verdict
// for the list, so a refusal anywhere refuses every blob of it. Calls are awaited on the
// endpoint's executor and may overlap when the peer sends several requests at once.
using ProviderHook = std::function<asio::awaitable<Verdict>(ProviderRequest)>;

// Serves the blob protocol from `store` on one connection until the connection ends, one task
// per request stream. Every get, get-many, observe and range request goes to `hook` first and is
// answered "permission denied" unless it allows it; once the hook is gone (its owner let it go)
// or when it fails, requests are denied. Push requests are refused without asking: nothing
// enters the store from a peer this way. A malformed request resets its stream and leaves the
// connection alone. Returns normally when the connection is closed.
asio::awaitable<void> serve_provider(std::shared_ptr<Connection> conn, std::shared_ptr<BlobStore> store,
                                     std::weak_ptr<const ProviderHook> hook);

}  // namespace norvex::net::blobs
