#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::appconfig {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
using Csp = std::vector<CspDirective>;

// The policy the page runs under when served from the embedded files, and the one used while
// the front end comes from the development server.
Csp release_csp();
Csp development_csp();

// Directives joined by "; ", sources by single blanks.
std::string csp_to_string(const Csp& csp);
Csp parse_csp(std::string_view text);
// Appends sources to a directive, creating it at the end when absent.
void csp_add_sources(Csp& csp, std::string_view directive, const std::vector<std::string>& sources);

// The application's own origin (the scheme that serves the embedded front end) and the other
// custom schemes the page may reach.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
// The same origin in the http form a web view uses for custom schemes on some platforms.
inline constexpr std::string_view kAppHttpOrigin = "http://app.localhost";
// The editor plug-in's two schemes, and the diagram editor the editor embeds in a frame.
inline constexpr std::string_view kEditorOrigin = "quindral://localhost";
inline constexpr std::string_view kTexliveOrigin = "texlive://localhost";
inline constexpr std::string_view kTexliveHttpOrigin = "http://texlive.localhost";
inline constexpr std::string_view kDiagramEditorOrigin = "https://diagrams.norvex.app";

// Glob match where '*' spans any run of characters (also '/'), '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Plug-in command check: a command "plugin:<plug-in>|<command>" runs only when a grant matches
// the caller (local origin, window label matching "main"). The application's own commands are
// not in the table.
bool plugin_command_allowed(std::string_view name, bool local_origin, std::string_view window_label);
std::string acl_refusal(std::string_view name);
// Every command the table grants, in catalogue order.
const std::vector<std::string>& granted_plugin_commands();

// The opener's global URL scope.
bool opener_url_allowed(std::string_view url);

// The asset scope: files under "$APPDATA/remote_pdf_cache/**" plus paths the user picked or
// dropped during this run. `path` is resolved (symlinks, "..") before the check.
bool asset_path_allowed(const std::filesystem::path& path, const std::filesystem::path& appdata,
                        const std::vector<std::filesystem::path>& picked);

// The base64 text of the largest PDF an upload may carry (100 MiB decoded: 104,857,600 × 4 / 3
// + 2 characters).
inline constexpr std::size_t kMaxUploadBase64Chars = 139'810'135;
// The largest request any transport carries to the routes (the window's IPC message, a body
// sent to the development server, a body file of the command line): the largest upload with
// 1 MiB for the rest of the request. Anything longer is refused before it is read.
inline constexpr std::size_t kMaxRequestBytes = kMaxUploadBase64Chars + (std::size_t{1} << 20);
// The largest body of a route that takes no upload. The longest such bodies are a note's text
// and lists of source ids, a few MiB at the very most; 16 MiB leaves room and keeps a stranger's
// body from costing the process the upload cap.
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{16} << 20;

}  // namespace norvex::appconfig
