/*
 * Carries requests and PDF downloads to a backend named by its id in the settings. A blocking
 * entry point resolves the id to an address and endpoint, starts a coroutine on the endpoint's
 * executor and waits for it. The coroutine takes a cached open connection or dials one, and may
 * repeat a failed exchange once over a fresh dial. The map in `RemoteConnections` is shared
 * between threads and guarded by its mutex. Failures of the lane and of the envelope end up as
 * `RemoteBackendError`, and a PDF reaches its cache name only after a complete download.
 */
#include "app/remote/remote_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "net/core/deadline.hpp"
#include "net/core/error.hpp"
#include "p2p/node/api_lane.hpp"
#include "p2p/node/sync_node.hpp"
#include "p2p/node/tickets.hpp"

namespace norvex::app::remote {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoTransport = "p2p transport is not initialized";

// Runs the network part on the endpoint's executor and waits for it on this (worker) thread.
template <typename T>
T on_endpoint(const std::shared_ptr<net::Endpoint>& endpoint, asio::awaitable<T> work) {
    // The executor must be run by some other thread: called from the thread that runs it, the
    // `get` below would wait for work that can no longer proceed.
    auto future = asio::co_spawn(endpoint->get_executor(), std::move(work), asio::use_future);
    // `get` rethrows what the coroutine threw, so a `RemoteBackendError` raised on the network
    // side reaches the worker unchanged.
    return future.get();
}

p2p::P2pError as_p2p_error(std::exception_ptr e) { return p2p::P2pError::from(std::move(e)); }

// A request may go out a second time only when the node cannot have run it: it never got the
// whole request, the node no longer knew the connection, or it only reads.
bool safe_to_resend(const server::ApiRequest& req, bool request_written, const net::Connection& conn) {
    // A POST that was fully written and then timed out is not repeated, because the node may have
    // carried it out. The same timeout on a GET is retried.
    if (!request_written || req.method == "GET") return true;
    const auto info = conn.close_reason();
    return info && info->kind == net::CloseInfo::Kind::StatelessReset;
}

// After `attempt_request` exactly one of `answer` and `error` is set, which is why callers
// dereference `error` once they have found no answer. `written` is independent of both.
struct Attempt {
    std::optional<Json> answer;
    std::optional<p2p::P2pError> error;
    bool written = false;
};

// A failure on a connection the node's application closed is its refusal, whichever step
// noticed the close first.
p2p::P2pError with_refusal(p2p::P2pError error, const net::Connection& conn) {
    const auto info = conn.close_reason();
    // Adds the refusal mark only if it is not already there. `lane_error_to_backend_error` looks
    // for this mark to choose its message.
    if (!error.find<p2p::LaneRefused>() && info && net::peer_app_closed(*info)) {
        return std::move(error).with(p2p::LaneRefused{});
    }
    return error;
}

asio::awaitable<Attempt> attempt_request(net::Connection& conn, const Json& request, const RemoteOptions& options) {
    Attempt a;
    std::exception_ptr failure;
    net::RecvStream recv;
    try {
        recv = co_await p2p::open_api_stream(conn, request);
        // Set only once the stream is open and the request sent. If the line above throws, the
        // flag stays false and even a request that changes data may go out again.
        a.written = true;
        const auto bytes = co_await p2p::read_api_answer(conn, recv, p2p::LaneOptions{options.answer_timeout});
        a.answer = p2p::parse_api_answer(bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) a.error = with_refusal(as_p2p_error(failure), conn);
    co_return a;
}

Json lane_request(const server::ApiRequest& req) {
    return p2p::api_request(req.method, req.path, req.body ? *req.body : Json(nullptr));
}

// Closes the descriptor on each way out, including an exception thrown in the middle of a
// download. The value -1 means nothing was opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

RemoteBackendError caching_error(const std::string& what) { return RemoteBackendError::transport("caching pdf: " + what); }

}  // namespace

std::shared_ptr<net::Connection> RemoteConnections::open_connection(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    // A closed connection counts as none, but its entry stays in the map until `put` replaces it
    // or `drop` erases it.
    if (it == map_.end() || !it->second || it->second->close_reason()) return nullptr;
    return it->second;
}

void RemoteConnections::put(const std::string& id, std::shared_ptr<net::Connection> conn) {
    // Declared outside the locked block so that the last reference, and any teardown it sets off,
    // is released after the mutex is free. `drop` gets the same effect by the same order.
    std::shared_ptr<net::Connection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(map_[id], std::move(conn));
    }
    // `old` is dropped here, outside the lock.
}

void RemoteConnections::drop(const std::string& id) {
    std::shared_ptr<net::Connection> old;
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        old = std::move(it->second);
        map_.erase(it);
    }
}

