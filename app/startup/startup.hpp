#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/service/app_state.hpp"
#include "server/router/request.hpp"
#include "server/share/share_runtime.hpp"

namespace norvex::app {

// The application's main function: resolves the data directory (exported before any thread
// starts), builds the application context on an 8 MiB thread, builds the shell and runs its
// event loop. Returns the process exit status.
int app_main(int argc, char** argv);

// The setup step, run once on a thread of its own while the window opens: creates the data
// directory, establishes the device actor, creates and migrates papers.db (closing that
// connection again) and builds the state the routes use. Throws with the text that stops
// start-up. `data_dir` is what app_main resolved, or none with the resolution's error.
struct SetupResult {
    std::filesystem::path data_dir;
    std::unique_ptr<core::AppState> state;
};
// The share side, set up after the full-text worker: key-store key, node bound with the relay
// settings, the routes' state and pool, and the sync loop once the node is bound.
std::unique_ptr<server::ShareRuntime> start_share_runtime(const std::filesystem::path& data_dir, core::AppState& state);

// Names the bundled PDF library for this process and every child in NORVEX_PDFIUM_LIB, unless
// the variable is already set (to anything, empty included): the first of the two places under
// the resource folder that exists (core::find_bundled_pdfium). Neither existing is said on
// standard error and start-up goes on without it; no resource folder, nothing is done. It sets
// the environment, so it runs while no other thread does.
void locate_pdfium(const std::optional<std::filesystem::path>& resource_dir);

SetupResult setup_app(const std::optional<std::filesystem::path>& data_dir, const std::string& data_dir_error);

}  // namespace norvex::app
