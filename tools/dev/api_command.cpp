#include "tools/dev/api_command.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "appconfig/security_policy.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config/config.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "server/routes/groups.hpp"
#include "tools/dev/share_side.hpp"

namespace norvex::tools {

namespace {

constexpr const char* kUsage = "usage: norvex-dev api [--p2p-bind ADDR:PORT]... [--relay-ca FILE] METHOD PATH [BODY | @FILE]\n";

// The request body of the command line; none for an absent argument or a JSON null.
std::optional<base::Json> read_body(const std::string& arg) {
    std::string text = arg;
    if (arg.starts_with("@")) {
        // The cap of every transport, checked before the file is read.
        const std::filesystem::path file = arg.substr(1);
        if (std::error_code ec; std::filesystem::is_regular_file(file, ec) &&
                                std::filesystem::file_size(file, ec) > appconfig::kMaxRequestBytes && !ec)
            throw std::length_error("the file exceeds the limit of " + std::to_string(appconfig::kMaxRequestBytes) +
                                    " bytes");
        text = base::read_file(file);
    }
    base::Json body = base::parse_json(text);
    if (body.is_null()) return std::nullopt;
    return body;
}

}  // namespace

int api_command(std::span<const std::string> args_in, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args(args_in.begin(), args_in.end());
    DevShareOptions share_opts;
    share_opts.run_loop = false;
    if (auto bad = take_dev_share_args(args, share_opts)) {
        err << "norvex-dev api: " << *bad << "\n";
        return 2;
    }
    if (args.size() < 2 || args.size() > 3) {
        err << kUsage;
        return 2;
    }
    server::ApiRequest request{args[0], args[1], std::nullopt};
    if (args.size() == 3) {
        try {
            request.body = read_body(args[2]);
        } catch (const std::exception& e) {
            err << "norvex-dev api: body: " << e.what() << "\n";
            return 2;
        }
    }
    std::filesystem::path dir;
    try {
        // The application's start-up: resolve and create the data directory, migrate the
        // library, then serve from per-operation connections.
        dir = core::data_dir();
        ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
        core::prepare_data_dir(dir);
        auto conn = core::open_db(core::db_path());
        core::run_migrations(conn);
    } catch (const std::exception& e) {
        err << "norvex-dev api: " << e.what() << "\n";
        return 1;
    }
    core::AppState state = core::app_state_for(dir);
    server::RouteResult result = server::RouteError(500, "no answer");
    if (is_share_request(request)) {
        // The share node binds as the application binds it, answers the one request and is shut
        // down again (its state reaches disk within the transport's deadline).
        try {
            auto share = start_dev_share_runtime(dir, state, share_opts, nullptr);
            result = share->pool().submit([&] { return share->handle(request); }).get();
            share->shutdown();
        } catch (const std::exception& e) {
            err << "norvex-dev api: " << e.what() << "\n";
            return 1;
        }
    } else {
        result = server::route_request(state, request);
    }
    if (result.ok()) {
        out << result.compact() << "\n";
        return 0;
    }
    base::Json failure = base::Json::object();
    failure["status"] = result.error().status;
    failure["detail"] = result.error().detail;
    out << base::to_compact(failure) << "\n";
    return 1;
}

}  // namespace norvex::tools
