/*
 * Resolves the shell's data folder from the environment, with the home directory as fallback.
 */
#include "appconfig/app_data_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/files.hpp"

namespace norvex::appconfig {

std::filesystem::path resolve_app_data_dir(std::string_view app_identifier) {
    const std::string id(app_identifier);
    // An empty or relative XDG_DATA_HOME fails the slash test and is ignored.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') return std::filesystem::path(x) / id;
    auto home = base::home_dir();
    if (!home) throw std::runtime_error("unknown path");
    return *home / ".local/share" / id;
}

}  // namespace norvex::appconfig
