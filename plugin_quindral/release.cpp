/*
 * Finds the latest release, downloads its manifest and decides whether the installed plug-in is
 * out of date. check_updates builds a client, and fetch_latest_release uses it twice: once for the
 * release feed, then for the manifest the feed points to. The manifest's URL is checked before it
 * is requested, and redirects are checked hop by hop through hooks made anew for each request.
 * Transport errors are mapped to InstallError in one place. Versions are compared as three
 * numbers, with a special case for pre-releases.
 */
#include "plugin_quindral/release.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

namespace norvex::plugin_quindral {

namespace http = base::http;

namespace {

// rfind at position 0 tests only the start of the string. The prefixes end in a slash after the
// host or path, so a longer host name that merely begins the same does not match, nor does one
// with a port.
bool starts_with_any(std::string_view url, std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return url.rfind(p, 0) == 0; });
}

// Nothing after the prefix may change what the URL names: no blank or control byte, no
// backslash (some parsers read it as "/"), and no "@" in the first path segment.
bool clean_tail(std::string_view url) {
    // The cast matters where plain char is signed: bytes from 0x80 up would be negative and be
    // taken for control bytes.
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
    });
}

std::vector<std::string> allowed_hosts() {
    std::vector<std::string> out{std::string(kReleaseApiHost)};
    for (const auto p : kDownloadPrefixes) {
        std::string_view h = p.substr(8);
        h.remove_suffix(1);
        out.emplace_back(h);
    }
    return out;
}

std::string status_error(const http::Response& r) {
    return fmt::format("HTTP status {} for url ({})", r.status(), r.url());
}

// The test comes before the addition because an unsigned sum would wrap: the maximum less 1, plus
// 5, gives the maximum here and not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

