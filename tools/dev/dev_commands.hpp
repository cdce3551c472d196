#pragma once

// The page's commands beyond `api` and `share_api` that `norvex-dev serve` answers on its
// command endpoint as the window does: the remote backends over the share node's endpoint, and,
// only when a test names its tools, the native package update.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/package_update.hpp"
#include "app/remote/commands.hpp"
#include "app/remote/remote_calls.hpp"
#include "base/json.hpp"
#include "base/rt.hpp"

namespace norvex::tools {

struct DevCommandOptions {
    app::remote::RemoteOptions remote;
    // From --package-update FILE: the updater key and the programs the install runs. Without
    // it the package commands are not offered, so serve never runs a package tool by itself.
    std::optional<app::PackageUpdateConfig> package_update;
};

// Reads --remote-dial-timeout-ms N, --remote-answer-timeout-ms N and --package-update FILE out
// of `args` (consuming them); the error text for a malformed value. FILE is a JSON object
// {"pubkey", "tool_dir", "pkexec", "executable"}, each a string.
std::optional<std::string> take_dev_command_args(std::vector<std::string>& args, DevCommandOptions& out);

class DevCommands {
public:
    DevCommands(app::remote::TransportSource endpoint, DevCommandOptions options);
    ~DevCommands();

    // The command's reply envelope once it has ended (the caller's thread waits for it), or
    // none for a command not offered here.
    std::optional<std::string> operator()(const std::string& name, const base::Json& args);

private:
    // The pool goes before the connections its commands use.
    app::remote::RemoteConnections connections_;
    app::remote::RemoteWorkers remote_workers_;
    base::rt::WorkerPool pool_;
    app::CommandDispatcher dispatcher_;
};

}  // namespace norvex::tools
