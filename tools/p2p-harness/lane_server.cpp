// The serving side of the API lane, for tests only: a node whose API slot routes admitted
// peers' requests into a library of its own data directory, and serves its PDFs over the byte
// lane. The application itself never fills the slot.
//
// Admission is by the peer's verified node id against the member list (relay_allowlist.json in
// the data directory, owner-only, re-read when it changes): "read" may GET, "read-write" and
// "admin" may do anything the router offers a remote origin, anyone else is closed with code 1
// before a byte of theirs is read. The role is checked again for every request, so a member
// taken off the list is refused at their next one.

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "net/core/deadline.hpp"
#include "net/core/signal.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/sync_node.hpp"
#include "p2p/node/tickets.hpp"
#include "server/routes/groups.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/member_entries.hpp"
#include "tools/p2p-harness/harness.hpp"

namespace norvex::harness {

namespace {

namespace fs = std::filesystem;
using base::Json;
using share::model::AllowlistRole;

// 8 MiB, the most one request may hold. The 413 answer in handle spells out the same number, so
// the two must change together.
constexpr std::size_t kRequestLimit = 8'388'608;
constexpr std::size_t kPiece = 65'536;

// The timeout covers reading one whole request, not each chunk of it. The two counts are kept by
// node id, so a peer's requests are added up across its connections.
struct LaneLimits {
    std::chrono::milliseconds request_timeout{30'000};
    int connections_per_node = 4;
    int requests_per_node = 16;
};

// The member list, read again whenever the file's identity, size or time changes. A list that
// others may read or write admits nobody: whoever could edit it could admit themselves.
class MemberList {
public:
    explicit MemberList(fs::path file) : file_(std::move(file)) {}

    // Every lookup refreshes first, so an edited list takes effect at the next call without a
    // restart. The first matching entry decides, and hex digits match in either case.
    AllowlistRole role_of(const std::string& node_hex) {
        refresh();
        for (const auto& [id, role] : roles_) {
            if (base::ascii_iequals(id, node_hex)) return role;
        }
        return AllowlistRole::None;
    }

private:
    void refresh() {
        struct stat st {};
        if (::stat(file_.c_str(), &st) != 0) {
            // A file that cannot be examined counts as an empty list. Dropping the stamp as well
            // makes sure the file is read again when it comes back, even with the same metadata.
            roles_.clear();
            stamp_.reset();
            return;
        }
        // The mode is part of the stamp, so a chmod alone, which leaves size and modification time
        // as they were, still causes a new check.
        const auto stamp = std::make_tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode);
        if (stamp_ == stamp) return;
        // The stamp is kept before the file is judged, so a bad list is reported once and not on
        // every request. The roles are cleared before any check can fail, so no failure leaves the
        // old members in place.
        stamp_ = stamp;
        roles_.clear();
        // The mask 077 covers all group and other bits: 0600 leaves 0 and passes, while 0640
        // leaves 040 and admits nobody.
        if ((st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
            std::cerr << "norvex-p2p-harness: the member list is open to others; admitting nobody\n";
            return;
        }
        try {
            for (const auto& entry : share::model::read_relay_allowlist(base::read_file(file_))) {
                // Only entries of the Full kind carry an id and a role here; other kinds are
                // skipped and admit no one.
                if (const auto* full = std::get_if<share::model::AllowlistEntry::Full>(&entry.value)) {
                    roles_.emplace_back(full->id, full->role);
                }
            }
        } catch (const std::exception& e) {
            std::cerr << "norvex-p2p-harness: the member list does not read: " << e.what() << "\n";
            roles_.clear();
        }
    }

