#pragma once

// Registering the bundled MCP server in the JSON configuration files of the AI client
// applications we know. Those files belong to their applications: only the one entry "norvex"
// of the servers object is ever changed, every other member is kept in its order, a file that
// cannot be read or parsed is reported and never rewritten, and every write goes through a
// sibling file and a rename so a reader never sees half a file.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/cli_shim.hpp"
#include "base/json.hpp"

namespace norvex::app {

class CommandDispatcher;

struct McpClient {
    std::string_view id;
    std::string_view name;
};

// The known clients, in the order of the listing.
const std::array<McpClient, 6>& mcp_clients();

// The home lookup of one command. Only the Linux locations are built: the product runs there
// alone.
struct HomeDirs {
    std::filesystem::path home;
};

// Throws std::runtime_error "Could not determine home directory".
HomeDirs home_dirs();

// The one configuration file of a client; for "antigravity" the first of its candidates.
// Throws std::runtime_error "Unknown MCP client: <id>".
std::filesystem::path mcp_config_path(std::string_view id, const HomeDirs& dirs);
std::vector<std::filesystem::path> antigravity_config_paths(const HomeDirs& dirs);
// The file an install or uninstall changes (for "antigravity": the registered candidate, else
// the first whose folder exists, else the first).
std::filesystem::path config_path_for_write(std::string_view id);
std::string_view servers_key(std::string_view id);

struct RegistrationState {
    bool installed = false;
    bool stale = false;         // registered, but the entry names no usable command
    bool config_error = false;  // the file exists and could not be read or parsed
};
RegistrationState registration_state(const std::filesystem::path& path, std::string_view key);

// A missing file reads as an empty object; otherwise the reader's error text is thrown
// (std::runtime_error), whatever the top level holds.
base::Json read_config_json(const std::filesystem::path& path);
// Pretty form through "<path>.tmp" and a rename, creating missing folders; the sibling is
// removed when anything fails and the target is left as it was.
void write_config_json(const std::filesystem::path& path, const base::Json& value);

struct McpClientStatus {
    std::string id;
    std::string name;
    bool installed = false;
    bool available = false;  // the application seems to be on this machine
    bool stale = false;
    bool config_error = false;
    base::Json to_json() const;
};
McpClientStatus client_status(const McpClient& client, const HomeDirs& dirs);

base::Json list_mcp_clients();
void install_mcp(std::string_view client_id, const SidecarEnv& env);
void uninstall_mcp(std::string_view client_id);
// Never throws: any failure answers false.
bool is_mcp_installed(std::string_view client_id);

// list_mcp_clients, install_mcp, uninstall_mcp and is_mcp_installed.
void add_mcp_commands(CommandDispatcher& dispatcher, SidecarEnv env);

}  // namespace norvex::app
