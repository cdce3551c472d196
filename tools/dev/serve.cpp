#include "tools/dev/serve.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "appconfig/embedded/embedded_assets.hpp"
#include "appconfig/security_policy.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/service/app_db.hpp"
#include "core/service/app_state.hpp"
#include "core/service/files.hpp"
#include "core/sources/pdf_proxy.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/versions.hpp"
#include "server/handlers/import_export.hpp"
#include "server/journal/journal.hpp"
#include "server/router/read_only.hpp"
#include "server/routes/groups.hpp"
#include "share/model/device_actor.hpp"
#include "tools/dev/dev_commands.hpp"
#include "tools/dev/multipart.hpp"
#include "tools/dev/share_side.hpp"
#include "app/commands/api_request.hpp"
#include "app/shell/ipc/ipc.hpp"

namespace norvex::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWriteTimeout{5000};
constexpr int kRequestsPerConnection = 100;
// While a connection waits for a worker, the ones holding workers without doing anything for
// them give way: an idle one (between requests, or before its first) after this long,
constexpr std::chrono::milliseconds kPressedIdle{100};
// one still sending its request line and headers after this long, and its body after this.
constexpr std::chrono::milliseconds kPressedHeaders{1000};
constexpr std::chrono::milliseconds kPressedBody{10000};
// How often a waiting connection looks whether others wait for its worker.
constexpr std::chrono::milliseconds kPressureSlice{50};

std::atomic<bool> g_stop{false};

// The HTTP library compresses every text answer with its slowest Brotli setting when the
// browser offers br: seconds for a large paper list or the main bundle, on a loopback connection
// where compression saves nothing. An answer of known length from a provider goes out as it is.
void set_uncompressed(httplib::Response& res, std::string body, const std::string& type) {
    // A provider of length 0 reads to the library as one of unknown length, and the answer never ends.
    if (body.empty()) return res.set_content(body, type);
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), type,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
                             });
}

// The server's own refusals quote what they were sent (a parser's message holds the bytes it
// stopped at); the text is display-only, so bytes that are not UTF-8 become U+FFFD. Route
// outcomes arrive writable already.
void json_error(httplib::Response& res, int status, const std::string& detail) {
    base::Json body = base::Json::object();
    body["detail"] = base::decode_utf8_lossy(detail);
    res.status = status;
    set_uncompressed(res, base::to_compact(body), "application/json");
}

// A share route's failure, as the `share_api` command rejects with it: {"status", "detail"}.
void share_route_error(httplib::Response& res, int status, const std::string& detail) {
    base::Json body = base::Json::object();
    body["status"] = status;
    body["detail"] = base::decode_utf8_lossy(detail);
    res.status = status;
    set_uncompressed(res, base::to_compact(body), "application/json");
}

// Waits for `events` on the socket until `until`; false when the time ran out.
bool wait_socket(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        // Readiness, a hang-up or an error: the next read or write reports which.
        return r > 0;
    }
}

void socket_address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// The workers, counting the connections that wait for one. Each connection keeps its worker
// from its first byte to its last, so sockets that only hold a connection open (reconnecting as
// soon as they are closed) would otherwise take every worker in turn.
class CountingPool final : public httplib::TaskQueue {
public:
    explicit CountingPool(std::size_t n) : pool_(n) {}
    void enqueue(std::function<void()> fn) override {
        waiting_.fetch_add(1);
        pool_.enqueue([this, fn = std::move(fn)] {
            waiting_.fetch_sub(1);
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }
    bool someone_waits() const { return waiting_.load() > 0; }

private:
    httplib::ThreadPool pool_;
    std::atomic<std::size_t> waiting_{0};
};

// A connection's socket as the request parser reads it. The library's own socket stream
// limits each read, not a request, so a client sending one byte now and then would hold its
// worker for as long as it liked; here every read of a request waits only until the deadline
// of the part being read (headers, then body), and an earlier one while other connections wait
// for a worker.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, const CountingPool* pool) : fd_(fd), pool_(pool) {}

    // The part's deadline, and the one that holds while others wait for a worker.
    void set_deadline(Clock::time_point t, Clock::time_point pressed) {
        deadline_ = t;
        pressed_deadline_ = pressed;
    }

    bool is_readable() const override {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline_) return false;
            if (now >= pressed_deadline_ && pool_ != nullptr && pool_->someone_waits()) return false;
            if (wait_socket(fd_, POLLIN, std::min(deadline_, now + kPressureSlice))) return true;
        }
    }
    bool is_writable() const override { return wait_socket(fd_, POLLOUT, Clock::now() + kWriteTimeout); }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(fd_, false, ip, port); }
    ::socket_t socket() const override { return fd_; }