std::size_t RemoteConnections::size() const {
    // Counts entries, including those whose connection has closed since.
    std::lock_guard lock(mutex_);
    return map_.size();
}

ResolvedBackend resolve_backend(const RemoteConnections& connections, const std::string& id) {
    const auto list = load_backends();
    // Points into `list`, so it is valid only while that local copy lives. If an id is stored
    // twice, the first entry wins.
    const Backend* found = nullptr;
    for (const auto& b : list) {
        if (b.id == id) {
            found = &b;
            break;
        }
    }
    if (!found) throw RemoteBackendError::invalid("unknown backend " + id);
    std::optional<net::NodeAddr> addr;
    try {
        addr = p2p::NodeTicket::parse(found->node_address).addr;
    } catch (const std::exception& e) {
        // A bad stored address is reported as invalid, a missing endpoint further down as a
        // transport failure. The address is checked first, so it is reported even while no
        // endpoint runs.
        throw RemoteBackendError::invalid(std::string("stored node address is invalid: ") + e.what());
    }
    auto endpoint = connections.transport();
    if (!endpoint) throw RemoteBackendError::transport(kNoTransport);
    return ResolvedBackend{id, std::move(*addr), std::move(endpoint)};
}

asio::awaitable<std::shared_ptr<net::Connection>> connect_backend(RemoteConnections& connections,
                                                                  const ResolvedBackend& backend, bool fresh) {
    if (!fresh) {
        if (auto conn = connections.open_connection(backend.id)) co_return conn;
    }
    std::optional<std::shared_ptr<net::Connection>> conn;
    try {
        // An empty outer optional means the time limit passed. A timeout, an exception and a null
        // connection all lead to the one unreachable message below.
        conn = co_await net::within(connections.options().dial_timeout,
                                    backend.endpoint->connect(backend.addr, std::string(p2p::kApiAlpn)));
    } catch (const std::exception&) {
        // Whatever stopped the dial, the user can act only on "not reachable".
        conn.reset();
    }
    if (!conn || !*conn) throw node_unreachable_message();
    // Only a successful dial replaces the cached entry. If two callers dial the same backend at
    // once, the later `put` stays in the cache and the other caller goes on with the connection it
    // holds.
    connections.put(backend.id, *conn);
    co_return *conn;
}

// Accepts an envelope as an object or as a three-element array of status, body and detail. For
// example, `[200, {"a":1}, null]` gives `{"a":1}`, and `{"status":404,"detail":"gone"}` throws a
// remote error with 404 and that text. In the object form only `status` is required.
Json envelope_to_result(const Json& value) {
    const Json* status = nullptr;
    const Json* body = nullptr;
    const Json* detail = nullptr;
    if (value.is_object()) {
        auto s = value.find("status");
        if (s == value.end()) throw RemoteBackendError::transport("malformed envelope: missing field `status`");
        status = &*s;
        if (auto b = value.find("body"); b != value.end()) body = &*b;
        if (auto d = value.find("detail"); d != value.end()) detail = &*d;
    } else if (value.is_array()) {
        if (value.size() != 3) {
            throw RemoteBackendError::transport(
                fmt::format("malformed envelope: invalid length {}, expected an array of 3 elements", value.size()));
        }
        status = &value[0];
        body = &value[1];
        detail = &value[2];
    } else {
        throw RemoteBackendError::transport("malformed envelope: expected an object or an array");
    }
    const auto code = base::json_i64(*status);
    // The upper bound is that of `std::uint16_t`, so the cast at the end cannot cut the number
    // short.
    if (!code || *code < 0 || *code > 65535) {
        throw RemoteBackendError::transport("malformed envelope: `status` is not an integer from 0 to 65535");
    }
    if (detail && !detail->is_null() && !detail->is_string()) {
        throw RemoteBackendError::transport("malformed envelope: `detail` is not a string");
    }
    // Both ends count as success. A 204 without a body returns null, whereas 199 and 300 go on to
    // the remote error.
    if (*code >= 200 && *code <= 299) return body ? *body : Json(nullptr);
    const std::string text = detail && detail->is_string() ? detail->get<std::string>() : "remote error";
    throw RemoteBackendError::remote(static_cast<std::uint16_t>(*code), text);
}

RemoteBackendError lane_error_to_backend_error(const p2p::P2pError& error) {
    // A refusal is shown with the same message as a failed dial, whose text names both possible
    // causes.
    if (error.find<p2p::LaneRefused>()) return node_unreachable_message();
    return RemoteBackendError::transport(error.message());
}

