#pragma once

// The updater plug-in ("plugin:updater|…"): an installation run from an AppImage replaces its
// own file with a newer release. The configured feed's manifest names the newest version and,
// per platform, where its AppImage lies and its minisign signature; the AppImage is downloaded
// into a private sibling of the running file under a size cap, its signature is checked against
// the updater key, and only then does a rename put it in place. Every other installation finds
// no update here (a native package updates through its package tool).
//
// The manifest, our own format:
//   {"version": "0.7.0", "notes": "…", "pub_date": "2026-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/norVex.AppImage",
//                                   "signature": "<the .sig file in base64>"}}}
// "notes" and "pub_date" may be missing; a platform missing from "platforms" has no update.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ipc/ipc.hpp"
#include "appconfig/app_config.hpp"

namespace norvex::base::rt {
class WorkerPool;
}

namespace norvex::app::shell {

inline constexpr std::uint64_t kMaxUpdateBytes = 536'870'912;  // 512 MiB, inclusive
inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// https, no credentials, and a host equal to one of `hosts` (exactly: no subdomains).
bool release_url_allowed(std::string_view url, const std::vector<std::string>& hosts);

// Release versions: "v" and blanks around ignored, numeric pieces compared in turn (a missing
// piece is 0), a pre-release ("-…") below its release. 1, 0 or -1; 0 when a piece is no number.
int compare_versions(std::string_view a, std::string_view b);

// Six characters from A-Z, a-z and 0-9, drawn without bias: the unique part of the names of
// the private files an update is written to.
std::string random_name_part();

// This machine's key under "platforms".
std::string_view update_platform();

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // a minisign public key file in base64
    std::string current_version;
    // The hosts the feed and the AppImage may come from, on every redirect hop.
    std::vector<std::string> hosts;
    std::uint64_t max_bytes = kMaxUpdateBytes;
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    // The running AppImage ($APPIMAGE); none (or empty) outside one.
    std::function<std::optional<std::string>()> appimage;
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // Null when there is nothing to install (not an AppImage, no newer version, no build for
    // this platform), else {"rid", "currentVersion", "version", "date", "body"}. Throws
    // std::runtime_error with the text the page shows.
    Json check();
    // Fetches the update `rid` into a private sibling of the AppImage and checks its signature;
    // a refusal removes the sibling. Throws std::runtime_error.
    void download(std::int64_t rid);
    // Puts the downloaded, verified update in place of the AppImage by a rename.
    void install(std::int64_t rid);
    void download_and_install(std::int64_t rid);

    // The four commands, run on `pool`; false for any other name.
    bool handle(const std::string& name, const Json& args, const Responder& r, base::rt::WorkerPool& pool);

private:
    struct Pending {
        std::string version;
        std::string url;
        std::string signature;
        std::filesystem::path target;  // the AppImage it replaces
        std::optional<std::filesystem::path> verified;  // the checked sibling, once downloaded
    };
    Pending take_pending(std::int64_t rid);

    UpdaterSettings settings_;
    std::mutex mutex_;
    std::int64_t next_rid_ = 1;
    std::map<std::int64_t, Pending> pending_;
};

// The settings the application runs with: the configuration's updater entry and version, the
// release hosts, and $APPIMAGE.
UpdaterSettings updater_settings_from_config(const appconfig::AppConfig& config);

}  // namespace norvex::app::shell
