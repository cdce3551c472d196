#pragma once

// The page's file commands ("plugin:fs|read_dir", "read_file", "write_file",
// "write_text_file", "mkdir", "remove", "lstat") for the folders the user picked in this run.
// A path is served only when it lies below a granted folder, written without "." or ".."
// parts, and every part below the folder is reached without following a link, so neither a
// path nor a link planted in the folder leads outside it. Refusals read "forbidden path: …";
// failures of the system end "(os error N)".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace norvex::app {

using base::Json;

class FsScope {
public:
    // The folder and everything below it, for the rest of the run.
    void grant(const std::filesystem::path& folder);
    // Whether `name` is one of the file commands.
    static bool is_command(const std::string& name);
    // Runs one command; throws std::runtime_error with the text the page shows.
    Json run(const std::string& name, const Json& args) const;

private:
    struct Target;
    Target resolve(const std::string& path) const;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;
};

}  // namespace norvex::app
