/*
 * Opens and closes the node behind a ShareTransport and passes the share layer's calls on to the
 * node and engine functions. Opening prepares both folders, loads the device key, starts the node,
 * installs the plain-share check and then registers the published documents; each step relies on
 * the ones before it. Calls for end-to-end-encrypted shares first take their handles from
 * require_e2ee_auth, which throws when the node came up without its engine, while plain shares go
 * straight to the node. Shutdown spends one deadline across its steps and reports the first
 * failure it met.
 */
#include "p2p/transport/transport.hpp"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "net/blobs/store.hpp"
#include "net/core/deadline.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/share_level.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p::transport {

namespace model = share::model;

namespace fs = std::filesystem;
using model::ShareError;

namespace {

using p2p::at_share_level;

// Gives the device's secret key from its seed file. The callback supplies 32 random bytes for the
// case where a seed has to be made.
net::SecretKey load_device_key(const fs::path& p2p_dir, const std::optional<p2p::StoreKey>& store_key) {
    try {
        auto seed = p2p::load_or_create_key_file(p2p_dir / kDeviceKeyFileName, store_key, [] {
            auto fresh = base::crypto::random_array<32>();
            p2p::Key32 key(fresh);
            // Wiped once the key has been built from it, so that this local array does not leave
            // the seed on the stack.
            base::crypto::secure_wipe(fresh.data(), fresh.size());
            return key;
        });
        return net::SecretKey::from_seed(seed.span());
    } catch (const std::exception& e) {
        // Whatever went wrong, reading the file or deriving the key, reaches the caller as an Io
        // error that keeps just the message text.
        throw ShareError::io_message(e.what());
    }
}

// Serves again every document published from the share folder. A file named like a document
// that cannot be served is named in one line; nothing else about it is shown.
asio::awaitable<void> serve_published(ShareTransport& t) {
    // The paths are gathered before the first document is loaded, so no directory iterator stays
    // open across the awaits below.
    std::vector<fs::path> candidates;
    std::error_code ec;
    // Not recursive: documents in the folders below, such as the end-to-end-encrypted ones, are
    // not picked up as plain shares.
    fs::directory_iterator it(t.share_dir, ec);
    if (ec) {
        // A folder that does not exist holds nothing to serve; other listing errors end the
        // opening.
        if (ec == std::errc::no_such_file_or_directory) co_return;
        throw ShareError::io(ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw ShareError::io(ec);
        if (it->path().extension() == ".automerge") candidates.push_back(it->path());
    }
    for (const auto& path : candidates) {
        const auto name = path.filename().string();
        std::error_code kind_ec;
        // symlink_status looks at the name itself and does not follow it, so a link is skipped
        // even when it leads to a valid document. A failed lookup gives a type that is not
        // regular, and is skipped the same way.
        if (!fs::is_regular_file(fs::symlink_status(path, kind_ec))) {
            base::logf("[norvex] share transport: not serving {}: not a regular file", name);
            continue;
        }
        // The id is the file name without its extension: kept.automerge gives "kept". checked
        // returns none for a bad name, so one odd file costs a log line and not the whole opening.
        auto id = model::ShareId::checked(path.stem().string());
        if (!id) {
            base::logf("[norvex] share transport: not serving {}: the name is not a share id", name);
            continue;
        }
        // The job runs on the node's pool, since reading a file would block the executor; it holds
        // its own copies of the folder and the id.
        auto load = [dir = t.share_dir, id = *id] { return model::read_project_doc(dir, id); };
        std::optional<automerge::Document> doc;
        try {
            doc = co_await p2p::run_blocking(*t.node.node.pool, std::move(load));
        } catch (const std::exception& e) {
            base::logf("[norvex] share transport: not serving {}: {}", name, e.what());
            continue;
        }
        model::register_shared_doc(*t.node.node.projects, id->str(), std::move(*doc));
    }
}

// The time left, never negative: 20 ms past the deadline gives 0, so a late step still gets its
// call, with no time to wait.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(0));
}

}  // namespace

asio::awaitable<std::shared_ptr<ShareTransport>> open_share_transport(asio::io_context& io, fs::path share_dir,
                                                                      fs::path p2p_dir, net::RelayConfig relay,
                                                                      std::optional<p2p::StoreKey> store_key,
                                                                      TransportOptions options) {
    try {
        base::create_dirs(share_dir);
        base::create_private_dir(p2p_dir);
    } catch (const std::system_error& e) {
        throw ShareError::io(e.code());
    }
    auto device_key = load_device_key(p2p_dir, store_key);
    auto node = co_await at_share_level(p2p::start_sorvane_node(io, p2p_dir, std::move(device_key), store_key,
                                                                std::move(relay), std::move(options.node)));
    auto t = std::make_shared<ShareTransport>(ShareTransport{share_dir, p2p_dir, std::move(node)});
    // The check needs the node's access key, so it comes after the start; it is in place before
    // the first published document is registered.
    t->node.node.access_check->install(p2p::plain_share_access_check(share_dir, t->node.node.access_key));
    co_await serve_published(*t);
    co_return t;
}

