#pragma once

// The records every command of the plug-in shares: the release manifest, the install status,
// the error of a command, and the plug-in's folders under the shell's application data folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace norvex::plugin_quindral {

using base::Json;

class InstallError : public std::runtime_error {
public:
    enum Kind { Offline, DownloadFailed, ChecksumMismatch, NoCompatibleRelease, Busy, Io };
    InstallError(Kind kind, std::string text = {});
    static InstallError io(std::string text) { return {Io, std::move(text)}; }
    static InstallError download(std::string text) { return {DownloadFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    const char* kind_word() const;
    // {"kind", "message"}: what a failed command rejects with.
    Json command_error() const;

private:
    Kind kind_;
};

struct ArtifactInfo {
    std::string url;
    std::string sha256;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

struct ReleaseManifest {
    std::uint32_t schema_version = 0;
    std::string plugin_version;
    std::uint32_t bridge_protocol = 0;
    ArtifactInfo editor_build;
    ArtifactInfo texlive_cache;
};

// Throws std::runtime_error with the parser's reason (a key missing or of the wrong type,
// trailing text other than white space).
ReleaseManifest parse_release_manifest(std::string_view text);

struct InstallStatus {
    bool installed = false;
    std::optional<std::string> plugin_version;
    std::optional<std::uint32_t> bridge_protocol;
    std::optional<std::uint64_t> on_disk_bytes;
    std::string to_json_text() const;  // compact, keys in order
};

// The shell's application data folder (XDG_DATA_HOME or ~/.local/share, then the
// application identifier), deliberately not moved by NORVEX_DATA_DIR; throws the resolver's
// text.
using AppDataResolver = std::function<std::filesystem::path()>;
std::filesystem::path default_app_data_dir();

std::filesystem::path plugin_dir(const AppDataResolver& app_data);
std::filesystem::path active_dir(const AppDataResolver& app_data);
std::filesystem::path staging_dir(const AppDataResolver& app_data);

InstallStatus read_active_manifest(const AppDataResolver& app_data);

}  // namespace norvex::plugin_quindral
