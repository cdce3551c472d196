/*
 * Finds, downloads and installs a newer AppImage over the one the process runs from. check() reads
 * the manifest and files what it found in pending_ under a fresh rid; download() streams the
 * AppImage into a hidden sibling and verifies its signature; install() renames the sibling over
 * the target and drops the entry. The calls for one rid must come in that order, since install()
 * refuses an entry without a verified file. handle() runs them on the worker pool, so pending_ and
 * next_rid_ are used under mutex_, which is not held during a transfer.
 */
#include "app/shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/codec/base64.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/http/http.hpp"
#include "base/log.hpp"
#include "base/minisign/minisign.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "core/formats/url.hpp"

namespace norvex::app::shell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// A type of its own lets check() and download() tell a refused address from a failed transfer and
// word the error accordingly; the address it carries is not shown.
struct UntrustedHop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes off one leading v and the blanks on both sides of it, so " V2 " becomes "2".
std::string trim_v(std::string_view v) {
    std::string_view s = base::trim(v);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return std::string(base::trim(s));
}

// A GET whose every hop is an allow-listed https URL.
base::http::Response fetch(const base::http::Client& client, const std::string& url,
                           const std::vector<std::string>& hosts) {
    base::http::RequestOptions options;
    options.allowed_hosts = hosts;
    base::http::HopHooks hooks;
    hooks.check = [&hosts](const std::string& hop) {
        if (!release_url_allowed(hop, hosts)) throw UntrustedHop(hop);
    };
    return client.get_following_redirects(url, options, hooks);
}

// The returned reference points into `obj`, so the manifest must outlive its use.
const std::string& text_member(const Json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) fail(fmt::format("The update manifest has no text `{}` {}", key, where));
    return it->get_ref<const std::string&>();
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(fmt::format("The update manifest's `{}` is not a text", key));
    return it->get<std::string>();
}

// The AppImage this process runs from, resolved to the file itself (a link to it is left as
// it is, and its target is what gets replaced); none outside an AppImage.
std::optional<fs::path> running_appimage(const UpdaterSettings& s) {
    // The source function itself may be unset. Unset, empty and relative values, a path that does
    // not resolve and one that is not a regular file all mean no AppImage, without an error.
    std::optional<std::string> value = s.appimage ? s.appimage() : std::nullopt;
    if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path file = fs::canonical(*value, ec);
    if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

}  // namespace

bool release_url_allowed(std::string_view url, const std::vector<std::string>& hosts) {
    // Whatever a parser might read differently is refused outright: blanks, controls and
    // backslashes.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as controls.
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f || c == '\\';
        }))
        return false;
    const auto parsed = core::parse_url(url);
    if (!parsed || parsed->scheme != "https" || !parsed->host) return false;
    // Credentials sit before an "@" in the authority; refusing any "@" there covers a user
    // name, a password and their empty forms alike.
    const auto start = url.find("://");
    if (start == std::string_view::npos) return false;
    const std::string_view rest = url.substr(start + 3);
    // The authority ends at the first slash, question mark or hash, so "me:pw@host/x" is refused
    // here while an "@" later in the path is not.
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
    return std::find(hosts.begin(), hosts.end(), *parsed->host) != hosts.end();
}

