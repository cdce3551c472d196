#pragma once

// The companion executables shipped beside the application (the command-line program and the
// MCP server), located so that the path handed out stays valid after the application exits,
// and the command-line shim in ~/.local/bin that points at the command-line program.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "appconfig/app_data_dir.hpp"

namespace norvex::app {

class CommandDispatcher;

inline constexpr std::string_view kCliSidecar = "norvex";
inline constexpr std::string_view kMcpSidecar = "norvex-mcp";

// Where the companions are looked for and where their stable copies go.
struct SidecarEnv {
    // The application identifier of the configuration ("com.norvex.app").
    std::string app_identifier;
    // The running executable; the error text when it cannot be determined.
    std::function<std::filesystem::path()> executable;
};

// The running executable from /proc/self/exe; throws std::runtime_error with the system's text.
std::filesystem::path running_executable();

using appconfig::resolve_app_data_dir;

// The companion `name` beside the running executable, as an absolute path of an existing file.
// Under an AppImage the mount disappears with the process, so the file is first copied to
// <app data>/bin/<name> (through a sibling and a rename) and the copy is answered. Throws
// std::runtime_error with the user-facing text.
std::filesystem::path resolve_sidecar(std::string_view name, const SidecarEnv& env);

// ~/.local/bin/norvex; throws std::runtime_error "Could not determine home directory".
std::filesystem::path cli_shim_path();

void install_cli(const SidecarEnv& env);
void uninstall_cli();
// Never throws: every problem is logged and answers false.
bool is_cli_installed();

// install_cli, uninstall_cli and is_cli_installed.
void add_cli_shim_commands(CommandDispatcher& dispatcher, SidecarEnv env);

}  // namespace norvex::app
