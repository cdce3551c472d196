/*
 * Serves single files out of the two installed zip archives as answers to the web view's scheme
 * requests. A request path becomes a list of candidate member names, and ArchiveServer returns the
 * first one it can read, from its memory cache or from the archive. An archive is opened only
 * after its sha256 matches the expected digest, and the open reader is kept until the file's stamp
 * changes, a read fails or the readers are closed. Readers are guarded per archive, while the
 * member cache has its own lock, a size budget and an idle limit.
 */
#include "plugin_quindral/serve.hpp"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "appconfig/security_policy.hpp"
#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "plugin_quindral/records.hpp"

namespace norvex::plugin_quindral {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which suits archives opened
    // read-only.
    void operator()(zip_t* z) const {
        if (z != nullptr) zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Empty pieces are kept, so the result has at least one element and front() and back() are valid:
// "a//b" gives "a", "" and "b".
std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t end = s.find('/', start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Whole segments are compared, so "a..b" is allowed while "a/../b" is not.
bool has_dot_segment(std::string_view rel) {
    for (const auto seg : split_slash(rel))
        if (seg == "." || seg == "..") return true;
    return false;
}

// Reads 64 KiB at a time, so a large archive is not held in memory. The result is empty text when
// the file cannot be opened or read.
std::string file_sha256_hex(const fs::path& p) {
    base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    base::crypto::Sha256 h;
    std::array<char, 1 << 16> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal can interrupt the read before data arrives; that is no failure, and the
            // read is simply repeated.
            if (errno == EINTR) continue;
            return {};
        }
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    const auto d = h.finalize();
    return base::codec::encode_hex(d);
}

}  // namespace

// The state of one archive path. The mutex guards both other fields and keeps the zip handle to
// one thread at a time, as libzip requires; stamp records which state of the file the handle was
// verified for.
struct ArchiveServer::Slot {
    std::mutex mutex;
    std::string stamp;
    ZipPtr zip;
};

// Takes the digest from the manifest.json beside the archive. An unknown archive name or an
// unreadable manifest gives nullopt, which find_archive_member treats as a refusal when this is
// its source of digests.
std::optional<std::string> digest_from_active_manifest(const fs::path& archive) {
    try {
        const ReleaseManifest m = parse_release_manifest(base::read_file(archive.parent_path() / "manifest.json"));
        const std::string name = archive.filename().string();
        if (name == "editor-build.zip") return m.editor_build.sha256;
        if (name == "texlive-cache.zip") return m.texlive_cache.sha256;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

ArchiveServer::ArchiveServer(Clock now, ExpectedDigest expected) : clock_(std::move(now)), expected_(std::move(expected)) {}
ArchiveServer::~ArchiveServer() = default;

// cached and cache_member call this with cache_mutex_ held, so an injected clock must not call
// back into the server's cache methods.
std::chrono::steady_clock::time_point ArchiveServer::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Describes one state of a file by path, inode, modification time and size, so replacing an
// archive yields another stamp and old readers and cache keys stop matching. Times before 1970
// count as 0.
std::optional<std::string> ArchiveServer::archive_stamp(const fs::path& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) return std::nullopt;
    long long ns = 0;
    if (st.st_mtim.tv_sec >= 0) ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    return fmt::format("{}|{}|{}|{}", archive.string(), static_cast<unsigned long long>(st.st_ino), ns,
                       static_cast<long long>(st.st_size));
}

// Candidates are tried in the caller's order of preference. A hit renews the entry's time, which
// postpones its idle expiry.
std::optional<FoundMember> ArchiveServer::cached(const std::string& stamp, const std::vector<std::string>& candidates) {
    std::lock_guard lock(cache_mutex_);
    for (const auto& c : candidates) {
        const auto it = cache_.find(stamp + "|" + c);
        if (it == cache_.end()) continue;
        it->second.used = now();
        // splice moves the node without invalidating iterators, so the position stored in the
        // entry stays correct.
        order_.splice(order_.end(), order_, it->second.order);
        return FoundMember{c, it->second.bytes};
    }
    return std::nullopt;
}

// Locks are taken in a fixed order: slots_mutex_ just long enough to fetch the slot, then the
// slot's mutex, and cache_mutex_ inside that through cache_member. Taking a slot's mutex while
// holding cache_mutex_ could deadlock.
std::optional<FoundMember> ArchiveServer::find_archive_member(const fs::path& archive,
                                                              const std::vector<std::string>& candidates) {
    if (candidates.empty()) return std::nullopt;
    const auto stamp = archive_stamp(archive);
    if (!stamp) return std::nullopt;
    // A hit needs no new hash, because members are stored only from an archive verified under this
    // same stamp.
    if (auto hit = cached(*stamp, candidates)) return hit;

    std::shared_ptr<Slot> slot;
    {
        // The map is unlocked again before the slow hashing, so requests for the other archive are
        // not held up. The shared pointer keeps the slot alive if close_cached_archives empties
        // the map meanwhile.
        std::lock_guard lock(slots_mutex_);
        auto& s = slots_[archive.string()];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    std::lock_guard slot_lock(slot->mutex);
    if (!slot->zip || slot->stamp != *stamp) {
        // Downloaded code is served only in the version the manifest vouches for.
        const auto want = expected_ ? expected_(archive) : std::nullopt;
        // Without an expected digest nothing is served. The comparison ignores case because hex
        // digits may be written either way.
        if (!want || !base::ascii_iequals(*want, file_sha256_hex(archive))) return std::nullopt;
        int err = 0;
        ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
        if (!z) return std::nullopt;
        // The file may have been replaced while it was hashed; the stamp read again must still
        // be the one the digest was taken for.
        if (archive_stamp(archive) != stamp) return std::nullopt;
        slot->zip = std::move(z);
        slot->stamp = *stamp;
    }
    zip_t* z = slot->zip.get();
    for (const auto& c : candidates) {
        // An entry that is absent, encrypted or compressed by anything but store or deflate is
        // passed over for the next candidate. A read that fails further down ends the search
        // instead.
        const zip_int64_t index = zip_name_locate(z, c.c_str(), 0);
        if (index < 0) continue;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) continue;
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) continue;
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            continue;
        if (!c.empty() && (c.back() == '/' || c.back() == '\\')) continue;
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
        if (f == nullptr) continue;  // bad local header and the like
        // The declared size is tested before memory is reserved for it. The read loop applies the
        // same limit to the real bytes, since the declared size may be absent or wrong.
        const bool too_large = (st.valid & ZIP_STAT_SIZE) && st.size > kMaxMemberBytes;
        std::string bytes;
        bool failed = too_large;
        if (!failed) {
            bytes.resize((st.valid & ZIP_STAT_SIZE) ? static_cast<size_t>(st.size) : 0);
            size_t have = 0;
            std::array<char, 1 << 16> buf{};
            for (;;) {
                const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
                if (n < 0) {
                    failed = true;
                    break;
                }
                if (n == 0) break;
                if (have + static_cast<size_t>(n) > kMaxMemberBytes) {
                    failed = true;
                    break;
                }
                if (have + static_cast<size_t>(n) > bytes.size()) bytes.resize(have + static_cast<size_t>(n));
                std::memcpy(bytes.data() + have, buf.data(), static_cast<size_t>(n));
                have += static_cast<size_t>(n);
            }
            // Trims the buffer when the member turned out shorter than declared.
            bytes.resize(have);
        }
        zip_fclose(f);
        if (failed) {
            // The next request opens the file afresh instead of reusing a reader that failed.
            slot->zip.reset();
            slot->stamp.clear();
            return std::nullopt;
        }
        // The cache and the answer share one immutable buffer, so an entry can be evicted while an
        // answer still uses its bytes.
        auto shared = std::make_shared<const std::string>(std::move(bytes));
        cache_member(*stamp + "|" + c, shared);
        return FoundMember{c, std::move(shared)};
    }
    return std::nullopt;
}

// The caller must hold cache_mutex_. The size and the list position are read through the iterator,
// so the map entry goes last.
void ArchiveServer::drop_locked(std::unordered_map<std::string, CacheEntry>::iterator it) {
    cache_total_ -= it->second.bytes->size();
    order_.erase(it->second.order);
    cache_.erase(it);
}

// Makes room in three steps: idle entries, an older entry under the same key, then the least
// recently used until the new one fits. A member larger than the whole budget is not stored, as
// evicting everything would still not make room.
void ArchiveServer::cache_member(const std::string& key, Bytes bytes) {
    if (!bytes || bytes->size() > kMemberCacheBudget) return;
    std::lock_guard lock(cache_mutex_);
    const auto t = now();
    while (!order_.empty()) {
        const auto it = cache_.find(order_.front());
        // The list runs from the oldest use to the newest, so the first entry that is still fresh
        // ends the sweep.
        if (t - it->second.used <= kMemberIdle) break;
        drop_locked(it);
    }
    // Entries may have been used out of time order only through `cached`, which moves them to
    // the back with the newest time, so the front is always the oldest.
    if (const auto old = cache_.find(key); old != cache_.end()) drop_locked(old);
    while (cache_total_ + bytes->size() > kMemberCacheBudget && !order_.empty()) drop_locked(cache_.find(order_.front()));
    cache_total_ += bytes->size();
    order_.push_back(key);
    cache_.emplace(key, CacheEntry{std::move(bytes), t, std::prev(order_.end())});
}

// Locking each slot waits for a read in progress before its file is closed. The map is swapped out
// first, so later requests get new slots and verify again. Cached members stay, as their keys
// carry the stamp.
void ArchiveServer::close_cached_archives() {
    std::map<std::string, std::shared_ptr<Slot>> taken;
    {
        std::lock_guard lock(slots_mutex_);
        taken.swap(slots_);
    }
    for (auto& [path, slot] : taken) {
        std::lock_guard lock(slot->mutex);
        slot->zip.reset();
        slot->stamp.clear();
    }
}

std::size_t ArchiveServer::cached_bytes() const {
    std::lock_guard lock(cache_mutex_);
    return cache_total_;
}

// The key is the archive's stamp, a "|" and the member name, as find_archive_member builds it.
bool ArchiveServer::is_cached(const std::string& key) const {
    std::lock_guard lock(cache_mutex_);
    return cache_.count(key) != 0;
}

ArchiveServer& shared_archive_server() {
    static ArchiveServer server;
    return server;
}

std::string scheme_uri_path(std::string_view uri) {
    size_t start = 0;
    if (const size_t sep = uri.find("://"); sep != std::string_view::npos) {
        const size_t slash = uri.find('/', sep + 3);
        start = slash == std::string_view::npos ? uri.size() : slash;
    }
    std::string_view rest = uri.substr(start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return std::string(rest.empty() ? "/" : rest);
}

// The literal path comes first. An empty path or one with a dot segment gives no candidates, which
// ends in a 404.
std::vector<std::string> texlive_candidates(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty() || has_dot_segment(path)) return {};
    std::vector<std::string> out{std::string(path)};
    const auto segs = split_slash(path);
    if (segs.front() == "pdftex") {
        const std::string file(segs.back());
        if (file.find('.') != std::string::npos) {
            // Only the last segment counts in the flat cache folder: "pdftex/10/cmr10.tfm" also
            // tries "cache/cmr10.tfm".
            out.push_back("cache/" + file);
        } else {
            static constexpr std::array<std::string_view, 16> kSuffixes = {
                "", ".tfm", ".pfb", ".vf", ".sty", ".cls", ".fd", ".def", ".cfg", ".clo", ".tex", ".ltx", ".map", ".enc",
                ".dfu", ".ldf"};
            // A name without an extension is tried bare and then with each suffix in the listed
            // order, so "pdftex/10/cmr10" can find "cache/cmr10.tfm". When several exist, the
            // earlier suffix wins.
            for (const auto s : kSuffixes) out.push_back("cache/" + file + std::string(s));
        }
    }
    return out;
}

// Slashes at both ends are ignored, so "/docs/" and "docs" lead to the same page.
std::vector<std::string> editor_candidates(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return {"404.html"};
    if (has_dot_segment(path)) return {};
    const std::string rel(path);
    const auto last = split_slash(path).back();
    // A dot in the last segment marks a file request, which gets no page fallback: a missing
    // script ends in a 404 rather than in HTML.
    if (last.find('.') != std::string_view::npos) return {rel};
    // For "docs/intro" this tries the name itself, "docs/intro.html", "docs/intro/index.html" and
    // then the fallback page.
    return {rel, rel + ".html", rel + "/index.html", "404.html"};
}

// connect-src names the TeX Live origins because the page fetches from them across origins;
// frame-ancestors limits embedding to the page's own origin and the app's two.
std::string editor_content_security_policy() {
    using namespace appconfig;
    return fmt::format(
        "default-src 'self'; base-uri 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' "
        "'unsafe-inline'; connect-src 'self' {} {} blob: data:; img-src 'self' data: blob:; worker-src 'self' blob:; "
        "font-src 'self' data:; frame-src 'self' {}; frame-ancestors 'self' {} {}",
        kTexliveOrigin, kTexliveHttpOrigin, kDiagramEditorOrigin, kAppOrigin, kAppHttpOrigin);
}

// The lookup is case-sensitive, so "logo.PNG" gets the generic binary type. A name without a dot
// is looked up whole.
std::string editor_content_type(std::string_view name) {
    const size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static const std::map<std::string_view, std::string_view> kTypes = {
        {"js", "text/javascript"},  {"mjs", "text/javascript"},   {"css", "text/css"},
        {"html", "text/html"},      {"json", "application/json"}, {"map", "application/json"},
        {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},   {"png", "image/png"},
        {"ico", "image/x-icon"},    {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"txt", "text/plain"},      {"xml", "application/xml"},
    };
    const auto it = kTypes.find(ext);
    return std::string(it == kTypes.end() ? "application/octet-stream" : it->second);
}

SchemeAnswer serve_texlive_cache(ArchiveServer& server, const fs::path& active, std::string_view request_path) {
    const auto found = server.find_archive_member(active / "texlive-cache.zip", texlive_candidates(request_path));
    // The 404 carries the CORS header too, so a page of another origin can read the status instead
    // of seeing a failed fetch.
    if (!found) return {404, {{"Access-Control-Allow-Origin", "*"}}, std::make_shared<const std::string>()};
    const size_t slash = found->name.rfind('/');
    // The base name of the member actually found, so a request for "pdftex/10/cmr10" learns
    // through the two id headers that it received "cmr10.tfm".
    const std::string file = slash == std::string::npos ? found->name : found->name.substr(slash + 1);
    return {200,
            {{"Content-Type", "application/octet-stream"},
             {"Access-Control-Allow-Origin", "*"},
             {"Cache-Control", "public, max-age=86400"},
             {"fileid", file},
             {"pkid", file},
             // The editor's page is another origin: without this its fetch cannot read the two.
             {"Access-Control-Expose-Headers", "fileid, pkid"}},
            found->bytes};
}

// Headers follow the member that was found, not the path requested: a route without an extension
// that resolves to a page gets the HTML type and the policy. The 404.html fallback is answered
// with status 200 as well.
SchemeAnswer serve_editor_build(ArchiveServer& server, const fs::path& active, std::string_view request_path) {
    const auto found = server.find_archive_member(active / "editor-build.zip", editor_candidates(request_path));
    if (!found) return {404, {}, std::make_shared<const std::string>()};
    const std::string& name = found->name;
    SchemeAnswer a{200, {}, found->bytes};
    a.headers.emplace_back("Content-Type", editor_content_type(name));
    // Members under the immutable folder may be kept for a year without asking again; others must
    // be revalidated before reuse, so pages change with an update.
    a.headers.emplace_back("Cache-Control",
                           name.rfind("_app/immutable/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0)
        a.headers.emplace_back("Content-Security-Policy", editor_content_security_policy());
    return a;
}

}  // namespace norvex::plugin_quindral
