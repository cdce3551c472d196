/*
 * Registers the app's MCP server in the configuration files of several clients, and reports for
 * each client whether it is present, registered, stale or unreadable. Queries parse a file and
 * look for the app's entry under the client's servers key. Changes read the file in a form that
 * keeps unusual numbers as text, edit the one entry and write the whole document back to where any
 * link leads. A missing file counts as an empty object, while an unreadable or malformed one stops
 * a change before anything is written. The commands at the end expose this to the page and leave
 * thrown errors to the dispatcher.
 */
#include "app/commands/mcp_clients.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace norvex::app {

namespace fs = std::filesystem;
using base::Json;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

constexpr std::string_view kEntryName = "norvex";

// Existence follows links: a dangling link is no client.
bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Places that hint that a client is on this machine; one existing path is enough for
// client_status. An unknown id gives an empty list and so counts as not available.
std::vector<fs::path> presence_probes(std::string_view id, const fs::path& home) {
    if (id == "claude") return {home / ".config/Claude"};
    if (id == "claude-code") return {home / ".claude.json", home / ".claude"};
    if (id == "cursor")
        return {"/usr/bin/cursor",
                "/usr/local/bin/cursor",
                "/opt/Cursor",
                "/usr/share/cursor",
                home / ".local/bin/cursor",
                home / ".local/share/applications/cursor.desktop",
                "/usr/share/applications/cursor.desktop"};
    if (id == "antigravity")
        return {"/usr/bin/antigravity", "/usr/share/antigravity", "/opt/antigravity",
                "/usr/share/applications/antigravity.desktop",
                home / ".local/share/applications/antigravity.desktop"};
    if (id == "windsurf")
        return {"/usr/bin/windsurf", "/usr/share/windsurf", "/opt/windsurf", "/usr/share/applications/windsurf.desktop",
                home / ".local/share/applications/windsurf.desktop"};
    if (id == "vscode") return {"/usr/share/code", "/usr/bin/code", "/opt/visual-studio-code", "/snap/code"};
    return {};
}

// The servers object's "norvex" member, when the document has one.
const Json* registered_entry(const Json& doc, std::string_view key) {
    // Each level is tested before the next is entered, so a document of an unexpected shape reads
    // as having no entry. The pointer refers into doc and is valid only while doc lives unchanged.
    if (!doc.is_object()) return nullptr;
    auto servers = doc.find(key);
    if (servers == doc.end() || !servers->is_object()) return nullptr;
    auto entry = servers->find(kEntryName);
    return entry == servers->end() ? nullptr : &*entry;
}

// An entry is stale when it cannot name a program to start: it is no object, or its command is
// absent, not a string or blank. The blank test also ensures that front() has a character to read.
// "norvex-mcp" is not stale, while "/opt/gone/norvex-mcp" is once that file is missing.
bool entry_is_stale(const Json& entry) {
    if (!entry.is_object()) return true;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return true;
    const auto& text = command->get_ref<const std::string&>();
    if (base::trim(text).empty()) return true;
    // A bare program name is found on PATH by the client; only an absolute path can go missing.
    return text.front() == '/' && !exists_following(text);
}

// A client's file may hold numbers that a double cannot carry (an id above 2^64) or that it
// would write differently (1e5, 0.10). The copy that is written back holds each such number as a
// marker text that no file can contain by chance, swapped back for the number as written.
struct RewriteDocument {
    Json value;
    // Random for each file that is read, and left empty when there was no file and so no markers.
    std::string nonce;
    // The original spellings in reading order; the number after "#" in a marker is an index into
    // this list.
    std::vector<std::string> numbers;
};

class KeepNumberText : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    KeepNumberText(RewriteDocument& doc) : json_sax_dom_parser(doc.value), doc_(doc) {}
    // Hides the base class's handler, which works because sax_parse calls the handler through its
    // static type. The parser also reports integers too large for 64 bits here, with their source
    // text; smaller integers go to the base unchanged. A first 0.10 is stored as numbers[0] and
    // enters the document as the nonce followed by "#0".
    bool number_float(number_float_t, const string_t& text) {
        std::string marker = doc_.nonce + "#" + std::to_string(doc_.numbers.size());
        doc_.numbers.push_back(text);
        return json_sax_dom_parser::string(marker);
    }

private:
    RewriteDocument& doc_;
};

// The file's text; none when there is no file (a status query on it fails for any reason).
std::optional<std::string> read_config_text(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    try {
        // The file exists at this point, so a failed read is an error. Treating it as absent would
        // make a later write replace the client's settings with a nearly empty document.
        return base::read_file(path);
    } catch (const std::system_error& e) {
        fail(e.what());
    }
}

