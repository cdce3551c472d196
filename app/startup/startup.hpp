#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace norvex::app {

namespace shell {
class Shell;
}

// The application's main function: resolves the data directory (exported before any thread
// starts), builds the application context on an 8 MiB thread, builds the shell and runs its
// event loop. Returns the process exit status.
int app_main(int argc, char** argv);

// The setup step, run once on the main thread before the window opens. Throws with the text
// that stops start-up.
struct SetupResult {
    std::filesystem::path data_dir;
};
SetupResult setup_app(shell::Shell& shell, const std::optional<std::filesystem::path>& data_dir,
                      const std::string& data_dir_error);

}  // namespace norvex::app