int compare_versions(std::string_view a, std::string_view b) {
    struct Split {
        std::vector<std::optional<long long>> pieces;
        bool pre = false;
    };
    auto split = [](std::string_view v) {
        const std::string s = trim_v(v);
        const auto dash = s.find('-');
        Split out;
        out.pre = dash != std::string::npos && dash + 1 < s.size();
        const std::string numeric = s.substr(0, dash);
        std::size_t at = 0;
        for (;;) {
            const auto dot = numeric.find('.', at);
            const std::string piece = numeric.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
            // Leading digits count and the rest of the piece is ignored. Stopping at 18 digits
            // keeps std::stoll from overflowing a 64-bit value.
            std::size_t digits = 0;
            while (digits < piece.size() && digits < 18 && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
            out.pieces.push_back(digits == 0 ? std::nullopt : std::optional<long long>(std::stoll(piece.substr(0, digits))));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        return out;
    };
    const Split x = split(a);
    const Split y = split(b);
    for (std::size_t i = 0; i < std::max(x.pieces.size(), y.pieces.size()); ++i) {
        // A missing piece is 0, but an unreadable one is nullopt and ends the comparison with 0.
        // An earlier difference wins first: 2.x against 1.x gives 1.
        const auto p = i < x.pieces.size() ? x.pieces[i] : std::optional<long long>(0);
        const auto q = i < y.pieces.size() ? y.pieces[i] : std::optional<long long>(0);
        if (!p || !q) return 0;
        if (*p != *q) return *p > *q ? 1 : -1;
    }
    if (x.pre != y.pre) return x.pre ? -1 : 1;
    return 0;
}

std::string random_name_part() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 6) {
        std::uint8_t b = 0;
        base::crypto::random_bytes({&b, 1});
        // 248 is 4 * 62, so each of the 62 characters has four byte values; 248 to 255 are drawn
        // again, as they would otherwise favour the first eight.
        if (b < 248) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
    return out;
}

std::string_view update_platform() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Json Updater::check() {
    // Comes before the endpoints are looked at, so outside an AppImage there is neither a request
    // nor a configuration error.
    const auto target = running_appimage(settings_);
    if (!target) return Json();
    if (settings_.endpoints.empty()) fail("No update endpoint is configured");
    base::http::ClientSettings cs;
    cs.default_user_agent = "norVex-updater";
    cs.total_timeout = std::min(settings_.timeout, std::chrono::milliseconds(60'000));
    const base::http::Client client(cs);

    std::string body;
    std::string last_error;
    // Endpoints are tried in order until one answers 200 and its body is read. Each failure leaves
    // its text in last_error and moves on, so the error thrown after the loop is that of the last
    // endpoint tried.
    for (const auto& endpoint : settings_.endpoints) {
        if (!release_url_allowed(endpoint, settings_.hosts)) {
            last_error = "Refusing to fetch the update manifest from an untrusted host";
            continue;
        }
        try {
            base::http::Response r = fetch(client, endpoint, settings_.hosts);
            if (r.status() != 200) {
                last_error = fmt::format("The update feed answered {}", r.status());
                continue;
            }
            body = r.read_all(kMaxManifestBytes);
            // Wipes the text of an endpoint that failed earlier; left in place, it would turn this
            // success into an error below.
            last_error.clear();
            break;
        } catch (const UntrustedHop&) {
            last_error = "Refusing to fetch the update manifest from an untrusted host";
        } catch (const base::http::HttpError& e) {
            last_error = fmt::format("Could not fetch the update manifest: {}", e.what());
        }
    }
    if (!last_error.empty()) fail(last_error);

    Json manifest;
    try {
        manifest = base::parse_json(body);
    } catch (const base::JsonError& e) {
        fail(fmt::format("The update manifest is not JSON: {}", e.what()));
    }
    if (!manifest.is_object()) fail("The update manifest is not a JSON object");
    const std::string version = trim_v(text_member(manifest, "version", "at its top"));
    // A comparison stopped by an unreadable piece gives 0 as well, and so counts as no update.
    if (compare_versions(version, settings_.current_version) <= 0) return Json();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) fail("The update manifest has no `platforms` object");
    auto entry = platforms->find(update_platform());
    if (entry == platforms->end()) return Json();
    if (!entry->is_object()) fail(fmt::format("The update manifest's `{}` is not an object", update_platform()));
    Pending p;
    p.version = version;
    p.url = text_member(*entry, "url", "for this platform");
    p.signature = text_member(*entry, "signature", "for this platform");
    p.target = *target;
    if (!release_url_allowed(p.url, settings_.hosts)) fail("Refusing to download the update from an untrusted host");

    Json out = Json::object();
    // Taken after the fetch, so a slow server does not block the other commands. If a text below
    // has the wrong type, the throw leaves pending_ unchanged and merely skips a number.
    std::lock_guard lock(mutex_);
    const std::int64_t rid = next_rid_++;
    out["rid"] = rid;
    out["currentVersion"] = settings_.current_version;
    out["version"] = version;
    out["date"] = base::json_or_null(optional_text(manifest, "pub_date"));
    out["body"] = base::json_or_null(optional_text(manifest, "notes"));
    pending_.emplace(rid, std::move(p));
    return out;
}

// Returns a copy and leaves the entry in the map, so callers can work without the lock and a
// failed download can be tried again under the same rid.
Updater::Pending Updater::take_pending(std::int64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) fail(fmt::format("Unknown update {}", rid));
    return it->second;
}

void Updater::download(std::int64_t rid) {
    Pending p = take_pending(rid);
    // The key and the signature are read before a byte is fetched: a release we cannot check
    // is not downloaded at all.
    base::minisign::PublicKey key;
    base::minisign::Signature sig;
    try {
        key = base::minisign::parse_public_key_base64(settings_.pubkey);
    } catch (const base::minisign::FormatError& e) {
        fail(fmt::format("The updater key is not usable ({})", e.what()));
    }
    try {
        const auto text = base::codec::base64_decode(p.signature);
        sig = base::minisign::parse_signature(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception& e) {
        fail(fmt::format("The update's signature is unreadable ({})", e.what()));
    }

    // A sibling of the AppImage, so the final rename stays within its folder; private and new.
    const fs::path dir = p.target.parent_path();
    fs::path sibling;
    base::Fd fd;
    // Only a name already taken leads to another draw, at most 100 times; another error, such as a
    // read-only folder, ends the loop with errno kept for the message.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        sibling = dir / fmt::format(".{}.update-{}", p.target.filename().string(), random_name_part());
        // O_EXCL insists on creating the file, so an existing file or link of that name is not
        // opened, and 0600 keeps it private to the user while it is unverified.
        fd = base::Fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) fail(fmt::format("Could not write the update beside {}: {}", p.target.string(), std::strerror(errno)));
    // Removes the sibling on each throw from here on, until its path has been recorded in
    // pending_.
    struct RemoveUnlessKept {
        fs::path path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) ::unlink(path.c_str());
        }
    } guard{sibling};

    base::log_line(fmt::format("[norvex] updater: downloading {} {}", p.version, p.url));
    base::http::ClientSettings cs;
    cs.default_user_agent = "norVex-updater";
    cs.total_timeout = settings_.timeout;
    const base::http::Client client(cs);
    base::minisign::Verifier verifier(key, sig);
    std::uint64_t total = 0;
    // fail() throws a plain std::runtime_error, which none of the handlers below matches, so its
    // messages pass through unchanged.
    try {
        base::http::Response r = fetch(client, p.url, settings_.hosts);
        if (r.status() != 200) fail(fmt::format("Download failed: the server answered {}", r.status()));
        const auto declared = r.content_length();
        if (declared && *declared > settings_.max_bytes) fail("The update is larger than expected; refusing to install");
        std::string chunk;
        for (;;) {
            chunk.clear();
            const std::size_t n = r.read_some(chunk, std::size_t{1} << 20);
            if (n == 0) break;
            total += n;
            // Checked before the write, so no more than max_bytes reach the disk; a total equal to
            // the cap passes.
            if (total > settings_.max_bytes) fail("The update is larger than expected; refusing to install");
            verifier.update(chunk);
            base::write_all(fd.get(), chunk, sibling);
        }
        if (declared && *declared != total) fail("Download failed: the update arrived incomplete");
    } catch (const UntrustedHop&) {
        fail("Refusing to download the update from an untrusted host");
    } catch (const base::http::HttpError& e) {
        fail(fmt::format("Download failed: {}", e.what()));
    } catch (const std::system_error& e) {
        fail(fmt::format("Could not write the update beside {}: {}", p.target.string(), e.what()));
    }
    if (auto why = verifier.finish())
        fail(fmt::format("The update's signature does not verify against the updater key: {}; refusing to install",
                         *why));
    // Synced before the later rename, so that the final name does not come to stand for data still
    // waiting to be written. release() gives up the descriptor, so it is closed once.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        fail(fmt::format("Could not write the update beside {}: {}", p.target.string(), std::strerror(errno)));

    std::lock_guard lock(mutex_);
    // Looked up again because the lock was not held during the transfer: an install() of the same
    // rid may have erased the entry meanwhile, and then the guard removes this file.
    auto it = pending_.find(rid);
    if (it == pending_.end()) fail(fmt::format("Unknown update {}", rid));
    if (it->second.verified) ::unlink(it->second.verified->c_str());
    it->second.verified = sibling;
    guard.keep = true;
}

