#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "appconfig/assets.hpp"
#include "base/rt.hpp"
#include "appconfig/security_policy.hpp"
#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::tools {

// The plain-HTTP side of the front end, for testing it in a browser: the embedded files and
// "/api/…" answered by the in-process router. A test tool, not an API server: it listens on
// 127.0.0.1 only, accepts only its own Host and Origin (and those of the front end's
// development server), and takes JSON bodies, or a multipart upload that it turns into the
// route's JSON body (tools/dev/multipart.hpp).
struct ServeOptions {
    std::uint16_t port = 5181;  // 0: any free port
    std::uint16_t dev_server_port = 5180;
    // A request's line and headers must be complete this long after its first byte, and its
    // body this long after the headers; a socket that is slower is closed. Together with the
    // number of connections served at once, this keeps a few slow sockets from holding every
    // worker.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};
    std::size_t workers = 64;
    // How long an idle connection is kept for its next request; answers announce it (whole
    // seconds) in their Keep-Alive header, so a client stops reusing a connection before the
    // server closes it rather than sending into a closing socket.
    std::chrono::seconds keep_alive{5};
    // The clock the keep-alive time runs on (tests move a manual one; waiting on the socket
    // itself is always in real time).
    const base::rt::Clock* clock = &base::rt::system_clock();
    // Bodies longer than this are refused from their Content-Length, before any byte is read:
    // `max_body` on the routes that take an upload (and the command endpoint, whose `api` calls
    // carry them), `max_json_body` on every other route.
    std::size_t max_body = appconfig::kMaxRequestBytes;
    std::size_t max_json_body = appconfig::kMaxJsonBodyBytes;
};

// The two PDF paths a browser reads over plain HTTP, where the desktop shell answers its own
// scheme: a stored PDF of a paper version, and an outside PDF through the proxy.
struct ServePdfs {
    // The file's bytes, or none when the paper has no PDF for that version.
    std::function<std::optional<std::string>(const std::string& source_id, std::optional<std::int64_t> version)> stored;
    // Status and body, as the shell's proxy answers (arXiv hosts only).
    std::function<std::pair<int, std::string>(const std::string& url)> proxy;
};

// The file name a project's export is saved under, as the page proposes it: the project's name
// without any of :/\*?"<>|, each run of white space one "_", lower-cased, then `extension`; a
// name that leaves nothing, or nothing usable as one file name, gives "project-<id>".
std::string export_file_name(std::string_view project_name, std::int64_t id, std::string_view extension);

// The Content-Disposition of a download saved as `file_name`: a quoted filename for a plain
// ASCII name; otherwise only the UTF-8 filename* form, since a page reading the header through
// fetch sees its bytes as Latin-1 and falls back to its own name when no plain one is given.
std::string attachment_disposition(std::string_view file_name);

// Called on the server's connection threads.
using ApiRouter = std::function<server::RouteResult(const server::ApiRequest&)>;

// Whether a request's Host and Origin headers name this server (or the development server
// that forwards to it). An absent Origin is a same-origin navigation or a tool. A request with
// more than one Host or Origin header never gets here (400).
bool serve_request_allowed(const std::string& host, const std::optional<std::string>& origin, std::uint16_t port,
                           std::uint16_t dev_port);

// An IPC command of the page's bridge answered over loopback (POST /ipc/<name>, the command's
// arguments as the body): the reply envelope, or none for a command it does not know.
using ServeCommands = std::function<std::optional<std::string>(const std::string& name, const base::Json& args)>;

// Serves until `stop` is set; prints "serving http://127.0.0.1:<port>/" once listening.
int serve_http(const appconfig::AssetProvider& assets, const ApiRouter& router, const ServeOptions& options,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* stop = nullptr,
               const ServePdfs* pdfs = nullptr, const ServeCommands* commands = nullptr);

int serve_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