Json parse_config(const std::string& text) {
    try {
        return base::parse_json(text);
    } catch (const base::JsonError& e) {
        fail(e.what());
    }
}

// The file as read_config_json reads it (the same failures), for a change that is written back.
RewriteDocument read_for_rewrite(const fs::path& path) {
    RewriteDocument doc;
    const auto text = read_config_text(path);
    if (!text) {
        doc.value = Json::object();
        return doc;
    }
    // The result is dropped; this pass is run for its errors. The second parse below has its
    // return value ignored, so malformed text has to be stopped here.
    parse_config(*text);
    std::uint8_t nonce[16];
    base::crypto::random_bytes(nonce);
    doc.nonce = "norvex-number-" + base::codec::encode_hex(nonce);
    KeepNumberText keep(doc);
    Json::sax_parse(*text, &keep);
    return doc;
}

// Prints the document and puts the original number texts back. With numbers[0] holding 0.10, a
// printed value of the nonce plus "#0" in quotes becomes a bare 0.10.
std::string rewritten_text(const RewriteDocument& doc) {
    std::string text;
    try {
        text = base::to_pretty(doc.value);
    } catch (const base::JsonError& e) {
        fail(e.what());
    }
    // Without stored numbers the printed text is already final. This also covers the missing file,
    // whose nonce is empty.
    if (doc.numbers.empty()) return text;
    // The search text starts with the opening quote, and the copy resumes after the closing one,
    // so the number ends up without quotes.
    const std::string head = "\"" + doc.nonce + "#";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(head, at)) != std::string::npos;) {
        const std::size_t digits = hit + head.size();
        const std::size_t close = text.find('"', digits);
        out.append(text, at, hit - at);
        out += doc.numbers.at(std::stoul(text.substr(digits, close - digits)));
        at = close + 1;
    }
    out.append(text, at);
    return out;
}

// Where a write lands: a configuration kept elsewhere behind a link (dotfiles under version
// control) is changed where it lives and the link stays.
fs::path write_target(const fs::path& path) {
    // Follows the links one at a time and returns the first path that is not a link. That path
    // need not exist: a dangling link leads to the place where the file will be created.
    fs::path p = path;
    // The hop limit ends the walk when links form a loop.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::symlink) return p;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) fail(ec.message());
        // A relative link counts from the directory that holds it: "/h/.cursor/mcp.json" pointing
        // to "../dots/mcp.json" gives "/h/.cursor/../dots/mcp.json".
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    fail(fmt::format("Too many levels of symbolic links: {}", path.string()));
}

void write_config_text(const fs::path& path, const std::string& text) {
    const fs::path target = write_target(path);
    // An existing file keeps the permissions its client chose; a new one is the user's alone,
    // since these files come to hold account tokens.
    mode_t mode = 0600;
    // The mask drops the file type and keeps the permission bits, so a regular file with st_mode
    // 0100644 is written back as 0644.
    if (struct stat st {}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    try {
        if (target.has_parent_path()) base::create_dirs(target.parent_path(), 0777);
        // A uniquely named, exclusively created temporary file: nothing planted beside the
        // configuration is ever written through.
        base::write_file_atomic(target, text, mode);
    } catch (const std::system_error& e) {
        fail(e.what());
    }
}

// Builds the complete entry a client needs to start the server. The paths are converted to UTF-8
// first because JSON text cannot carry arbitrary bytes, and the data directory is passed through
// the environment.
Json registration_entry(std::string_view id, const fs::path& command, const fs::path& data_dir) {
    Json entry = Json::object();
    entry["command"] = base::decode_utf8_lossy(command.native());
    entry["args"] = Json::array();
    entry["env"] = Json::object({{"NORVEX_DATA_DIR", base::decode_utf8_lossy(data_dir.native())}});
    if (id == "vscode") entry["type"] = "stdio";
    return entry;
}

}  // namespace

const std::array<McpClient, 6>& mcp_clients() {
    static const std::array<McpClient, 6> table = {{
        {"claude", "Claude Desktop"},
        {"claude-code", "Claude Code"},
        {"cursor", "Cursor"},
        {"antigravity", "Antigravity"},
        {"windsurf", "Windsurf"},
        {"vscode", "VS Code"},
    }};
    return table;
}

HomeDirs home_dirs() {
    auto home = base::home_dir();
    if (!home) fail("Could not determine home directory");
    return {*home};
}