void Updater::install(std::int64_t rid) {
    Pending p = take_pending(rid);
    if (!p.verified) fail(fmt::format("Update {} has not been downloaded", rid));
    // The mode is read from the current file and later masked with 0755: 0775 becomes 0755 and
    // 0700 stays 0700, so write access for group and others is not carried over.
    struct stat st {};
    if (::stat(p.target.c_str(), &st) != 0)
        fail(fmt::format("The running AppImage {} is gone: {}", p.target.string(), std::strerror(errno)));
    // Executable as the file it replaces is, only now that the signature has checked out.
    if (::chmod(p.verified->c_str(), st.st_mode & 0755) != 0 || ::rename(p.verified->c_str(), p.target.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno. The entry goes as well, so another try
        // has to begin with check().
        const int err = errno;
        ::unlink(p.verified->c_str());
        std::lock_guard lock(mutex_);
        pending_.erase(rid);
        fail(fmt::format("Could not put the update in place of {}: {}", p.target.string(), std::strerror(err)));
    }
    try {
        base::fsync_dir(p.target.parent_path());
    } catch (const std::system_error&) {
        // The rename is done; a folder that cannot be synced only loses durability.
    }
    base::log_line(fmt::format("[norvex] updater: installed {} at {}", p.version, p.target.string()));
    std::lock_guard lock(mutex_);
    pending_.erase(rid);
}

void Updater::download_and_install(std::int64_t rid) {
    download(rid);
    install(rid);
}

// True means the command was taken, even if it is rejected at once; the outcome itself travels
// through the responder.
bool Updater::handle(const std::string& name, const Json& args, const Responder& r, base::rt::WorkerPool& pool) {
    constexpr std::string_view kPrefix = "plugin:updater|";
    if (!name.starts_with(kPrefix)) return false;
    const std::string command = name.substr(kPrefix.size());
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
        return false;
    std::int64_t rid = 0;
    if (command != "check") {
        const Json* v = args.is_object() && args.contains("rid") ? &args["rid"] : nullptr;
        if (v == nullptr || !v->is_number_integer()) {
            r.reject(Json("invalid args `rid` for command `" + command + "`: expected an integer"));
            return true;
        }
        rid = v->get<std::int64_t>();
    }
    // The job keeps `this` and copies of the rest, so the updater must outlive the jobs posted to
    // the pool.
    pool.post([this, command, rid, r] {
        try {
            if (command == "check") {
                r.resolve(check());
                return;
            }
            if (command == "download") download(rid);
            if (command == "install") install(rid);
            if (command == "download_and_install") download_and_install(rid);
            r.resolve(Json());
        } catch (const std::exception& e) {
            r.reject(Json(std::string(e.what())));
        }
    });
    return true;
}

UpdaterSettings updater_settings_from_config(const appconfig::AppConfig& config) {
    UpdaterSettings s;
    s.endpoints = config.updater.endpoints;
    s.pubkey = config.updater.pubkey;
    s.current_version = config.identity.version;
    s.hosts = appconfig::release_hosts().downloads;
    // Read at each check(), not when the settings are made; an unset variable must not reach
    // std::string as a null pointer.
    s.appimage = []() -> std::optional<std::string> {
        const char* v = std::getenv("APPIMAGE");
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return s;
}

}  // namespace norvex::app::shell
