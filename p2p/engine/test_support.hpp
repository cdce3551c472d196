#pragma once

// Shared by the engine host's tests: a device (member key, device key, membership state) with
// its engine node over a temporary folder, log capture, and running coroutines to their end.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "automerge/document.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "net/blobs/store.hpp"
#include "net/testing/run.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/node/binding.hpp"
#include "p2p/node/key_files.hpp"

namespace norvex::p2p::testing {

using net::testing::run;

using norvex::testing::LogCapture;

// Waits, without sleeping through it, until `cond` holds (checked every millisecond).
template <typename Cond>
asio::awaitable<void> until(Cond cond) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!cond()) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
    }
}

inline Bytes read_bytes(const std::filesystem::path& p) {
    auto s = base::read_file(p);
    return Bytes(s.begin(), s.end());
}

// One change to the document's root map.
inline automerge::ChangeHash edit(automerge::Document& doc, const std::string& key, const std::string& value) {
    auto tx = doc.transaction();
    tx.put(automerge::ObjId::root(), key, automerge::Scalar::str(value));
    return *tx.commit(1'700'000'000);
}

// Lets a node's kv.bin writer finish and closes its blob store, as a shutdown does, so the
// folder can be loaded again.
inline asio::awaitable<void> close_node(EngineNode& node) {
    if (auto writer = co_await take_kv_writer(node)) co_await writer->ended();
    if (node.blob_store) co_await node.blob_store->shutdown();
}

struct Device {
    asio::io_context& io;
    std::shared_ptr<base::rt::WorkerPool> pool = std::make_shared<base::rt::WorkerPool>(2);
    norvex::testing::TempDir tmp;
    base::crypto::Ed25519SigningKey member = generate_signing_key();
    net::SecretKey device = net::SecretKey::generate();
    std::shared_ptr<MembershipAuth> auth;

    explicit Device(asio::io_context& ctx) : io(ctx) {}

    std::filesystem::path engine_dir() const { return tmp / "sorvane"; }

    asio::awaitable<void> open_membership(MembershipOptions o = {}) {
        o.retry_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
        auth = co_await load_membership_state(io.get_executor(), pool, tmp / "mintrel", std::nullopt, member,
                                              std::move(o));
    }
    asio::awaitable<std::shared_ptr<EngineNode>> load(EngineStateOptions o = {}) {
        if (!auth) co_await open_membership();
        co_return co_await load_sorvane_state(io.get_executor(), pool, engine_dir(), auth, device.public_key(),
                                              sign_device_binding(device, member), std::move(o));
    }
};

}  // namespace norvex::p2p::testing