asio::awaitable<Json> call_backend(RemoteConnections& connections, const ResolvedBackend& backend,
                                   const server::ApiRequest& req) {
    const Json request = lane_request(req);
    auto conn = co_await connect_backend(connections, backend, false);
    auto first = co_await attempt_request(*conn, request, connections.options());
    // Any parsed answer ends the exchange here. An error status from the node throws out of
    // `envelope_to_result` and is never a reason to send the request again.
    if (first.answer) co_return envelope_to_result(*first.answer);
    if (!safe_to_resend(req, first.written, *conn)) throw lane_error_to_backend_error(*first.error);
    // The cached connection has just failed, so the cache is bypassed. A second failure is final,
    // which limits a call to two attempts.
    conn = co_await connect_backend(connections, backend, true);
    auto second = co_await attempt_request(*conn, request, connections.options());
    if (!second.answer) throw lane_error_to_backend_error(*second.error);
    co_return envelope_to_result(*second.answer);
}

std::chrono::nanoseconds payload_deadline(const Json& header) {
    if (header.is_object()) {
        auto it = header.find("eta_seconds");
        if (it != header.end() && it->is_number()) {
            const double eta = it->get<double>();
            if (std::isfinite(eta) && eta >= 0 && eta < 86'400) {
                // Twice the announced time plus 30 seconds: an `eta_seconds` of 10 allows 50
                // seconds. The bound of 86400 keeps the result below 172830 seconds, which fits
                // easily into 64-bit nanoseconds. A missing, negative, non-finite or larger value
                // falls back to 600 seconds.
                return std::chrono::nanoseconds(static_cast<std::int64_t>((2 * eta + 30) * 1e9));
            }
        }
    }
    return std::chrono::seconds(600);
}

std::string pdf_cache_name(const std::string& source_id, std::optional<std::uint32_t> version) {
    // A missing version is passed as 0, so the latest PDF of a source always lands under the same
    // name and replaces the previous one.
    return core::pdf_file_name(source_id, version ? static_cast<std::int64_t>(*version) : 0);
}

asio::awaitable<void> fetch_pdf(RemoteConnections& connections, const ResolvedBackend& backend,
                                const std::string& request_path, const fs::path& tmp) {
    const Json request = p2p::api_request("GET", request_path);
    const p2p::LaneOptions lane_options{connections.options().answer_timeout};
    std::optional<p2p::ByteLane> lane;
    std::exception_ptr failure;
    auto conn = co_await connect_backend(connections, backend, false);
    try {
        lane = co_await p2p::read_byte_lane_header(*conn, request, lane_options);
    } catch (...) {
        // The exception is kept and dealt with later because `co_await` is not allowed inside a
        // handler, and the second try has to dial.
        failure = std::current_exception();
    }
    if (!lane) {
        // A download only reads, so any failure may be tried once more over a fresh dial.
        conn = co_await connect_backend(connections, backend, true);
        try {
            lane = co_await p2p::read_byte_lane_header(*conn, request, lane_options);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!lane) throw lane_error_to_backend_error(with_refusal(as_p2p_error(failure), *conn));
    }
    // Taken from the header before the envelope check, which throws if the node answered with an
    // error status. In that case no file has been created yet.
    const auto deadline = payload_deadline(lane->header);
    (void)envelope_to_result(lane->header);
    const std::uint64_t size = lane->size;
    // The declared size is checked before the file is opened, so an oversized download costs no
    // disk space.
    if (size > kPdfPayloadCap) {
        throw RemoteBackendError::transport(
            fmt::format("byte-lane payload declares {} bytes, cap is {}", size, kPdfPayloadCap));
    }

    Fd out;
    // `O_EXCL` makes an existing file or link of that name an error, so nothing already there is
    // overwritten or followed.
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) throw caching_error(std::strerror(errno));

    const auto stall = connections.options().stall_timeout;
    const std::string stalled =
        fmt::format("pdf download stalled: nothing from the node for {} s", std::chrono::ceil<std::chrono::seconds>(stall).count());
    // The lambda captures this frame by reference. That holds because it is awaited below, while
    // `out`, `lane`, `size` and the lambda object itself are still alive.
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kPdfReadPiece);
        std::uint64_t got = 0;
        while (got < size) {
            // Never asks for more than is still due: 100000 bytes are read as at most 65536 and
            // then, if that piece came in full, 34464.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPdfReadPiece, size - got));
            // Two levels of absence: an empty outer optional means the stall limit passed, an
            // empty inner one means the stream ended. A read may also return fewer bytes than
            // asked for.
            std::optional<std::optional<std::size_t>> n;
            try {
                n = co_await net::within(stall, lane->payload.read(std::span(buf).first(want)));
            } catch (const std::exception&) {
                throw RemoteBackendError::transport("reading byte-lane payload");
            }
            if (!n) throw RemoteBackendError::transport(stalled);
            if (!*n) throw RemoteBackendError::transport("byte lane ended before its declared size");
            const std::size_t piece = **n;
            std::size_t done = 0;
            // `write` may accept only part of the piece or be interrupted by a signal, so it
            // continues from `done` until the piece is stored.
            while (done < piece) {
                const auto w = ::write(out.fd, buf.data() + done, piece - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw caching_error(std::strerror(errno));
                }
                done += static_cast<std::size_t>(w);
            }
            got += piece;
        }
        // Asks for one byte past the declared size. Only an end of stream is accepted here;
        // silence and a further byte are both errors.
        std::optional<std::optional<std::size_t>> extra;
        try {
            extra = co_await net::within(stall, lane->payload.read(std::span(buf).first(1)));
        } catch (const std::exception&) {
            throw RemoteBackendError::transport("checking byte-lane end");
        }
        if (!extra) throw RemoteBackendError::transport(stalled);
        if (*extra) throw RemoteBackendError::transport("byte lane overran its declared size");
    };
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline);
    // Limits the whole transfer, on top of the stall limit for each read. A node that sends a
    // single byte now and then never stalls but still runs into this one.
    auto finished = co_await net::within(limit, body());
    if (!finished) throw RemoteBackendError::transport("timed out reading pdf from the node");
    // Flushed before the caller renames the file, so that the cache name does not come to stand
    // for data still waiting to be written.
    if (::fsync(out.fd) != 0) throw caching_error(std::strerror(errno));
}