private:
    int fd_;
    const CountingPool* pool_;
    Clock::time_point deadline_ = Clock::now();
    Clock::time_point pressed_deadline_ = Clock::now();
};

// The connection a worker serves; the library runs one connection on one worker thread from
// start to end, so the request hooks find theirs here.
struct Connection {
    DeadlineStream stream;
    bool close_after = false;  // the rest of what the client sent is not a request
};
thread_local Connection* t_connection = nullptr;

class GuardedServer final : public httplib::Server {
public:
    explicit GuardedServer(const ServeOptions& options) : options_(options) {
        new_task_queue = [this, n = std::max<std::size_t>(options.workers, 1)] {
            auto* pool = new CountingPool(n);
            pool_.store(pool);
            return pool;
        };
        set_payload_max_length(options.max_body);
        set_keep_alive_timeout(std::max<std::time_t>(options.keep_alive.count(), 1));
        set_keep_alive_max_count(kRequestsPerConnection);
    }

private:
    bool process_and_close_socket(::socket_t sock) override {
        Connection connection{DeadlineStream(sock, pool_.load())};
        t_connection = &connection;
        bool ok = true;
        for (int served = 0; served < kRequestsPerConnection; ++served) {
            if (!wait_for_request(sock)) break;
            const auto now = Clock::now();
            connection.stream.set_deadline(now + options_.header_timeout, now + kPressedHeaders);
            bool closed = false;
            ok = process_request(connection.stream, served + 1 == kRequestsPerConnection, closed, nullptr);
            if (!ok || closed || connection.close_after) break;
        }
        t_connection = nullptr;
        if (connection.close_after) discard_rest(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // The first byte of the next request, within the keep-alive time and while serving (looked
    // at in short slices, so stopping never waits for an idle browser), and only briefly while
    // other connections wait for a worker.
    bool wait_for_request(int sock) const {
        // The keep-alive deadline runs on the server's clock (a test steps it); the slices and
        // the pressure check are real time, since they are about sockets and waiting workers.
        const base::rt::Clock& clock = *options_.clock;
        const auto until = clock.now() + std::max(options_.keep_alive, std::chrono::seconds(1));
        const auto start = Clock::now();
        const CountingPool* pool = pool_.load();
        while (is_running()) {
            const auto left = until - clock.now();
            if (left <= Clock::duration::zero()) return false;
            const auto slice = Clock::now() + std::min<Clock::duration>(left, kPressureSlice);
            if (wait_socket(sock, POLLIN, slice)) return true;
            if (Clock::now() - start >= kPressedIdle && pool != nullptr && pool->someone_waits()) return false;
        }
        return false;
    }

    // Closing with unread bytes makes the kernel reset the connection, and the client may lose
    // the refusal it has not read yet; so stop sending, and read and drop what still comes for
    // a short while. Nothing of it is kept.
    static void discard_rest(int sock) {
        ::shutdown(sock, SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(2000);
        char sink[16384];
        while (wait_socket(sock, POLLIN, until)) {
            const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }

    const ServeOptions& options_;
    std::atomic<CountingPool*> pool_{nullptr};  // made by the library when it starts listening
};

// Whether the request goes to a route that takes an uploaded file as base64 (or a multipart
// form turned into one), or to the command endpoint.
bool takes_upload(const httplib::Request& req) {
    const std::string& p = req.path;
    if (p.rfind("/ipc/", 0) == 0) return true;
    if (req.method == "POST") {
        return p == "/api/papers/import/pdf" || p == "/api/papers/import/bibtex" ||
               p == "/api/projects/import/preview" || p == "/api/projects/import/commit";
    }
    return req.method == "PUT" && p.rfind("/api/papers/", 0) == 0 && p.size() > 16 && p.ends_with("/pdf");
}

// The request's refusal before its body is read, or none. Only one Host may name the server
// (a second one could be what a proxy in between reads), a body must say its length, and that
// length must be within the cap of its route.
std::optional<std::pair<int, std::string>> refuse_request(const httplib::Request& req, std::uint16_t port,
                                                          const ServeOptions& options) {
    if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Origin") > 1)
        return std::pair{400, std::string("request refused: more than one Host or Origin header")};
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!serve_request_allowed(req.get_header_value("Host"), origin, port, options.dev_server_port))
        return std::pair{403, std::string("request refused: unexpected Host or Origin")};
    if (req.has_header("Transfer-Encoding"))
        return std::pair{411, std::string("a request body must be sent with a Content-Length")};
    if (req.get_header_value_count("Content-Length") > 1)
        return std::pair{400, std::string("request refused: more than one Content-Length header")};
    if (req.has_header("Content-Length")) {
        const std::string text = req.get_header_value("Content-Length");
        if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::pair{400, std::string("request refused: Content-Length is not a number")};
        const std::size_t cap = takes_upload(req) ? options.max_body : std::min(options.max_body, options.max_json_body);
        if (std::stoull(text) > cap)
            return std::pair{413, "request body exceeds the limit of " + std::to_string(cap) + " bytes"};
    }
    return std::nullopt;
}

// "version" of the stored-PDF path: decimal, at least 1 (the shell's scheme takes the same).
std::optional<std::int64_t> parse_version_param(const std::string& text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = std::stoll(std::string(t));
    if (v < 1) return std::nullopt;
    return v;
}

// The browser's form of a project export: a GET of a format word without "dest_path", or the
// archive POST whose body names none. Ids that are not digits go to the route, which refuses
// them.
struct ExportDownload {
    std::string id;
    std::string format;  // the route's format word, or "nvproj" for the archive
};

std::optional<ExportDownload> export_download_form(const httplib::Request& req, const std::optional<base::Json>& body) {
    constexpr std::string_view kPrefix = "/api/projects/";
    std::string_view path = req.path;
    if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
    path.remove_prefix(kPrefix.size());
    const size_t digits = path.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || digits > 18) return std::nullopt;
    const std::string id(path.substr(0, digits));
    const std::string_view rest = path.substr(digits);
    if (req.method == "GET" && !req.has_param("dest_path")) {
        for (const char* word : {"bibtex", "zotero", "obsidian"})
            if (rest == std::string("/export/") + word) return ExportDownload{id, word};
    }
    if (req.method == "POST" && rest == "/export" && (!body || (body->is_object() && !body->contains("dest_path"))))
        return ExportDownload{id, "nvproj"};
    return std::nullopt;
}

// A folder only this user can enter (mkdtemp makes it 0700), removed with everything in it.
class PrivateTempDir {
public:
    PrivateTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "norvex-export-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) base::throw_io_error(errno, "create", tmpl);
        path_ = tmpl;
    }
    ~PrivateTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The routes only ever write an export to a path they are given; for the browser that path is
// a private temporary file whose bytes become the answer and which is gone before it is sent.
void answer_export_download(const ApiRouter& router, const ExportDownload& d, std::optional<base::Json> body,
                            httplib::Response& res) {
    struct Kind {
        const char* format;
        const char* extension;
        const char* type;
    };
    static constexpr Kind kKinds[] = {{"bibtex", ".bib", "text/x-bibtex; charset=utf-8"},
                                      {"zotero", ".json", "application/vnd.citationstyles.csl+json"},
                                      {"obsidian", ".md", "text/markdown; charset=utf-8"},
                                      {"nvproj", ".nvproj", "application/zip"}};
    const Kind& kind = *std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return d.format == k.format; });
    const std::string project_path = "/api/projects/" + d.id;
    server::RouteResult project = router(server::ApiRequest{"GET", project_path, std::nullopt});
    if (!project.ok()) return json_error(res, project.error().status, project.error().detail);
    const base::Json& name = project.value()["name"];
    std::string bytes;
    try {
        PrivateTempDir dir;
        const auto file = dir.path() / (std::string("export") + kind.extension);
        server::ApiRequest r{"POST", project_path + "/export", std::nullopt};
        if (d.format == "nvproj") {
            base::Json b = body ? std::move(*body) : base::Json::object();
            b["dest_path"] = file.string();
            r.body = std::move(b);
        } else {
            r = {"GET", project_path + "/export/" + d.format + "?dest_path=" + base::percent_encode(file.string()), std::nullopt};
        }
        server::RouteResult written = router(r);
        if (!written.ok()) return json_error(res, written.error().status, written.error().detail);
        // The route gives the file its usual mode; inside the 0700 folder no one else could
        // reach it, and from here until it is removed it is the owner's alone.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        bytes = base::read_file(file);
    } catch (const std::exception& e) {
        return json_error(res, 500, e.what());
    }
    res.status = 200;
    set_uncompressed(res, std::move(bytes), kind.type);
    res.set_header("Content-Disposition",
                   attachment_disposition(export_file_name(name.is_string() ? name.get<std::string>() : "",
                                                           std::stoll(d.id), kind.extension)));
}

}  // namespace