// The order matters: the first path is the default for a new registration, and the first one with
// an entry decides the reported status.
std::vector<fs::path> antigravity_config_paths(const HomeDirs& dirs) {
    return {dirs.home / ".gemini/config/mcp_config.json", dirs.home / ".codeium/antigravity/mcp_config.json"};
}

// An unknown id throws. That also covers config_path_for_write, so install and uninstall stop
// before they touch a file.
fs::path mcp_config_path(std::string_view id, const HomeDirs& dirs) {
    if (id == "claude") return dirs.home / ".config/Claude/claude_desktop_config.json";
    if (id == "claude-code") return dirs.home / ".claude.json";
    if (id == "cursor") return dirs.home / ".cursor/mcp.json";
    if (id == "antigravity") return antigravity_config_paths(dirs).front();
    if (id == "windsurf") return dirs.home / ".codeium/windsurf/mcp_config.json";
    if (id == "vscode") return dirs.home / ".config/Code/User/mcp.json";
    fail(fmt::format("Unknown MCP client: {}", id));
}

std::string_view servers_key(std::string_view id) { return id == "vscode" ? "servers" : "mcpServers"; }

// With two candidate files, the one that already holds the entry wins, so a repeated install
// updates it and an uninstall finds it. Otherwise the first whose directory exists is taken, and
// failing that the first candidate.
fs::path config_path_for_write(std::string_view id) {
    const HomeDirs dirs = home_dirs();
    if (id != "antigravity") return mcp_config_path(id, dirs);
    const auto candidates = antigravity_config_paths(dirs);
    for (const auto& c : candidates)
        if (registration_state(c, "mcpServers").installed) return c;
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_directory(c.parent_path(), ec)) return c;
    }
    return candidates.front();
}

// A missing file and a file holding an empty object give the same result; errors in reading or
// parsing throw.
Json read_config_json(const fs::path& path) {
    const auto text = read_config_text(path);
    return text ? parse_config(*text) : Json::object();
}

void write_config_json(const fs::path& path, const Json& value) {
    std::string text;
    try {
        text = base::to_pretty(value);
    } catch (const base::JsonError& e) {
        fail(e.what());
    }
    write_config_text(path, text);
}

RegistrationState registration_state(const fs::path& path, std::string_view key) {
    struct stat st {};
    // The separate stat lets a client without a configuration come back as not installed, with no
    // log line and no config_error.
    if (::stat(path.c_str(), &st) != 0) return {};
    Json doc;
    try {
        doc = read_config_json(path);
    } catch (const std::exception& e) {
        base::logf("[norvex] registration_state: failed to read config at {}: {}", path.string(), e.what());
        // A broken file is reported through the third flag instead of an exception, so one
        // client's bad configuration does not stop the list of the others.
        return {false, false, true};
    }
    const Json* entry = registered_entry(doc, key);
    if (entry == nullptr) return {};
    return {true, entry_is_stale(*entry), false};
}

Json McpClientStatus::to_json() const {
    Json o = Json::object();
    o["id"] = id;
    o["name"] = name;
    o["installed"] = installed;
    o["available"] = available;
    o["stale"] = stale;
    o["config_error"] = config_error;
    return o;
}

McpClientStatus client_status(const McpClient& client, const HomeDirs& dirs) {
    McpClientStatus s;
    s.id = std::string(client.id);
    s.name = std::string(client.name);
    if (client.id == "antigravity") {
        bool any_error = false;
        bool found = false;
        // The first file with an entry supplies the flags, and errors from files before it are
        // dropped. If the first file is malformed and the second is registered, config_error is
        // false; if neither holds an entry, one malformed file is enough to set it.
        for (const auto& path : antigravity_config_paths(dirs)) {
            const RegistrationState r = registration_state(path, "mcpServers");
            if (r.installed) {
                s.installed = true;
                s.stale = r.stale;
                s.config_error = r.config_error;
                found = true;
                break;
            }
            any_error = any_error || r.config_error;
        }
        if (!found) s.config_error = any_error;
    } else {
        const RegistrationState r = registration_state(mcp_config_path(client.id, dirs), servers_key(client.id));
        s.installed = r.installed;
        s.stale = r.stale;
        s.config_error = r.config_error;
    }
    // Availability is found separately from registration, so a client can be installed here
    // without being present, for instance after it was removed from the machine.
    for (const auto& probe : presence_probes(client.id, dirs.home)) {
        if (exists_following(probe)) {
            s.available = true;
            break;
        }
    }
    return s;
}