Json api_remote(RemoteConnections& connections, const std::string& backend_id, const server::ApiRequest& req) {
    auto backend = resolve_backend(connections, backend_id);
    // The coroutine refers to `backend` and `req` by reference. Both stay valid because this
    // thread waits here until it has finished.
    return on_endpoint(backend.endpoint, call_backend(connections, backend, req));
}

std::string remote_member_code(const RemoteConnections& connections) {
    auto endpoint = connections.transport();
    if (!endpoint) throw RemoteBackendError::transport(kNoTransport);
    return endpoint->node_id().hex();
}

std::string remote_pdf(RemoteConnections& connections, const std::string& backend_id, const std::string& source_id,
                       std::optional<std::uint32_t> version) {
    // Runs before the cache lookup, so even a cached PDF needs a listed backend and a running
    // endpoint.
    auto backend = resolve_backend(connections, backend_id);
    // The id becomes a folder name below, so an id such as `..` from a hand-edited settings file
    // must stop here.
    if (!backend_id_is_slug(backend_id)) throw RemoteBackendError::invalid("backend id is not a slug");
    const std::string name = pdf_cache_name(source_id, version);
    // The name comes from the page; it must stay one file inside the backend's folder.
    if (!core::validate_file_name(name)) throw RemoteBackendError::invalid("source id cannot name a cache file");
    const fs::path dir = pdf_cache_root() / backend_id;
    const fs::path path = dir / name;
    std::error_code ec;
    // Without a version the node answers with its latest PDF, which may have changed since the
    // file was cached: only a named version is served from the cache.
    if (version && fs::is_regular_file(path, ec)) return base::decode_utf8_lossy(path.string());

    try {
        base::create_private_dir(pdf_cache_root());
        base::create_private_dir(dir);
    } catch (const std::system_error& e) {
        throw caching_error(e.code().message());
    } catch (const std::exception& e) {
        throw caching_error(e.what());
    }
    // The process id separates processes and the counter separates threads, so parallel downloads
    // of one paper do not collide. For `av2.pdf`, process 41 and count 0 the file is
    // `av2.tmp-41-0`. It lies in the target's own folder, which keeps the rename within one file
    // system.
    static std::atomic<std::uint64_t> counter{0};
    const auto dot = name.rfind('.');
    const fs::path tmp =
        dir / fmt::format("{}.tmp-{}-{}", name.substr(0, dot), ::getpid(), counter.fetch_add(1));
    const std::string request_path =
        p2p::pdf_request_path(source_id, version ? std::optional<std::int64_t>(*version) : std::nullopt);
    try {
        on_endpoint(backend.endpoint, fetch_pdf(connections, backend, request_path, tmp));
    } catch (...) {
        // The overload taking `ec` does not throw on a failed removal, so the download's own error
        // is the one passed on.
        fs::remove(tmp, ec);
        throw;
    }
    // The rename puts the finished file in place in one step and replaces an older one, so a
    // reader of `path` does not meet a half-written PDF.
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw caching_error(ec.message());
    }
    return base::decode_utf8_lossy(path.string());
}

void remote_backend_remove(RemoteConnections& connections, const std::string& id) {
    // If this throws, the backend is still listed, and its cached connection is kept as well.
    remove_backend(id);
    connections.drop(id);
}

}  // namespace norvex::app::remote