bool serve_request_allowed(const std::string& host, const std::optional<std::string>& origin, std::uint16_t port,
                           std::uint16_t dev_port) {
    auto ours = [&](std::string_view authority) {
        for (auto p : {port, dev_port})
            for (auto name : {"127.0.0.1", "localhost"})
                if (authority == std::string(name) + ":" + std::to_string(p)) return true;
        return false;
    };
    if (!ours(host)) return false;
    if (!origin) return true;
    constexpr std::string_view kHttp = "http://";
    return origin->rfind(kHttp, 0) == 0 && ours(std::string_view(*origin).substr(kHttp.size()));
}

std::string export_file_name(std::string_view project_name, std::int64_t id, std::string_view extension) {
    std::string stem;
    bool in_space = false;
    for (size_t pos = 0; pos < project_name.size();) {
        const char32_t c = base::next_code_point(project_name, pos);
        // Removed before the white space is joined, so "a : b" has one run of it.
        if (c == U':' || c == U'/' || c == U'\\' || c == U'*' || c == U'?' || c == U'"' || c == U'<' || c == U'>' ||
            c == U'|')
            continue;
        // The page's rule is a JavaScript \s: White_Space without U+0085, with U+FEFF.
        if ((base::is_white_space(c) && c != 0x85) || c == 0xFEFF) {
            if (!in_space) stem += '_';
            in_space = true;
            continue;
        }
        in_space = false;
        base::append_utf8(stem, c);
    }
    stem = base::to_lower(stem);
    // What the page would propose may still be no safe single name (".", "..x", a control
    // character); the download never carries a path piece.
    std::string name = stem + std::string(extension);
    if (stem.empty() || !core::validate_file_name(name)) name = "project-" + std::to_string(id) + std::string(extension);
    return name;
}

