/*
 * Downloads a release into a time-stamped staging folder and swaps it in for the active copy with
 * two renames. install takes the busy flag, fetches the manifest, has prepare_staging clear
 * leftovers, streams both artifacts through download_artifact and hands the folder to
 * promote_staging. The stamp names both the staging folder and the old- folder that holds the
 * previous copy during the swap. uninstall takes the same flag, so the two refuse each other
 * rather than wait. Lost events and failed cleanup after the swap do not fail an install.
 */
#include "plugin_quindral/install.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/beneath.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "plugin_quindral/release.hpp"

namespace norvex::plugin_quindral {

namespace fs = std::filesystem;
namespace http = base::http;

namespace {

[[noreturn]] void io_fail(int err) { throw InstallError::io(base::beneath::os_error_text(err)); }
[[noreturn]] void io_fail(const std::error_code& ec) { io_fail(ec.value()); }

// Released on every way out of the command that took it.
class BusyGuard {
public:
    BusyGuard(std::atomic<bool>& busy, const char* refusal) : busy_(busy) {
        bool expected = false;
        // A refused caller throws out of the constructor, so its destructor never runs and the
        // flag stays with the command that holds it.
        if (!busy_.compare_exchange_strong(expected, true)) throw InstallError(InstallError::Busy, refusal);
    }
    ~BusyGuard() { busy_.store(false); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    std::atomic<bool>& busy_;
};

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as existing. A path that cannot be
    // examined counts as missing.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A link is removed as a link; a folder with everything in it, links inside removed as links.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) io_fail(ec);
}

// O_NOFOLLOW turns a link at the end of the path into an error. Flushing a folder makes the names
// in it durable, which flushing the files alone does not promise.
void fsync_path(const fs::path& p, bool dir) {
    base::Fd fd(::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) io_fail(errno);
    if (::fsync(fd.get()) != 0) io_fail(errno);
}

// O_EXCL fails on anything already at the path, a link included, so the caller writes only to a
// file it has just made.
base::Fd create_exclusive(const fs::path& p) {
    base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) io_fail(errno);
    return fd;
}

void write_all_or_fail(int fd, std::string_view bytes) {
    // write may take less than it was offered: if 4096 of 65536 bytes go out, the view moves on by
    // 4096 and the loop offers the remaining 61440. An interrupted call is repeated, not reported.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void emit(const PluginEnv& env, const InstallProgress& p) {
    if (!env.emit) return;
    try {
        env.emit(p);
    } catch (...) {
        // An event that cannot be delivered changes nothing about the install.
    }
}

ArchiveServer& archives(const PluginEnv& env) { return env.archives ? *env.archives : shared_archive_server(); }

std::uint64_t now_ms(const PluginEnv& env) {
    if (env.now_ms) return env.now_ms();
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge stamp when made
    // unsigned.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Needs a complete staging folder and the busy flag held. The active folder has to step aside
// first, because rename cannot replace a folder that still has entries; between the two renames
// there is no active folder.
InstallStatus promote_staging(const PluginEnv& env, std::uint64_t stamp, const fs::path& plugin, const fs::path& staging) {
    const fs::path active = active_dir(env.app_data);
    const fs::path aside = plugin / fmt::format("old-{}", stamp);
    // The copy must be on disk before it becomes the active one.
    fsync_path(staging / "manifest.json", false);
    // download_artifact has already flushed the zips, so after the manifest only the folder's own
    // entries are left to flush.
    fsync_path(staging, true);
    archives(env).close_cached_archives();
    if (exists_no_follow(active)) {
        if (::rename(active.c_str(), aside.c_str()) != 0) io_fail(errno);
    }
    try {
        if (env.rename_staging) {
            env.rename_staging(staging, active);
        } else if (::rename(staging.c_str(), active.c_str()) != 0) {
            io_fail(errno);
        }
    } catch (...) {
        // Puts the previous copy back only when the active place is empty. On a first install
        // there is no aside folder and nothing to restore.
        if (exists_no_follow(aside) && !exists_no_follow(active)) ::rename(aside.c_str(), active.c_str());
        discard_staging(staging);
        throw;
    }
    if (exists_no_follow(aside)) {
        std::error_code ec;
        // The new copy is already active, so an error here is dropped. The old- name lets
        // prepare_staging remove the folder at the next install.
        fs::remove_all(aside, ec);
    }
    std::error_code ec;
    fs::remove(staging.parent_path(), ec);  // only when empty
    try {
        fsync_path(plugin, true);
    } catch (const InstallError&) {
        // The renames happened; a failed flush of the folder does not undo the install.
    }
    return read_active_manifest(env.app_data);
}

}  // namespace

Json InstallProgress::to_json() const {
    Json o = Json::object();
    o["artifact"] = artifact;
    o["phase"] = phase;
    o["received"] = received;
    o["total"] = total;
    return o;
}

// One percent of the size but at least 1 MiB: 300,000,000 bytes give a step of 3,000,000, while
// 10,000,000 give 1,048,576 and not 100,000.
std::uint64_t progress_step(std::uint64_t size) { return std::max<std::uint64_t>(size / 100, 1u << 20); }
// Allows a tenth more than declared, and at least 1 MiB more: 10,000,000 becomes 11,048,576. The
// sum would wrap for sizes near the 64-bit maximum, so download_artifact checks kMaxArtifactBytes
// before calling this.
std::uint64_t body_limit(std::uint64_t size) { return size + std::max<std::uint64_t>(size / 10, 1u << 20); }

void prepare_staging(const fs::path& plugin, const fs::path& staging) {
    std::error_code ec;
    fs::create_directories(plugin, ec);
    if (ec) io_fail(ec);
    const fs::path staging_root = plugin / "staging";
    // Relies on the busy flag: with no other install running, whatever lies here is a leftover and
    // can go.
    if (exists_no_follow(staging_root)) remove_tree(staging_root);
    for (fs::directory_iterator it(plugin, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = base::decode_utf8_lossy(it->path().filename().string());
        if (name.rfind("old-", 0) != 0) continue;
        const auto link = it->symlink_status(ec);
        if (ec) io_fail(ec);
        // The type is that of the entry itself, not of a link's target. A regular file named old-
        // matches neither branch and stays.
        if (link.type() == fs::file_type::directory) {
            remove_tree(it->path());
        } else if (link.type() == fs::file_type::symlink && fs::is_directory(it->path(), ec)) {
            // A planted link loses only itself; whatever it points at stays.
            fs::remove(it->path(), ec);
            if (ec) io_fail(ec);
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) io_fail(ec);
    if (::mkdir(staging_root.c_str(), 0777) != 0 && errno != EEXIST) io_fail(errno);
    // Unlike the staging root, this folder must be new, so EEXIST is an error here. mkdir makes a
    // single level, which is why the root comes first.
    if (::mkdir(staging.c_str(), 0777) != 0) io_fail(errno);
}

void discard_staging(const fs::path& dir) {
    // Called while another exception is being handled, so errors land in ec and the caller can
    // rethrow the original one.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (dir.has_parent_path()) fs::remove(dir.parent_path(), ec);
}

void download_artifact(const http::Client& client, const ArtifactInfo& info, const std::string& kind,
                       const fs::path& dest, const PluginEnv& env) {
    check_download_url(info.url);
    try {
        http::Response r = client.get_following_redirects(info.url, release_request_options(), redirect_policy_hooks());
        if (r.status() >= 400)
            throw InstallError::download(fmt::format("artifact download: HTTP status {} for url ({})", r.status(), r.url()));
        if (info.compressed_size > kMaxArtifactBytes)
            throw InstallError::download(fmt::format("manifest compressedSize {} exceeds the {}-byte limit",
                                                     info.compressed_size, kMaxArtifactBytes));
        const std::uint64_t step = progress_step(info.compressed_size);
        const std::uint64_t limit = body_limit(info.compressed_size);
        base::Fd fd = create_exclusive(dest);
        base::crypto::Sha256 hash;
        std::uint64_t received = 0;
        std::uint64_t last_event = 0;
        std::string piece;
        for (;;) {
            piece.clear();
            if (r.read_some(piece, 1 << 16) == 0) break;
            hash.update(piece);
            received += piece.size();
            // Tested before the write, so the piece that crosses the limit never reaches the disk.
            if (received > limit)
                throw InstallError::download(
                    fmt::format("response body exceeded declared compressedSize {}", info.compressed_size));
            write_all_or_fail(fd.get(), piece);
            // The second condition reports completion for artifacts smaller than one step: 300
            // declared bytes give one event, at 300 of 300.
            if (received - last_event >= step || received == info.compressed_size) {
                last_event = received;
                emit(env, {kind, "download", received, info.compressed_size});
            }
        }
        if (::fsync(fd.get()) != 0) io_fail(errno);
        // close can report a write error too, so it is called by hand, where a failure can still
        // be thrown.
        if (::close(fd.release()) != 0) io_fail(errno);
        emit(env, {kind, "verify", received, info.compressed_size});
        const auto digest = hash.finalize();
        const std::string hex = base::codec::encode_hex(digest);
        // The manifest may spell the digest in either letter case, but a text of another length is
        // a mismatch.
        if (info.sha256.size() != hex.size() || !base::ascii_iequals(info.sha256, hex))
            throw InstallError(InstallError::ChecksumMismatch);
    } catch (const http::HttpError& e) {
        // Covers the body as well as the request, so a connection lost halfway is mapped the same
        // way.
        throw map_http_error(e);
    }
}

InstallStatus install(std::atomic<bool>& busy, const PluginEnv& env) {
    BusyGuard guard(busy, "an install is already in progress");
    const auto client = build_http_client();
    const FetchedManifest f = fetch_latest_release(*client);
    // Nothing has been written so far: an unreachable server or an unsupported protocol leaves the
    // disk as it was.
    if (!bridge_protocol_supported(f.manifest.bridge_protocol)) throw InstallError(InstallError::NoCompatibleRelease);
    const fs::path plugin = plugin_dir(env.app_data);
    const std::uint64_t stamp = now_ms(env);
    const fs::path staging = staging_dir(env.app_data) / std::to_string(stamp);
    prepare_staging(plugin, staging);
    try {
        download_artifact(*client, f.manifest.editor_build, "editorBuild", staging / "editor-build.zip", env);
        download_artifact(*client, f.manifest.texlive_cache, "texliveCache", staging / "texlive-cache.zip", env);
        base::Fd fd = create_exclusive(staging / "manifest.json");
        // Writes the bytes as fetched, not the parsed form, so the saved manifest is identical to
        // the one the server sent.
        write_all_or_fail(fd.get(), f.bytes);
        if (::close(fd.release()) != 0) io_fail(errno);
    } catch (...) {
        discard_staging(staging);
        throw;
    }
    emit(env, {"editorBuild", "promote", 0, 0});
    return promote_staging(env, stamp, plugin, staging);
}

InstallStatus uninstall(std::atomic<bool>& busy, const PluginEnv& env) {
    BusyGuard guard(busy, "an install is in progress — wait for it to finish before uninstalling");
    // Closed before the files go, the same order promote_staging keeps before it moves the active
    // folder.
    archives(env).close_cached_archives();
    const fs::path active = active_dir(env.app_data);
    const fs::path staging = staging_dir(env.app_data);
    for (const auto& dir : {active, staging}) {
        // A missing folder is skipped, so uninstalling with nothing installed succeeds. The
        // plug-in folder itself stays.
        if (exists_no_follow(dir)) remove_tree(dir);
    }
    return read_active_manifest(env.app_data);
}

}  // namespace norvex::plugin_quindral
