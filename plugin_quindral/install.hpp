#pragma once

// Installing and removing the plug-in's copy. An install downloads both artifacts into a
// fresh staging folder, hashing each while it streams in, and only a complete, verified copy
// replaces the active one (two renames). Everything it writes lies below plugin_dir: files are
// created O_EXCL|O_NOFOLLOW in folders it made itself, and a removal takes a link, never its
// target.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/http/http.hpp"
#include "plugin_quindral/records.hpp"
#include "plugin_quindral/serve.hpp"

namespace norvex::plugin_quindral {

inline constexpr std::uint64_t kMaxArtifactBytes = 536'870'912;

struct InstallProgress {
    std::string artifact;  // "editorBuild" or "texliveCache"
    std::string phase;     // "download", "verify" or "promote"
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    Json to_json() const;
};

// What the commands need of the shell: where the application data lives, how events go out,
// and (for tests) a way to make a step fail.
struct PluginEnv {
    AppDataResolver app_data = default_app_data_dir;
    std::function<void(const InstallProgress&)> emit = {};
    ArchiveServer* archives = nullptr;  // the shared server when null
    // The time stamp of an install in milliseconds since the epoch.
    std::function<std::uint64_t()> now_ms = {};
    // Replaces the rename of the staging folder onto active_dir (tests of a failed promotion).
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename_staging = {};
};

std::uint64_t progress_step(std::uint64_t compressed_size);
std::uint64_t body_limit(std::uint64_t compressed_size);

// `busy` is taken with one compare-and-set and released on every way out.
InstallStatus install(std::atomic<bool>& busy, const PluginEnv& env);
InstallStatus uninstall(std::atomic<bool>& busy, const PluginEnv& env);

void download_artifact(const base::http::Client& client, const ArtifactInfo& info, const std::string& kind,
                       const std::filesystem::path& dest, const PluginEnv& env);
void prepare_staging(const std::filesystem::path& plugin, const std::filesystem::path& staging);
void discard_staging(const std::filesystem::path& dir);

}  // namespace norvex::plugin_quindral
