/*
 * Builds and edits content security policies and decides which plug-in commands, URLs and file
 * paths are permitted. A policy is an ordered list of directives, which base_csp fills for both
 * builds, parse_csp reads from text, csp_add_sources extends and csp_to_string writes out. The
 * command and URL checks both rest on glob_match, and the command check first looks the name up in
 * a sorted table made on first use. The path check resolves both sides before comparing them
 * component by component. Apart from that table, the functions here keep no state between calls.
 */
#include "appconfig/security_policy.hpp"

#include "appconfig/app_config.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace norvex::appconfig {

namespace {

// The product's font service.
constexpr const char* kFontCss = "https://fonts.norvex.app";
constexpr const char* kFontFiles = "https://fontfiles.norvex.app";

// Both policies come from here so that they differ only where dev is tested. Directive and source
// order is kept into the header text.
Csp base_csp(bool dev) {
    Csp c;
    c.push_back({"default-src", {"'self'"}});
    std::vector<std::string> frame = {"'self'", "quindral://localhost", "http://quindral.localhost"};
    // The port wildcard admits a local server on whatever port it runs.
    if (dev) frame.emplace_back("http://localhost:*");
    frame.insert(frame.end(), {"norvex://localhost", "http://norvex.localhost"});
    c.push_back({"frame-src", frame});
    std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost"};
    if (dev) connect.emplace_back("http://localhost:*");
    const ReleaseHosts& releases = release_hosts();
    connect.insert(connect.end(), {"norvex://localhost", "http://norvex.localhost", "asset://localhost",
                                   "http://asset.localhost", "https://" + releases.api});
    // The download hosts join the release policy only; the API host above is in both.
    if (!dev)
        for (const auto& host : releases.downloads) connect.push_back("https://" + host);
    c.push_back({"connect-src", connect});
    c.push_back({"script-src", {"'self'"}});
    c.push_back({"style-src", {"'self'", "'unsafe-inline'", kFontCss}});
    c.push_back({"img-src", {"'self'", "data:", "blob:"}});
    c.push_back({"font-src", {"'self'", "data:", kFontFiles}});
    return c;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

}  // namespace

Csp release_csp() { return base_csp(false); }
Csp development_csp() { return base_csp(true); }

std::string csp_to_string(const Csp& csp) {
    std::string out;
    for (const auto& d : csp) {
        // An empty out marks the first directive, so no separator leads or trails. A directive
        // without sources is written as its bare name.
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

// Splits at ";" and then at blanks, dropping parts without words: "a  b;; c" gives a with the
// source b, then c with no sources. Repeated names stay separate entries, in order.
Csp parse_csp(std::string_view text) {
    Csp out;
    while (!text.empty()) {
        auto semi = text.find(';');
        std::string_view part = text.substr(0, semi);
        // Without another ";" the part above was the whole rest, and the emptied text ends the
        // loop.
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && is_blank(part[i])) ++i;
            std::size_t j = i;
            while (j < part.size() && !is_blank(part[j])) ++j;
            // Blanks at the end of a part leave j equal to i, which must not become an empty word.
            if (j > i) words.emplace_back(part.substr(i, j - i));
            i = j;
        }
        if (words.empty()) continue;
        CspDirective d{words.front(), {words.begin() + 1, words.end()}};
        out.push_back(std::move(d));
    }
    return out;
}

// An empty list returns early, so it never creates a directive without sources, which would forbid
// everything of its kind. Names are compared exactly, and with repeated names the first one is
// extended.
void csp_add_sources(Csp& csp, std::string_view directive, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    auto it = std::find_if(csp.begin(), csp.end(), [&](const auto& d) { return d.name == directive; });
    if (it == csp.end()) {
        // A new directive takes the place of default-src for its kind of resource, so the sources
        // given here are then the complete list.
        csp.push_back({std::string(directive), sources});
        return;
    }
    it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

// Matches the whole text, not a part of it. It needs no recursion: on a mismatch it goes back to
// the latest star only, since giving an earlier star more characters could not help.
bool glob_match(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            // The star takes one character more and the pattern resumes just behind it. For "a*bc"
            // on "abbc", the star first takes nothing, "c" fails against the second "b", and the
            // retry with one "b" taken succeeds.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so the pattern must be too, apart from stars, which can stand for
    // nothing.
    return pi == p.size();
}

const std::vector<std::string>& granted_plugin_commands() {
    // Built once, on the first call; the language makes that initialization safe across threads.
    // Later calls return the same vector, so references to it stay valid.
    static const std::vector<std::string> table = [] {
        struct Group {
            const char* plugin;
            std::vector<const char*> commands;
        };
        const std::vector<Group> groups = {
            {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "version", "shell_version"}},
            {"dialog", {"open", "save"}},
            {"event", {"emit", "emit_to", "listen", "unlisten"}},
            {"fs", {"lstat", "mkdir", "open", "read_dir", "read_file", "remove", "write", "write_file",
                    "write_text_file"}},
            {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
            {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                      "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                      "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                      "set_text", "text"}},
            {"opener", {"open_url", "reveal_item_in_dir"}},
            {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                      "resolve_directory"}},
            {"process", {"exit", "restart"}},
            {"resources", {"close"}},
            {"quindral", {"check_updates", "install", "pick_folder", "status", "uninstall"}},
            {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
            {"updater", {"check", "download", "download_and_install", "install"}},
            {"webview", {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom",
                         "webview_position", "webview_size"}},
            {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                        "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                        "outer_position", "outer_size", "primary_monitor", "scale_factor",
                        "scene_identifier", "theme", "title"}},
        };
        std::vector<std::string> out;
        // The plug-in and command are joined into the name callers send: "fs" with "open" becomes
        // "plugin:fs|open".
        for (const auto& g : groups)
            for (const auto* c : g.commands) out.push_back(std::string("plugin:") + g.plugin + "|" + c);
        // plugin_command_allowed searches by halving, so the table must be in sorted order; the
        // groups above may then be listed in any order.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return table;
}

bool plugin_command_allowed(std::string_view name, bool local_origin, std::string_view window_label) {
    const auto& t = granted_plugin_commands();
    // The lookup wants the exact full name, so a command missing from the groups is refused
    // whatever the origin or window.
    if (!std::binary_search(t.begin(), t.end(), name)) return false;
    // Every grant is for the local context and the window pattern "main".
    return local_origin && glob_match("main", window_label);
}

std::string acl_refusal(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

bool opener_url_allowed(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kAllow = {"mailto:*", "tel:*", "http://*",
                                                               "https://*"};
    return std::any_of(kAllow.begin(), kAllow.end(), [&](auto p) { return glob_match(p, url); });
}

namespace {

// weakly_canonical also accepts a path whose last parts do not exist yet. With ec it reports
// failure instead of throwing, and the path is then only normalized as text, without following
// links.
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// Comparing components rather than characters keeps "/data/cache2" out of "/data/cache". Equal
// paths count as within.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

bool asset_path_allowed(const std::filesystem::path& path, const std::filesystem::path& appdata,
                        const std::vector<std::filesystem::path>& picked) {
    // A relative path would be resolved against the current directory, so it is refused before
    // that happens.
    if (!path.is_absolute()) return false;
    const auto target = resolved(path);
    // The folder is resolved like the target; if a link led to it, the two would otherwise differ
    // in their first components.
    const auto cache = resolved(appdata / "remote_pdf_cache");
    // Only what lies below the cache folder passes, not the folder itself. A picked path is
    // looser: it passes itself, and so does everything under a picked folder.
    if (target != cache && is_within(target, cache)) return true;
    return std::any_of(picked.begin(), picked.end(),
                       [&](const auto& p) { return is_within(target, resolved(p)); });
}

}  // namespace norvex::appconfig