std::string attachment_disposition(std::string_view file_name) {
    const bool plain = std::all_of(file_name.begin(), file_name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (!plain) return "attachment; filename*=UTF-8''" + base::percent_encode(file_name);
    std::string quoted;
    for (const char c : file_name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "attachment; filename=\"" + quoted + "\"";
}

int serve_http(const appconfig::AssetProvider& assets, const ApiRouter& router, const ServeOptions& options,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* stop, const ServePdfs* pdfs,
               const ServeCommands* commands) {
    GuardedServer server(options);
    std::uint16_t port = options.port;
    const auto policy = appconfig::release_csp();

    // Runs once the headers are read and before any byte of the body.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (t_connection) {
            const auto now = Clock::now();
            t_connection->stream.set_deadline(now + options.body_timeout, now + kPressedBody);
        }
        if (auto refusal = refuse_request(req, port, options)) {
            json_error(res, refusal->first, refusal->second);
            if (t_connection) t_connection->close_after = true;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto api = [&](const httplib::Request& req, httplib::Response& res) {
        server::ApiRequest r;
        r.method = req.method;
        r.path = req.target;
        if (req.is_multipart_form_data()) {
            std::vector<FormPart> parts;
            for (const auto& [name, part] : req.files) parts.push_back({name, part.filename, part.content});
            QueryPairs query(req.params.begin(), req.params.end());
            auto converted = multipart_upload_body(parts, query);
            if (auto* refused = std::get_if<UploadRefusal>(&converted))
                return json_error(res, refused->status, refused->detail);
            r.body = std::move(std::get<base::Json>(converted));
        } else if (!req.body.empty()) {
            auto type = base::ascii_lower(req.get_header_value("Content-Type"));
            if (type.rfind("application/json", 0) != 0) return json_error(res, 415, "only JSON bodies are accepted");
            try {
                r.body = base::parse_json(req.body);
            } catch (const std::exception& e) {
                return json_error(res, 400, e.what());
            }
            if (r.body->is_null()) r.body.reset();
        }
        if (!router) return json_error(res, 501, "the API router is not part of this build");
        if (auto download = export_download_form(req, r.body)) return answer_export_download(router, *download, std::move(r.body), res);
        server::RouteResult o = router(r);
        if (!o.ok()) {
            if (is_share_request(r)) return share_route_error(res, o.error().status, o.error().detail);
            return json_error(res, o.error().status, o.error().detail);
        }
        res.status = 200;
        set_uncompressed(res, o.compact(), "application/json");
    };
    // Registered before the API pattern, which would take them otherwise.
    if (pdfs && pdfs->stored) {
        server.Get(R"(/api/papers/(.+)/pdf)", [pdfs](const httplib::Request& req, httplib::Response& res) {
            std::optional<std::int64_t> version;
            if (req.has_param("version")) {
                version = parse_version_param(req.get_param_value("version"));
                if (!version) return json_error(res, 400, "version must be a whole number of at least 1");
            }
            std::optional<std::string> bytes;
            try {
                bytes = pdfs->stored(req.matches[1], version);
            } catch (const std::exception&) {
                bytes.reset();
            }
            if (!bytes) return json_error(res, 404, "no stored PDF for this paper version");
            set_uncompressed(res, std::move(*bytes), "application/pdf");
        });
    }
    if (pdfs && pdfs->proxy) {
        server.Get("/api/pdf/proxy", [pdfs](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("url")) return json_error(res, 400, "url is required");
            auto [status, body] = pdfs->proxy(req.get_param_value("url"));
            if (status != 200) return json_error(res, status, "the PDF could not be fetched through the proxy");
            set_uncompressed(res, std::move(body), "application/pdf");
        });
    }

    // The page tests' bridge: an IPC command over loopback, answered in the bridge's envelope. The
    // pre-routing check has already refused a foreign Host or Origin.
    if (commands && *commands) {
        server.Post(R"(/ipc/([a-z_]+))", [commands](const httplib::Request& req, httplib::Response& res) {
            base::Json args;
            try {
                args = req.body.empty() ? base::Json::object() : base::parse_json(req.body);
            } catch (const std::exception& e) {
                return json_error(res, 400, e.what());
            }
            auto reply = (*commands)(req.matches[1], args);
            if (!reply) return json_error(res, 404, "unknown command");
            res.status = 200;
            set_uncompressed(res, std::move(*reply), "application/json");
        });
    }

    const char* api_pattern = R"(/api(/.*)?)";
    server.Get(api_pattern, api);
    server.Post(api_pattern, api);
    server.Put(api_pattern, api);
    server.Patch(api_pattern, api);
    server.Delete(api_pattern, api);

    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        // The asset rules are those of the application's own origin; only the answer's origin
        // header is this server's.
        auto r = appconfig::serve_app_asset(assets, std::string(appconfig::kAppOrigin) + req.target, policy);
        res.status = r.status;
        std::string type = "application/octet-stream";
        for (auto& [k, v] : r.headers) {
            if (base::ascii_iequals(k, "Content-Type")) {
                type = v;
            } else if (!base::ascii_iequals(k, "Access-Control-Allow-Origin")) {
                res.set_header(k, v);
            }
        }
        set_uncompressed(res, std::move(r.body), type);
    });

    int bound = options.port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (bound <= 0) {
        err << "norvex-dev serve: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    port = static_cast<std::uint16_t>(bound);
    out << "serving http://127.0.0.1:" << port << "/" << std::endl;
    std::thread watcher;
    if (stop) {
        watcher = std::thread([&] {
            while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            server.stop();
        });
    }
    server.listen_after_bind();
    if (watcher.joinable()) watcher.join();
    return 0;
}

