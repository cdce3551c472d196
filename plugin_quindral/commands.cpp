/*
 * Turns a page command's name into a call and its outcome into JSON text or an InstallError.
 * command_of strips the prefix and accepts only listed names, and run dispatches on the rest.
 * install and uninstall share busy_, so one refuses while the other works. A folder pick is
 * reduced to a plain local path, granted, and only then returned.
 */
#include "plugin_quindral/commands.hpp"

#include <array>

#include "base/text.hpp"
#include "plugin_quindral/release.hpp"

namespace norvex::plugin_quindral {

std::optional<std::string> Quindral::command_of(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kCommands = {"status", "install", "uninstall", "pick_folder",
                                                                  "check_updates"};
    if (name.rfind(kCommandPrefix, 0) != 0) return std::nullopt;
    const std::string_view rest = name.substr(kCommandPrefix.size());
    for (const auto c : kCommands)
        if (rest == c) return std::string(c);
    return std::nullopt;
}

std::string Quindral::run(const std::string& command) {
    if (command == "status") return read_active_manifest(env_.app_data).to_json_text();
    if (command == "install") return install(busy_, env_).to_json_text();
    if (command == "uninstall") return uninstall(busy_, env_).to_json_text();
    if (command == "check_updates") return check_updates(env_.app_data);
    if (command == "pick_folder") return pick_folder();
    throw InstallError::io("unknown command " + command);
}

std::string Quindral::pick_folder() {
    if (!picking_.pick) throw InstallError::io("folder picker task failed: no folder picker in this process");
    std::optional<std::string> picked;
    try {
        picked = picking_.pick("Open project folder");
    } catch (const std::exception& e) {
        throw InstallError::io(std::string("folder picker task failed: ") + e.what());
    }
    // A cancelled pick is an ordinary answer: JSON null, with nothing granted.
    if (!picked) return "null";
    std::string path = *picked;
    if (path.rfind("file://", 0) == 0) {
        std::string rest = path.substr(7);
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        if (rest.empty() || rest.front() != '/') throw InstallError::io("unsupported pick result: not a local file URL");
        path = base::percent_decode(rest);
    } else if (path.find("://") != std::string::npos) {
        throw InstallError::io("unsupported pick result: not a file URL");
    }
    // Checked after decoding, because an escape such as %FF can yield bytes that JSON text cannot
    // carry.
    if (!base::is_valid_utf8(path)) throw InstallError::io("picked path contains non-UTF-8 characters — not supported");
    try {
        // The grant comes before the answer, so when it fails the page gets the error and not the
        // path.
        if (picking_.grant) picking_.grant(path);
    } catch (const std::exception& e) {
        throw InstallError::io(std::string("could not extend fs scope: ") + e.what());
    }
    return Json(path).dump();
}

}  // namespace norvex::plugin_quindral
