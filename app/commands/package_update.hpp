#pragma once

// Updating an installation that belongs to a native Linux package: the package tool that owns
// the running executable names the kind, the latest release's matching package is downloaded
// from the release hosts only (every redirect hop checked), its SHA-256 must equal the digest
// published with the release and its minisign signature must verify against the updater key
// before anything is written, and the package tool installs it through pkexec from a private
// folder. Programs run by absolute path from argument vectors, never through a shell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_config.hpp"

namespace norvex::app {

class CommandDispatcher;

inline constexpr std::uint64_t kMaxPackageBytes = 314'572'800;  // 300 MiB, inclusive
// A signature file is four short lines; anything longer is not one.
inline constexpr std::uint64_t kMaxSignatureBytes = 16 * 1024;

// The programs the install runs. Both are named by absolute path: the package tool runs as
// root, so no entry of the user's PATH may stand in for either.
struct InstallTools {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // The folder of dpkg, rpm and pacman, for the ownership query and the install.
    std::filesystem::path tool_dir = "/usr/bin";
    // Called once the package is written to its private folder, before that folder is checked
    // again; tests change what lies there.
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)> after_write;
};

struct PackageUpdateConfig {
    std::string release_url = appconfig::release_hosts().latest_release_url();
    // The code host's web host and the two hosts it serves release files from, compared
    // exactly with the host of the download URL and of every redirect on the way.
    std::vector<std::string> download_hosts = appconfig::release_hosts().downloads;
    // The updater key (a minisign public key file in base64): every package's "<asset>.sig"
    // must verify against it.
    std::string pubkey = appconfig::make_app_config().updater.pubkey;
    std::uint64_t max_bytes = kMaxPackageBytes;
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    InstallTools tools;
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

// True when `program` (a path) started and exited with status 0; its output is discarded.
bool command_succeeds(const std::filesystem::path& program, const std::string& arg1, const std::string& arg2);
// "deb", "rpm", "pacman", or none when no package tool in `tool_dir` owns the executable.
std::optional<std::string> detect_linux_package_kind(const std::function<std::filesystem::path()>& executable,
                                                     const std::filesystem::path& tool_dir = "/usr/bin");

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

// The failure text when `signature` (the text of the release's "<asset>.sig") does not verify
// `bytes` against the updater key `pubkey`; none when it does.
std::optional<std::string> signature_failure(const std::string& pubkey, std::string_view signature,
                                             std::string_view bytes);

// Writes the bytes to a private folder of their own (0700, the file 0600 and created
// exclusively), checks the folder again, runs the kind's install command through pkexec and
// removes both. Answers the failure text.
std::optional<std::string> install_package(std::string_view bytes, std::string_view kind,
                                           const InstallTools& tools = {});

// The whole update; throws std::runtime_error with the user-facing text.
void apply_linux_package_update(const PackageUpdateConfig& config);

// get_linux_package_kind and apply_linux_package_update, both on the worker pool.
void add_package_update_commands(CommandDispatcher& dispatcher, PackageUpdateConfig config);

}  // namespace norvex::app