    fs::path file_;
    std::optional<std::tuple<ino_t, off_t, time_t, long, mode_t>> stamp_;
    std::vector<std::pair<std::string, AllowlistRole>> roles_;
};

// Absent parts are left out of the object altogether and are not written as null.
Json envelope(int status, std::optional<Json> body, std::optional<std::string> detail) {
    Json j = Json::object();
    j["status"] = status;
    if (body) j["body"] = std::move(*body);
    if (detail) j["detail"] = std::move(*detail);
    return j;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "/api/papers/<id>/pdf" with an optional "?version=N": the source id (still encoded) and the
// query, or none for any other path.
std::optional<std::pair<std::string, std::string>> pdf_download(const std::string& path) {
    const std::string prefix = "/api/papers/";
    const auto q = path.find('?');
    const std::string proper = path.substr(0, q);
    const std::string query = q == std::string::npos ? "" : path.substr(q);
    // The prefix is 12 characters and "/pdf" is 4, so a path needs at least 17 to have an id.
    // "/api/papers//pdf" has 16 and is turned away. The check also keeps the length arithmetic
    // below from going under zero.
    if (proper.rfind(prefix, 0) != 0 || proper.size() <= prefix.size() + 4) return std::nullopt;
    if (proper.compare(proper.size() - 4, 4, "/pdf") != 0) return std::nullopt;
    std::string id = proper.substr(prefix.size(), proper.size() - prefix.size() - 4);
    // An id with a raw slash would be some longer route, which is left to the router.
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    return std::make_pair(std::move(id), query);
}

// Each stream carries one request: accept takes the streams of an admitted connection, serve holds
// a place in the request count, and handle reads, checks and routes, ending in answer or
// serve_pdf. The member list, the counts and the stall counter have no lock, so they must be
// touched only on the event loop, which one thread runs. Jobs sent to the pool use just state_ and
// their own copy of the request.
class LaneServer final : public net::ProtocolHandler, public std::enable_shared_from_this<LaneServer> {
public:
    LaneServer(core::AppState& state, fs::path members, std::shared_ptr<base::rt::WorkerPool> pool, LaneLimits limits)
        : state_(state), members_(std::move(members)), pool_(std::move(pool)), limits_(limits) {}

    std::string debug_name() const override { return "LaneServer"; }

    // Requests that may change the library and then get no answer, for the tests of a lost answer.
    void stall_writes(int n) { stall_ = n; }

    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override {
        const std::string peer = conn->remote_node_id().hex();
        if (members_.role_of(peer) == AllowlistRole::None) {
            conn->close(1, "");
            co_return;
        }
        // Nothing is awaited between this test and the increment, so two connections cannot both
        // take the last place. With the limit at 4, a fifth is closed.
        if (connections_[peer] >= limits_.connections_per_node) {
            conn->close(1, "");
            co_return;
        }
        ++connections_[peer];
        auto self = shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            net::BiStream bi;
            try {
                bi = co_await conn->accept_bi();
            } catch (const std::exception&) {
                // A closed connection shows up as an exception from accept_bi, which is the loop's
                // way out to the decrement below.
                break;
            }
            // Each stream gets its own coroutine, so a slow request does not hold up the next one
            // on the connection.
            asio::co_spawn(ex, self->serve(conn, peer, std::move(bi)), asio::detached);
        }
        --connections_[peer];
    }

private:
    asio::awaitable<void> serve(std::shared_ptr<net::Connection> conn, std::string peer, net::BiStream bi) {
        try {
            // Tested before anything is read: with 16 requests running, the next is answered 503
            // with its body unread.
            if (in_flight_[peer] >= limits_.requests_per_node) {
                co_await answer(bi, envelope(503, std::nullopt, "too many requests in flight"));
                co_return;
            }
            ++in_flight_[peer];
            // Lowers the count however handle ends, by return or by exception. It is made only
            // after the increment, so the 503 path above gives back nothing it did not take.
            struct Release {
                std::map<std::string, int>& m;
                std::string k;
                ~Release() { --m[k]; }
            } release{in_flight_, peer};
            co_await handle(conn, peer, bi);
        } catch (const std::exception&) {
            // A peer that went away mid-request is not the server's failure.
        }
    }

    // The answer has no length in front of it; finishing the stream is what marks its end.
    asio::awaitable<void> answer(net::BiStream& bi, const Json& env) {
        const std::string text = base::to_compact(env);
        co_await bi.send.write_all(bytes_of(text));
        bi.send.finish();
    }

    asio::awaitable<void> handle(std::shared_ptr<net::Connection> conn, const std::string& peer, net::BiStream& bi) {
        std::optional<std::vector<std::uint8_t>> raw;
        // A coroutine may not co_await inside a catch handler, so the failure is noted in a flag
        // and answered after the block. Any exception from the read becomes 413, while an empty
        // result means the time ran out and becomes 408.
        bool too_large = false;
        try {
            raw = co_await net::within(limits_.request_timeout, bi.recv.read_to_end(kRequestLimit));
        } catch (const std::exception&) {
            too_large = true;
        }
        if (too_large) {
            co_await answer(bi, envelope(413, std::nullopt, "request exceeds 8388608 bytes"));
            co_return;
        }
        if (!raw) {
            co_await answer(bi, envelope(408, std::nullopt, "request not complete in time"));
            co_return;
        }
        // Looked up after the body has arrived, so a member removed during that wait is already
        // refused. Closing the connection ends the peer's other streams too.
        const auto role = members_.role_of(peer);
        if (role == AllowlistRole::None) {
            conn->close(1, "");
            co_return;
        }
        Json request;
        try {
            request = base::parse_json(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
        } catch (const std::exception&) {
        }
        // A body that did not parse left request as null, which fails the first test here, so
        // broken JSON and wrong fields get the same 400.
        if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
            !request.contains("path") || !request["path"].is_string()) {
            co_await answer(bi, envelope(400, std::nullopt, "not a request"));
            co_return;
        }
        server::ApiRequest req;
        req.method = request["method"].get<std::string>();
        req.path = request["path"].get<std::string>();
        if (auto b = request.find("body"); b != request.end() && !b->is_null()) req.body = *b;
        // Set here and never taken from the request, so a peer cannot pass itself off as local.
        req.origin = server::RequestOrigin::Remote;
        if (role == AllowlistRole::Read && req.method != "GET") {
            co_await answer(bi, envelope(403, std::nullopt, "this device may only read this library"));
            co_return;
        }
        // PDF downloads leave the envelope format here, after the role check, because their bytes
        // follow the header on the stream.
        if (req.method == "GET") {
            if (auto pdf = pdf_download(req.path)) {
                co_await serve_pdf(bi, pdf->first, pdf->second);
                co_return;
            }
        }
        // Library work blocks, so it runs on the pool and the event loop stays free for other
        // peers.
        auto job = [this, req] { return server::route_request(state_, req); };
        server::RouteResult result = co_await p2p::run_blocking(*pool_, std::move(job));
        // Counts every routed request other than a GET, even one the router turned down. The
        // request keeps its place in flight until the connection closes.
        if (req.method != "GET" && stall_ > 0) {
            --stall_;
            // The request ran; its answer is lost on the way.
            co_await conn->closed();
            co_return;
        }
        if (result.ok()) {
            Json env = Json::object();
            env["status"] = 200;
            env["body"] = result.value();
            co_await answer(bi, env);
        } else {
            co_await answer(bi, envelope(result.error().status, std::nullopt, result.error().detail));
        }
    }

    // Only a file inside the PDF folder is ever read, whatever the library's rows say.
    asio::awaitable<void> serve_pdf(net::BiStream& bi, const std::string& encoded_id, const std::string& query) {
        // Asks the router in-process, as a local caller, where the file lies; the path is used
        // below and is not sent to the peer. pdf_download let no raw slash or question mark into
        // the id, so it stays one path segment.
        server::ApiRequest lookup{"GET", "/api/papers/" + encoded_id + "/pdf-path" + query, std::nullopt,
                                  server::RequestOrigin::Local};
        auto job = [this, lookup] { return server::route_request(state_, lookup); };
        server::RouteResult found = co_await p2p::run_blocking(*pool_, std::move(job));
        // Compact JSON escapes line breaks inside strings, so the first newline on the stream ends
        // the header and the file's bytes begin right after it.
        auto header_line = [](const Json& h) { return base::to_compact(h) + "\n"; };
        if (!found.ok()) {
            const std::string line = header_line(envelope(found.error().status, std::nullopt, found.error().detail));
            co_await bi.send.write_all(bytes_of(line));
            bi.send.finish();
            co_return;
        }
        std::error_code ec;
        // Both paths are resolved through symbolic links before they are compared, so a link
        // inside the folder that points elsewhere is judged by its target.
        const fs::path root = fs::canonical(state_.pdf_dir, ec);
        const fs::path file = fs::canonical(found.value()["path"].get<std::string>(), ec);
        const auto rel = file.lexically_relative(root);
        std::ifstream in;
        // With root /d/p, the file /d/p/a.pdf gives "a.pdf" and is opened, while /d/x gives "../x"
        // and is refused. The stream then stays closed, and the test below must see that as a
        // failure.
        if (!ec && !rel.empty() && *rel.begin() != ".." && fs::is_regular_file(file, ec)) in.open(file, std::ios::binary);
        if (!in) {
            const std::string line = header_line(envelope(404, std::nullopt, "PDF file not found on disk"));
            co_await bi.send.write_all(bytes_of(line));
            bi.send.finish();
            co_return;
        }
        const auto size = fs::file_size(file, ec);
        Json header = envelope(200, std::nullopt, std::nullopt);
        header["size"] = size;
        // Reckoned at 20,000,000 bytes a second, so a file of 50,000,000 bytes gives 2.5.
        header["eta_seconds"] = static_cast<double>(size) / 20e6;
        const std::string line = header_line(header);
        co_await bi.send.write_all(bytes_of(line));
        std::vector<char> buf(kPiece);
        std::uint64_t sent = 0;
        // The announced size is the ceiling, so a file that grows meanwhile is not sent past it,
        // and one that shrinks ends the stream early. 150,000 bytes go out as 65,536, 65,536 and
        // 18,928.
        while (sent < size && in) {
            in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, size - sent)));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            co_await bi.send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
            sent += n;
        }
        bi.send.finish();
    }

