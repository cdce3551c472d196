#pragma once

// The plug-in's five commands ("plugin:quindral|status", "install", "uninstall",
// "pick_folder", "check_updates") over one state. Each runs to its end on the calling worker
// thread and answers compact JSON text or throws InstallError.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin_quindral/install.hpp"

namespace norvex::plugin_quindral {

inline constexpr std::string_view kCommandPrefix = "plugin:quindral|";
inline constexpr std::string_view kInstallProgressEvent = "quindral://install-progress";

struct FolderPicking {
    // Shows the folder picker with this title and waits for the user: a path, a file URL, or
    // none when cancelled.
    std::function<std::optional<std::string>(const std::string& title)> pick;
    // Lets the page's file commands reach this folder and everything below it; throws the
    // reason on failure.
    std::function<void(const std::filesystem::path& folder)> grant;
};

class Quindral {
public:
    Quindral(PluginEnv env, FolderPicking picking) : env_(std::move(env)), picking_(std::move(picking)) {}

    // The command's name after the prefix, when `name` is one of the five.
    static std::optional<std::string> command_of(std::string_view name);
    std::string run(const std::string& command);

    const PluginEnv& env() const { return env_; }
    std::atomic<bool>& busy() { return busy_; }

private:
    std::string pick_folder();

    PluginEnv env_;
    FolderPicking picking_;
    std::atomic<bool> busy_{false};
};

}  // namespace norvex::plugin_quindral
