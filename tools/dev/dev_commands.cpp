/*
 * Reads the dev server's command flags and runs the page's commands for it. Parsing takes its own
 * flags out of the argument list and fills the options, from which the command object sets up
 * remote connections, a worker pool and a dispatcher. A call passes through the dispatcher and
 * blocks until the responder delivers the reply envelope.
 */
#include "tools/dev/dev_commands.hpp"

#include <future>
#include <stdexcept>
#include <utility>

#include "app/remote/commands.hpp"
#include "base/files.hpp"

namespace norvex::tools {

namespace {

std::chrono::milliseconds millis_arg(const std::string& flag, const std::string& text) {
    std::size_t used = 0;
    long long v = -1;
    try {
        v = std::stoll(text, &used);
    } catch (const std::exception&) {
    }
    // The whole text must be used up, so "12x" fails with 2 of 3 characters read. Empty or
    // overflowing text makes the conversion throw, which leaves v at -1 and is refused here too.
    if (used != text.size() || v <= 0) throw std::invalid_argument(flag + " takes a positive number of milliseconds");
    return std::chrono::milliseconds(v);
}

app::PackageUpdateConfig package_update_from(const std::filesystem::path& file) {
    const base::Json j = base::parse_json(base::read_file(file));
    auto field = [&](const char* key) {
        const base::Json* v = base::json_member(j, key);
        if (v == nullptr || !v->is_string() || v->get<std::string>().empty()) {
            throw std::invalid_argument(file.string() + ": \"" + key + "\" must be a non-empty string");
        }
        return v->get<std::string>();
    };
    app::PackageUpdateConfig c;
    c.pubkey = field("pubkey");
    c.tools.tool_dir = field("tool_dir");
    c.tools.pkexec = field("pkexec");
    // The path is read now and captured by value, so a missing field fails at start-up and the
    // callable does not depend on the parsed JSON.
    c.executable = [exe = std::filesystem::path(field("executable"))] { return exe; };
    return c;
}

}  // namespace

std::optional<std::string> take_dev_command_args(std::vector<std::string>& args, DevCommandOptions& out) {
    std::vector<std::string> rest;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& flag = args[i];
            const bool ours =
                flag == "--remote-dial-timeout-ms" || flag == "--remote-answer-timeout-ms" || flag == "--package-update";
            if (!ours) {
                rest.push_back(flag);
                continue;
            }
            if (i + 1 >= args.size()) return flag + " takes a value";
            const std::string& value = args[++i];
            if (flag == "--remote-dial-timeout-ms") {
                out.remote.dial_timeout = millis_arg(flag, value);
            } else if (flag == "--remote-answer-timeout-ms") {
                out.remote.answer_timeout = millis_arg(flag, value);
            } else {
                out.package_update = package_update_from(value);
            }
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // Replaced only on success: after an error `args` is unchanged, though `out` may already hold
    // values from earlier flags.
    args = std::move(rest);
    return std::nullopt;
}

DevCommands::DevCommands(app::remote::TransportSource endpoint, DevCommandOptions options)
    : connections_(std::move(endpoint), options.remote), pool_(4), dispatcher_(pool_, app::wakeups()) {
    app::remote::add_remote_commands(dispatcher_, connections_, remote_workers_);
    if (options.package_update) app::add_package_update_commands(dispatcher_, std::move(*options.package_update));
}

DevCommands::~DevCommands() = default;

std::optional<std::string> DevCommands::operator()(const std::string& name, const base::Json& args) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto done = reply->get_future();
    app::shell::Responder responder([reply](bool ok, base::Json value) {
        reply->set_value(app::shell::reply_envelope(ok, std::move(value)));
    });
    // A refused name returns at once, since waiting on the future would block with no one to
    // answer it.
    if (!dispatcher_(name, args, app::shell::Caller{}, std::move(responder))) return std::nullopt;
    return done.get();
}

}  // namespace norvex::tools
