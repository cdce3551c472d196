#pragma once

#include <filesystem>
#include <string_view>

namespace norvex::appconfig {

// The shell's own data folder: $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with
// the application identifier. NORVEX_DATA_DIR, which moves only the library, does not move it:
// the editor plug-in and the stable copies of the bundled programs stay put. Creates nothing;
// throws std::runtime_error "unknown path" when neither gives a folder.
std::filesystem::path resolve_app_data_dir(std::string_view app_identifier);

}  // namespace norvex::appconfig
