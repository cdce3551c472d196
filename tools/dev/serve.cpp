#include "tools/dev/serve.hpp"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <thread>

#include "appconfig/embedded/embedded_assets.hpp"
#include "appconfig/security_policy.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "server/routes/groups.hpp"
#include "tools/dev/multipart.hpp"

namespace norvex::tools {

namespace {

std::atomic<bool> g_stop{false};

// The HTTP library compresses every text answer with its slowest Brotli setting when the
// browser offers br: seconds for a large paper list or the main bundle, on a loopback connection
// where compression saves nothing. An answer of known length from a provider goes out as it is.
void set_uncompressed(httplib::Response& res, std::string body, const std::string& type) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), type,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
                             });
}

void json_error(httplib::Response& res, int status, const std::string& detail) {
    base::Json body = base::Json::object();
    body["detail"] = detail;
    res.status = status;
    set_uncompressed(res, base::to_compact(body), "application/json");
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

int serve_http(const appconfig::AssetProvider& assets, const ApiRouter& router, const ServeOptions& options,
               std::ostream& out, std::ostream& err, const std::atomic<bool>* stop) {
    httplib::Server server;
    // Short keep-alive so that stopping does not wait for idle browser connections.
    server.set_keep_alive_timeout(1);
    std::uint16_t port = options.port;
    const auto policy = appconfig::release_csp();

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> origin;
        if (req.has_header("Origin")) origin = req.get_header_value("Origin");
        if (!serve_request_allowed(req.get_header_value("Host"), origin, port, options.dev_server_port)) {
            json_error(res, 403, "request refused: unexpected Host or Origin");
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
            auto converted = multipart_upload_body(parts);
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
        server::RouteResult o = router(r);
        if (!o.ok()) return json_error(res, o.error().status, o.error().detail);
        res.status = 200;
        set_uncompressed(res, base::to_compact(o.value()), "application/json");
    };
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

int serve_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    ServeOptions opts;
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
            err << "usage: norvex-dev serve [--port N]\n";
            return 2;
        }
    }
    std::optional<core::AppState> state;
    try {
        // The library the routes work on, set up as the application's start-up does.
        auto dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        core::prepare_data_dir(dir);
        state = core::app_state_for(dir);
        auto conn = core::open_db(state->db->db_file());
        core::run_migrations(conn);
    } catch (const std::exception& e) {
        err << "norvex-dev serve: " << e.what() << "\n";
        return 1;
    }
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    appconfig::AssetProvider assets(appconfig::embedded_asset_table());
    ApiRouter router = [&state](const server::ApiRequest& r) { return server::route_request(*state, r); };
    return serve_http(assets, router, opts, out, err, &g_stop);
}

}  // namespace norvex::tools