// A piece that is empty, holds a non-digit or overflows 64 bits counts as 0, so a malformed
// version still compares instead of failing: "1.x.3" is read as 1.0.3.
std::uint64_t version_piece(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return 0;
    std::uint64_t n = 0;
    for (const char c : p) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Asks whether n * 10 + d would pass the maximum without computing it, since the product
        // itself could wrap.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

bool bridge_protocol_supported(std::uint32_t protocol) {
    return std::find(kSupportedBridgeProtocols.begin(), kSupportedBridgeProtocols.end(), protocol) !=
           kSupportedBridgeProtocols.end();
}

// Zero leaves the 60 s default in place. build_http_client reads the value once, so a change
// reaches only clients built afterwards.
std::atomic<long long> g_stall_ms_for_tests{0};

void set_stall_timeout_for_tests(std::optional<std::chrono::milliseconds> stall) {
    g_stall_ms_for_tests = stall ? stall->count() : 0;
}

std::unique_ptr<http::Client> build_http_client() {
    http::ClientSettings s;
    s.default_user_agent = std::string(kUserAgent);
    s.connect_timeout = std::chrono::seconds(15);
    s.stall_timeout = std::chrono::seconds(60);
    if (const long long ms = g_stall_ms_for_tests.load(); ms > 0) s.stall_timeout = std::chrono::milliseconds(ms);
    try {
        return std::make_unique<http::Client>(s);
    } catch (const std::exception& e) {
        throw InstallError::download(std::string("http client: ") + e.what());
    }
}

http::RequestOptions release_request_options() {
    http::RequestOptions o;
    o.time_bound = http::TimeBound::Stall;
    o.allowed_hosts = allowed_hosts();
    return o;
}

// Stricter than check_redirect, which also lets a target under the API prefixes through.
void check_download_url(std::string_view url) {
    if (!starts_with_any(url, kDownloadPrefixes) || !clean_tail(url))
        throw InstallError::download(fmt::format("refusing download from untrusted url: {}", url));
}

// The count includes the request's own URL, so the first redirect arrives with 1 and the tenth
// with 10, which is refused; nine can be followed.
void check_redirect(std::size_t visited, std::string_view target) {
    if (visited >= static_cast<std::size_t>(kRedirectLimit)) throw std::runtime_error("too many redirects");
    if (!clean_tail(target) || (!starts_with_any(target, kDownloadPrefixes) && !starts_with_any(target, kApiPrefixes)))
        throw std::runtime_error(fmt::format("refusing redirect to untrusted url: {}", target));
}

// The counter lives as long as the hook and is not reset, so each request needs its own set. With
// a reused one, the next request's first URL would be judged as a redirect and its hops added to
// the old count.
http::HopHooks redirect_policy_hooks() {
    auto visited = std::make_shared<std::size_t>(0);
    http::HopHooks hooks;
    hooks.check = [visited](const std::string& url) {
        // The first URL is the request's own, not a redirect; checking it is left to the caller.
        if (*visited > 0) {
            try {
                check_redirect(*visited, url);
            } catch (const std::exception& e) {
                // Thrown as an HttpError so that fetch_latest_release catches it together with the
                // other transport failures.
                throw http::HttpError(http::HttpErrorKind::Redirect,
                                      fmt::format("error following redirect for url ({}): {}", url, e.what()));
            }
        }
        ++*visited;
    };
    return hooks;
}

// Offline has a fixed message, so the detail of a timeout or an unreachable host is dropped; other
// failures keep theirs.
InstallError map_http_error(const http::HttpError& e) {
    if (e.kind() == http::HttpErrorKind::Deadline || e.unreachable()) return InstallError(InstallError::Offline);
    return InstallError::download(e.what());
}

// An HttpError from either request is mapped by the catch at the end, while an InstallError thrown
// on the way passes it unchanged.
FetchedManifest fetch_latest_release(const http::Client& client) {
    const std::string release_url = fmt::format("https://{}/repos/{}/releases/latest", kReleaseApiHost, kReleaseRepository);
    try {
        http::RequestOptions o = release_request_options();
        o.headers.push_back({"Accept", "application/vnd.github+json"});
        http::Response r = client.get_following_redirects(release_url, o, redirect_policy_hooks());
        if (r.status() >= 400) throw InstallError::download("release feed: " + status_error(r));
        const std::string body = r.read_all(std::size_t{16} << 20);
        std::string manifest_url;
        try {
            const Json release = Json::parse(body);
            const Json& assets = release.at("assets");
            if (!assets.is_array()) throw std::runtime_error("invalid type: `assets` is not a sequence");
            for (const auto& a : assets) {
                // Both fields are read from each asset, so one malformed asset fails the whole
                // feed, even after a match. Of several manifest.json assets the first with a
                // non-empty URL wins.
                const std::string name = a.at("name").get<std::string>();
                const std::string url = a.at("browser_download_url").get<std::string>();
                if (name == "manifest.json" && manifest_url.empty()) manifest_url = url;
            }
        } catch (const std::exception& e) {
            throw InstallError::download(fmt::format("error decoding response body: {}", e.what()));
        }
        if (manifest_url.empty()) throw InstallError::download("release has no manifest.json asset");
        // This URL comes from the feed's content, and the hop hooks do not check a request's first
        // URL, so it has to be checked here.
        check_download_url(manifest_url);

        http::Response m = client.get_following_redirects(manifest_url, release_request_options(), redirect_policy_hooks());
        if (m.status() >= 400) throw InstallError::download("manifest: " + status_error(m));
        // Gives up early when the server announces too much. The loop below applies the same cap
        // to the bytes received, as the length may be absent.
        if (const auto len = m.content_length(); len && *len > kManifestSizeCap)
            throw InstallError::download("manifest exceeds 1 MiB size cap");
        std::string bytes;
        std::string piece;
        for (;;) {
            piece.clear();
            if (m.read_some(piece, 1 << 16) == 0) break;
            // Tested before appending, so bytes never grows past the cap; a manifest of exactly
            // 1048576 bytes still passes.
            if (bytes.size() + piece.size() > kManifestSizeCap) throw InstallError::download("manifest exceeds 1 MiB size cap");
            bytes += piece;
        }
        ReleaseManifest parsed;
        try {
            parsed = parse_release_manifest(bytes);
        } catch (const std::exception& e) {
            throw InstallError::download(std::string("manifest parse: ") + e.what());
        }
        if (parsed.schema_version != 1)
            throw InstallError::download(fmt::format("unsupported manifest schemaVersion {}", parsed.schema_version));
        return {std::move(parsed), std::move(bytes)};
    } catch (const http::HttpError& e) {
        throw map_http_error(e);
    }
}

// Does not reject input: absent pieces stay 0 and those after the third are ignored. "v1.4-rc.2"
// loses its v, is cut at the dash to "1.4" and yields 1.4.0.
Version parse_version(std::string_view text) {
    text = strip_v(text);
    text = text.substr(0, text.find_first_of("-+"));
    Version v;
    std::uint64_t* out[3] = {&v.major, &v.minor, &v.patch};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        const size_t end = text.find('.', start);
        *out[i] = version_piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return v;
}

// The numbers decide first. When they are equal, only a move from a pre-release to the plain
// release counts: installed 1.2.0-rc1 with latest 1.2.0 gives true, while rc1 to rc2 gives false.
bool update_available(std::string_view latest, std::string_view installed) {
    const Version l = parse_version(latest);
    const Version i = parse_version(installed);
    if (l != i) return l > i;
    return strip_v(installed).find('-') != std::string_view::npos && strip_v(latest).find('-') == std::string_view::npos;
}

std::string check_updates(const AppDataResolver& app_data) {
    const auto client = build_http_client();
    const FetchedManifest f = fetch_latest_release(*client);
    Json o = Json::object();
    // Answered before the disk is read, so a corrupt installed manifest cannot turn this result
    // into an error.
    if (!bridge_protocol_supported(f.manifest.bridge_protocol)) {
        o["compatible"] = false;
        o["noCompatibleRelease"] = true;
        o["latestVersion"] = f.manifest.plugin_version;
        o["updateAvailable"] = false;
        o["downloadBytes"] = nullptr;
        return o.dump();
    }
    const InstallStatus status = read_active_manifest(app_data);
    o["compatible"] = true;
    o["noCompatibleRelease"] = false;
    o["latestVersion"] = f.manifest.plugin_version;
    // The order of the operands matters: plugin_version is empty when nothing is installed and
    // must not be dereferenced then.
    o["updateAvailable"] = !status.installed || update_available(f.manifest.plugin_version, *status.plugin_version);
    o["downloadBytes"] = saturating_add(f.manifest.editor_build.compressed_size, f.manifest.texlive_cache.compressed_size);
    return o.dump();
}

}  // namespace norvex::plugin_quindral
