#pragma once

// Updating an installation that belongs to a native Linux package: the package tool that owns
// the running executable names the kind, the latest release's matching package is downloaded
// from the release hosts only (every redirect hop checked), its SHA-256 must equal the digest
// published with the release before anything is written, and the package tool installs it
// through pkexec. Programs run from argument vectors, never through a shell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::app {

class CommandDispatcher;

inline constexpr std::uint64_t kMaxPackageBytes = 314'572'800;  // 300 MiB, inclusive

struct PackageUpdateConfig {
    std::string release_url = "https://api.releases.norvex.app/repos/norvex-dev/norVex/releases/latest";
    // The code host's web host and the two hosts it serves release files from, compared
    // exactly with the host of the download URL and of every redirect on the way.
    std::vector<std::string> download_hosts = {"releases.norvex.app", "dl.releases.norvex.app",
                                               "objects.releases.norvex.app"};
    std::uint64_t max_bytes = kMaxPackageBytes;
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    // The running executable; throws when it cannot be determined.
    std::function<std::filesystem::path()> executable;
};

// What a package kind needs: how to recognise its release asset and how to install it.
struct PackageKind {
    std::string_view kind;   // "deb", "rpm", "pacman"
    std::string_view arch;   // this machine's architecture word in that format's file names
    std::string_view owner;  // the query: owner EXE
    std::string_view owner_option;
    std::string_view suffix;  // of the asset name and of the temporary file
    std::string_view tool;    // run through pkexec with `install_options` and the file
    std::vector<std::string_view> install_options;
};
const PackageKind* package_kind(std::string_view kind);

// True when `program` (looked up on PATH) started and exited with status 0; its output is
// discarded.
bool command_succeeds(const std::string& program, const std::string& arg1, const std::string& arg2);
// "deb", "rpm", "pacman", or none when no package tool owns the executable.
std::optional<std::string> detect_linux_package_kind(const std::function<std::filesystem::path()>& executable);

struct ReleaseAsset {
    std::string name;
    std::string browser_download_url;
    std::optional<std::string> digest;
};
// The "assets" of a release description; throws std::runtime_error with the reader's text
// (syntax, a missing or mistyped member, a member of ours given twice).
std::vector<ReleaseAsset> read_release_assets(std::string_view body);
// The first asset whose name fits the kind; none when no asset does.
const ReleaseAsset* pick_asset(const std::vector<ReleaseAsset>& assets, const PackageKind& kind);
// https, no credentials, and a host equal to one of `hosts`.
bool download_url_allowed(std::string_view url, const std::vector<std::string>& hosts);
// Answers the failure text, or none when the digest has the form "sha256:<hex>" and equals the
// SHA-256 of `bytes` (hex compared without regard to case).
std::optional<std::string> digest_failure(const std::optional<std::string>& digest, std::string_view bytes);

// Writes the bytes to a private temporary file (0600, created exclusively), runs the kind's
// install command through pkexec and removes the file again. Answers the failure text.
std::optional<std::string> install_package(std::string_view bytes, std::string_view kind);

// The whole update; throws std::runtime_error with the user-facing text.
void apply_linux_package_update(const PackageUpdateConfig& config);

// get_linux_package_kind and apply_linux_package_update, both on the worker pool.
void add_package_update_commands(CommandDispatcher& dispatcher, PackageUpdateConfig config);

}  // namespace norvex::app