    core::AppState& state_;
    MemberList members_;
    std::shared_ptr<base::rt::WorkerPool> pool_;
    LaneLimits limits_;
    std::map<std::string, int> connections_;
    std::map<std::string, int> in_flight_;
    int stall_ = 0;
};

// Hands console lines to the server coroutine. Its fields change only in handlers run by the event
// loop, so it needs no lock; other threads must post to the loop.
struct Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : signal(ex) {}
    std::deque<std::string> lines;
    bool closed = false;
    net::detail::Signal signal;
};

}  // namespace

int run_lane_server(const Args& a) {
    if (!a.has("--data")) throw Usage("--data is required");
    const fs::path data = fs::absolute(a.one("--data"));
    // The library, set up as the application's start-up does, in the server's own directory.
    ::setenv("NORVEX_DATA_DIR", data.c_str(), 1);
    core::prepare_data_dir(data);
    core::AppState state = core::app_state_for(data);
    {
        auto conn = core::open_db(state.db->db_file());
        // Runs before the node is bound, so no request can meet a library with an old schema.
        core::run_migrations(conn);
    }
    if (auto actor = share::model::load_or_create_device_actor(data)) share::model::set_device_actor(std::move(*actor));
    LaneLimits limits;
    if (a.has("--request-timeout-ms")) limits.request_timeout = std::chrono::milliseconds(std::stol(a.one("--request-timeout-ms")));

    asio::io_context io;
    Inbox inbox(io.get_executor());
    std::optional<p2p::SyncNode> node;
    std::shared_ptr<LaneServer> server;
    int rc = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto o = node_options(a);
        p2p::BindOptions bind;
        bind.bind = o.bind;
        bind.direct_paths = o.direct_paths;
        node.emplace(co_await p2p::bind_sync_node(io, std::move(o.relay), o.secret_key.clone(), bind));
        server = std::make_shared<LaneServer>(state, data / core::data_layout::kRelayAllowlistFile, node->pool, limits);
        // Installed before the ready line is printed, so a test that waits for that line finds the
        // lane in place.
        node->api_slot->install(server);
        say(base::to_compact(Json{{"event", "ready"},
                                  {"node", node->endpoint()->node_id().hex()},
                                  {"ticket", p2p::NodeTicket{node->endpoint()->node_addr()}.encode()}}));
        for (;;) {
            while (inbox.lines.empty() && !inbox.closed) co_await inbox.signal.wait();
            // Reached with no lines only once the inbox is closed, so commands queued before the
            // end of input are still carried out.
            if (inbox.lines.empty()) break;
            std::istringstream in(inbox.lines.front());
            inbox.lines.pop_front();
            std::string cmd;
            in >> cmd;
            if (cmd == "quit") break;
            if (cmd == "stall") {
                // "stall" alone keeps this 1, and "stall 3" sets 3. The number replaces the
                // remaining count and does not add to it.
                int n = 1;
                in >> n;
                server->stall_writes(n);
                say(R"({"ok":true})");
            } else {
                say(base::to_compact(Json{{"error", "unknown command " + cmd}}));
            }
        }
        co_await node->endpoint()->close();
    }, [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::cerr << "norvex-p2p-harness: lane server failed: " << x.what() << "\n";
            }
            rc = 1;
        }
        // The signal wait and any open peer coroutines would keep run() going, so the loop is
        // stopped outright once the server coroutine ends.
        io.stop();
    });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        // A signal takes the same way out as the end of input, so the endpoint is still closed
        // properly.
        inbox.closed = true;
        inbox.signal.notify();
    });
    // getline blocks, so it has a thread of its own, and each line is posted to the loop as a
    // copy. When standard input ends, the server shuts down.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            asio::post(io, [&inbox, line] {
                inbox.lines.push_back(line);
                inbox.signal.notify();
            });
        }
        asio::post(io, [&inbox] {
            inbox.closed = true;
            inbox.signal.notify();
        });
    });
    reader.detach();
    io.run();
    std::fflush(nullptr);
    // The detached reader may still sit in getline with references to io and inbox, so the process
    // ends here without running destructors. _Exit need not flush C streams, hence the fflush
    // before it, and the function never returns.
    std::_Exit(rc);
}

}  // namespace norvex::harness