// The steps share one end time: with 300 ms in all and 100 ms spent on the router, the writer has
// 200 ms left. A failed step is noted and the next ones still run.
asio::awaitable<void> shutdown_share_transport(ShareTransport& t, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::optional<ShareError> failure;
    try {
        if (!co_await net::within(left_until(until), t.node.node.router.shutdown())) {
            failure = model::transport_error("router shutdown: timed out");
        }
    } catch (const std::exception& e) {
        failure = model::transport_error("router shutdown: " + std::string(e.what()));
    }
    // This copy of the pointer keeps the engine alive across the awaits below.
    if (auto engine = t.node.engine) {
        std::shared_ptr<p2p::KvWriter> writer;
        bool drained = false;
        // Two levels of empty: no result means the time ran out, while a null writer means there
        // is none to wait for, which counts as drained.
        auto taken = co_await net::within(left_until(until), p2p::take_kv_writer(*engine));
        if (taken) {
            writer = *taken;
            drained = !writer || co_await net::within(left_until(until), writer->ended());
        }
        if (!drained) {
            base::logf("sorvane: kv.bin writer did not finish within the shutdown deadline; abandoning it");
            // An earlier router failure is kept, as it came first; the log line above still tells
            // of the writer.
            if (!failure) failure = model::transport_error("kv.bin writer did not finish within the shutdown deadline");
        }
        if (engine->blob_store) {
            try {
                co_await net::within(left_until(until), engine->blob_store->shutdown());
            } catch (const std::exception& e) {
                if (!failure) failure = model::transport_error("blob store shutdown: " + std::string(e.what()));
            }
        }
    }
    // Thrown last, so that a router failure does not keep the writer and the blob store from being
    // closed.
    if (failure) throw *failure;
}

// The handles share ownership, so a coroutine that holds them keeps the engine alive while it is
// suspended.
E2eeHandles require_e2ee_auth(const ShareTransport& t) {
    if (!t.node.engine) throw ShareError::transport("e2ee sharing unavailable: mintrel auth state failed to load");
    return E2eeHandles{t.node.engine->membership, t.node.engine, t.endpoint()};
}

p2p::MemberId e2ee_local_id(const ShareTransport& t) {
    return require_e2ee_auth(t).auth->member_id();
}

// member_id is a view: the caller keeps its bytes alive until the call has ended. The share id is
// checked before the engine is asked for, so a bad id is reported as such even on a node without
// one.
asio::awaitable<std::optional<mintrel::Access>> member_access(ShareTransport& t, std::string share_id,
                                                              std::span<const std::uint8_t> member_id) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    co_return co_await at_share_level(p2p::check_member_access(e2ee.auth, id.str(), member_id));
}

asio::awaitable<std::string> device_member_code(ShareTransport& t) {
    auto e2ee = require_e2ee_auth(t);
    auto card = co_await at_share_level(p2p::local_contact_card_bytes(e2ee.auth));
    co_return p2p::member_code_text(card);
}

// Hosting is checked twice: by the document file in the end-to-end-encrypted folder, then by the
// engine's registry, which still knows a hosted project whose file is gone. The parked invite is
// cleared even when no project was registered, and the result is then false.
asio::awaitable<bool> forget_e2ee_share(ShareTransport& t, std::string share_id) {
    const auto id = model::ShareId::require(share_id);
    struct stat st {};
    if (::stat(model::doc_file_path(t.share_dir / model::kE2eeDirName, id).c_str(), &st) == 0) {
        throw model::transport_error("forget_e2ee on hosted share " + id.str());
    }
    auto e2ee = require_e2ee_auth(t);
    auto outcome = co_await at_share_level(p2p::forget_registered_project(*e2ee.engine, id.str()));
    if (outcome == p2p::ForgetOutcome::HostedHere) throw model::transport_error("this node hosts project " + id.str());
    co_await p2p::clear_parked_invite(*e2ee.engine, id.str());
    co_return outcome == p2p::ForgetOutcome::Removed;
}

asio::awaitable<void> create_e2ee_doc(ShareTransport& t, model::SharedProject project) {
    auto e2ee = require_e2ee_auth(t);
    co_await p2p::create_e2ee_doc(*e2ee.engine, t.share_dir, std::move(project));
}

asio::awaitable<void> flush_e2ee_share(ShareTransport& t, std::string share_id, bool re_add_all, LaterFlushes* later) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    p2p::KvTicket ticket;
    // A null ticket asks for the answer once the edits are on disk; with `later`, the ticket
    // carries that wait to wait_flushed. `later` has to outlive this call.
    co_await at_share_level(p2p::add_commits_to_doc(*e2ee.engine, id.str(), re_add_all, later ? &ticket : nullptr));
    // A ticket without a writer has nothing to wait for.
    if (later && ticket.writer) later->tickets.push_back(std::move(ticket));
}

asio::awaitable<void> wait_flushed(LaterFlushes later) {
    // The newest first: one write holds every older generation of the same writer.
    std::sort(later.tickets.begin(), later.tickets.end(),
              [](const p2p::KvTicket& a, const p2p::KvTicket& b) { return a.generation > b.generation; });
    // Generations 3, 7 and 5 of one writer are awaited as 7, 5, 3: once 7 is on disk, the other
    // two are as well.
    for (const auto& ticket : later.tickets) co_await at_share_level(p2p::wait_durable(ticket));
}

asio::awaitable<p2p::ShareTicket> publish_share(ShareTransport& t, std::string share_id) {
    co_return co_await at_share_level(p2p::publish_share(t.node.node, t.share_dir, std::move(share_id)));
}

bool withdraw_share(ShareTransport& t, const std::string& share_id) {
    return p2p::withdraw_share(t.node.node, share_id);
}

// The ticket and `stats` are not copied here, so both have to stay alive until the awaited call
// ends.
asio::awaitable<model::SharedProject> sync_share_from_host(ShareTransport& t, const p2p::ShareTicket& ticket,
                                                           p2p::SyncStats* stats) {
    co_return co_await at_share_level(p2p::sync_share_from_host(t.node.node, ticket, t.share_dir, stats));
}

}  // namespace norvex::p2p::transport