int serve_command(std::span<const std::string> args_in, std::ostream& out, std::ostream& err) {
    ServeOptions opts;
    std::vector<std::string> args(args_in.begin(), args_in.end());
    DevShareOptions share_opts;
    DevCommandOptions command_opts;
    if (auto bad = take_dev_share_args(args, share_opts)) {
        err << "norvex-dev serve: " << *bad << "\n";
        return 2;
    }
    if (auto bad = take_dev_command_args(args, command_opts)) {
        err << "norvex-dev serve: " << *bad << "\n";
        return 2;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size()) {
            try {
                auto v = std::stoul(args[++i]);
                if (v > 65535) throw std::out_of_range("port");
                opts.port = static_cast<std::uint16_t>(v);
            } catch (const std::exception&) {
                err << "norvex-dev serve: --port takes a number from 0 to 65535\n";
                return 2;
            }
        } else {
            err << "usage: norvex-dev serve [--port N] [--p2p-bind ADDR:PORT]... [--p2p-no-direct] [--relay-ca FILE]"
                   " [--remote-dial-timeout-ms N] [--remote-answer-timeout-ms N] [--package-update FILE]\n";
            return 2;
        }
    }
    std::optional<core::AppState> state;
    std::filesystem::path dir;
    try {
        // The library the routes work on, set up as the application's start-up does.
        dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        core::prepare_data_dir(dir);
        state = core::app_state_for(dir);
        core::remove_abandoned_staging(state->pdf_dir);
        std::error_code tmp_ec;
        const auto tmp = std::filesystem::temp_directory_path(tmp_ec);
        if (!tmp_ec) server::remove_abandoned_temp_archives(tmp);
        auto conn = core::open_db(state->db->db_file());
        core::run_migrations(conn);
        if (auto actor = share::model::load_or_create_device_actor(dir)) share::model::set_device_actor(std::move(*actor));
    } catch (const std::exception& e) {
        err << "norvex-dev serve: " << e.what() << "\n";
        return 1;
    }
    // The journal and the share sync run as in the application: a pass now, then after the
    // writes that succeed. The journal is stopped and joined on the way out of this function,
    // before the statics a pass uses are destroyed; the share side goes before it.
    static base::rt::Notifier journal_changed;
    static base::rt::Notifier library_changed;
    server::JournalThread journal(state->db, server::journal_dir(), journal_changed);
    std::unique_ptr<server::ShareRuntime> share;
    try {
        share = start_dev_share_runtime(dir, *state, share_opts, &library_changed);
    } catch (const std::exception& e) {
        err << "norvex-dev serve: " << e.what() << "\n";
        return 1;
    }
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    appconfig::AssetProvider assets(appconfig::embedded_asset_table());
    ApiRouter router = [&state, &share](const server::ApiRequest& r) {
        if (is_share_request(r)) {
            // On the share pool, as `share_api` runs it.
            server::RouteResult result = share->pool().submit([&] { return share->handle(r); }).get();
            if (result.ok() && app::share_request_wakes(r)) {
                library_changed.notify();
                journal_changed.notify();
            }
            return result;
        }
        server::RouteResult result = server::route_request(*state, r);
        if (result.ok() && !server::is_read_only_api_request(r)) {
            library_changed.notify();
            journal_changed.notify();
        }
        return result;
    };
    // The window's other commands, the remote ones over the share node once it is bound.
    DevCommands others([&share] { return share->endpoint_when_bound(); }, std::move(command_opts));
    ServeCommands commands = [&router, &others](const std::string& name,
                                                const base::Json& command_args) -> std::optional<std::string> {
        if (name != "api" && name != "share_api") return others(name, command_args);
        const base::Json* raw = base::json_member(command_args, "req");
        server::ApiRequest req;
        try {
            if (raw == nullptr) throw std::invalid_argument("missing field `req`");
            req = app::read_api_request(*raw);
        } catch (const std::exception& e) {
            return app::shell::reply_envelope(false, base::Json(std::string(e.what())));
        }
        if (is_share_request(req) != (name == "share_api")) {
            return app::shell::reply_envelope(false, base::Json(name + ": not a route of this command"));
        }
        server::RouteResult result = router(req);
        if (!result.ok()) {
            base::Json e = base::Json::object();
            e["status"] = result.error().status;
            e["detail"] = result.error().detail;
            return app::shell::reply_envelope(false, std::move(e));
        }
        return app::shell::reply_envelope(true, result.value());
    };
    ServePdfs pdfs;
    pdfs.stored = [&state](const std::string& id, std::optional<std::int64_t> version) -> std::optional<std::string> {
        auto loc = core::with_app_db(*state->db, [&](base::sql::Connection& conn) {
            return core::get_pdf_for_version(conn, id, version);
        });
        if (!loc) return std::nullopt;
        // Files are named after the paper's own id, which the lookup resolved from the form asked.
        auto file = core::pdf_file_path(state->pdf_dir, loc->source_id, loc->version, loc->pdf_path);
        if (!file) return std::nullopt;
        return base::read_file(*file);
    };
    pdfs.proxy = [](const std::string& url) {
        core::ProxyAnswer a = core::serve_pdf_proxy(url);
        return std::pair{a.status, std::move(a.body)};
    };
    const int rc = serve_http(assets, router, opts, out, err, &g_stop, &pdfs, &commands);
    share->shutdown();
    return rc;
}

}  // namespace norvex::tools