Json list_mcp_clients() {
    Json out = Json::array();
    HomeDirs dirs;
    try {
        dirs = home_dirs();
    } catch (const std::exception& e) {
        base::logf("[norvex] list_mcp_clients: {}, marking all clients unavailable", e.what());
        // The page still receives the full list in table order, with just id and name filled in,
        // rather than a rejection.
        for (const auto& c : mcp_clients()) out.push_back(McpClientStatus{std::string(c.id), std::string(c.name)}.to_json());
        return out;
    }
    for (const auto& c : mcp_clients()) out.push_back(client_status(c, dirs).to_json());
    return out;
}

void install_mcp(std::string_view client_id, const SidecarEnv& env) {
    // The program and the data directory are resolved before the configuration is read, so a
    // failure there leaves the client's file untouched.
    const fs::path command = resolve_sidecar(kMcpSidecar, env);
    const fs::path data_dir = resolve_app_data_dir(env.app_identifier);
    const fs::path path = config_path_for_write(client_id);
    RewriteDocument doc = read_for_rewrite(path);
    // A root or servers member of another type is refused rather than replaced, since replacing it
    // would discard what the user has there.
    if (!doc.value.is_object()) fail("Config root is not a JSON object");
    const std::string key(servers_key(client_id));
    if (!doc.value.contains(key)) doc.value[key] = Json::object();
    // This reference points into the document and stays valid because no member is added to the
    // root after it is taken.
    Json& servers = doc.value[key];
    if (!servers.is_object()) fail(fmt::format("{} is not a JSON object", key));
    // An existing entry keeps its place among the servers and is replaced whole.
    servers[std::string(kEntryName)] = registration_entry(client_id, command, data_dir);
    write_config_text(path, rewritten_text(doc));
}

void uninstall_mcp(std::string_view client_id) {
    const fs::path path = config_path_for_write(client_id);
    struct stat st {};
    // Without a file there is nothing to remove, and returning here avoids creating one.
    if (::stat(path.c_str(), &st) != 0) return;
    RewriteDocument doc = read_for_rewrite(path);
    if (doc.value.is_object()) {
        auto servers = doc.value.find(servers_key(client_id));
        // Erasing an absent name has no effect. The document is written back in either case, so an
        // uninstall may change the file's layout even when no entry was there.
        if (servers != doc.value.end() && servers->is_object()) servers->erase(std::string(kEntryName));
    }
    write_config_text(path, rewritten_text(doc));
}

// Any std::exception, such as one for an unknown id or a missing home directory, reads as not
// installed, so the page gets a plain boolean.
bool is_mcp_installed(std::string_view client_id) {
    try {
        return registration_state(config_path_for_write(client_id), servers_key(client_id)).installed;
    } catch (const std::exception&) {
        return false;
    }
}

void add_mcp_commands(CommandDispatcher& dispatcher, SidecarEnv env) {
    using Kind = CommandDispatcher::Kind;
    // Shared by the three commands that take a client. It returns a copy of the id because the
    // work must not refer to args, and it runs while the arguments are prepared, so a bad id type
    // is rejected before any work starts.
    auto client_id = [](const std::string& command, const Json& args) {
        const Json& v = CommandDispatcher::require_arg(command, args, "clientId");
        if (!v.is_string())
            throw std::invalid_argument(CommandDispatcher::argument_error(command, "clientId", "expected a string"));
        return v.get<std::string>();
    };
    dispatcher.add("list_mcp_clients", Kind::Sync, [](const Json&, const Caller&) {
        return [](const Responder& r) { r.resolve(list_mcp_clients()); };
    });
    // The environment is copied into the handler and again into the work, so neither depends on
    // the caller's object. The answer is sent only after install_mcp has returned; an exception
    // from it becomes the dispatcher's rejection.
    dispatcher.add("install_mcp", Kind::Sync, [env, client_id](const Json& args, const Caller&) {
        return [env, id = client_id("install_mcp", args)](const Responder& r) {
            install_mcp(id, env);
            r.resolve(Json());
        };
    });
    dispatcher.add("uninstall_mcp", Kind::Sync, [client_id](const Json& args, const Caller&) {
        return [id = client_id("uninstall_mcp", args)](const Responder& r) {
            uninstall_mcp(id);
            r.resolve(Json());
        };
    });
    dispatcher.add("is_mcp_installed", Kind::Sync, [client_id](const Json& args, const Caller&) {
        return [id = client_id("is_mcp_installed", args)](const Responder& r) { r.resolve(Json(is_mcp_installed(id))); };
    });
}

}  // namespace norvex::app
