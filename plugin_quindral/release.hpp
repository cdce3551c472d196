#pragma once

// The release host: the latest release's manifest, fetched over HTTPS from the allow-listed
// hosts only (every redirect checked again), and the update check built on it.

#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.hpp"
#include "plugin_quindral/records.hpp"

namespace norvex::plugin_quindral {

inline constexpr std::string_view kReleaseRepository = "norvex/quindral-plugin";
inline constexpr std::string_view kReleaseApiHost = "api.releases.norvex.app";
inline constexpr std::array<std::string_view, 3> kDownloadPrefixes = {
    "https://releases.norvex.app/", "https://dl.releases.norvex.app/", "https://objects.releases.norvex.app/"};
inline constexpr std::array<std::string_view, 2> kApiPrefixes = {"https://api.releases.norvex.app/repos/",
                                                                 "https://api.releases.norvex.app/repositories/"};
inline constexpr std::string_view kUserAgent = "norvex-app/0.1.0";
inline constexpr std::size_t kManifestSizeCap = 1u << 20;
inline constexpr std::array<std::uint32_t, 1> kSupportedBridgeProtocols = {1};
inline constexpr int kRedirectLimit = 10;  // the 10th redirect of a request fails

bool bridge_protocol_supported(std::uint32_t protocol);

// The client every command builds for itself: the user agent, 15 s to connect, 60 s without
// progress (no limit on a download that keeps moving).
std::unique_ptr<base::http::Client> build_http_client();
// Tests of a server that stops sending shorten the 60 s without progress; none restores it.
void set_stall_timeout_for_tests(std::optional<std::chrono::milliseconds> stall);
base::http::RequestOptions release_request_options();

// InstallError DownloadFailed "refusing download from untrusted url: …" unless the URL
// starts with a download prefix and names exactly that host over https, without userinfo,
// port or control characters.
void check_download_url(std::string_view url);
// The redirect policy, given the number of URLs the request visited before this target.
// Throws with the policy's reason ("too many redirects", "refusing redirect to untrusted
// url: …").
void check_redirect(std::size_t visited, std::string_view target);
// The hop hooks that apply check_redirect to every redirect of a request.
base::http::HopHooks redirect_policy_hooks();

InstallError map_http_error(const base::http::HttpError& e);

struct FetchedManifest {
    ReleaseManifest manifest;
    std::string bytes;  // exactly as received
};
FetchedManifest fetch_latest_release(const base::http::Client& client);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};
Version parse_version(std::string_view text);
bool update_available(std::string_view latest, std::string_view installed);

// compact {"compatible", "noCompatibleRelease", "latestVersion", "updateAvailable",
// "downloadBytes"}; InstallError on failure.
std::string check_updates(const AppDataResolver& app_data);

}  // namespace norvex::plugin_quindral
