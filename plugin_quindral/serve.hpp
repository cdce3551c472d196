#pragma once

// The two URI schemes of the plug-in. "quindral" serves members of the editor build and
// "texlive" members of the TeX Live cache, both read straight out of the zip archives in the
// active folder: nothing is unpacked and no request path ever becomes a file path. An archive
// version (its stamp) is served only after its SHA-256 matched the active manifest.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvex::plugin_quindral {

inline constexpr std::size_t kMemberCacheBudget = 32u << 20;
inline constexpr std::size_t kMaxMemberBytes = 64u << 20;
inline constexpr std::chrono::seconds kMemberIdle{300};

using Bytes = std::shared_ptr<const std::string>;

struct FoundMember {
    std::string name;  // the candidate that was served
    Bytes bytes;
};

struct SchemeAnswer {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};

// The SHA-256 (hex, any case) the active manifest gives for an archive file, or none when the
// archive is not one the manifest vouches for.
using ExpectedDigest = std::function<std::optional<std::string>(const std::filesystem::path& archive)>;
// Reads "manifest.json" beside the archive and picks the artifact by the archive's file name.
std::optional<std::string> digest_from_active_manifest(const std::filesystem::path& archive);

class ArchiveServer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ArchiveServer(Clock now = {}, ExpectedDigest expected = digest_from_active_manifest);
    ~ArchiveServer();
    ArchiveServer(const ArchiveServer&) = delete;
    ArchiveServer& operator=(const ArchiveServer&) = delete;

    std::optional<FoundMember> find_archive_member(const std::filesystem::path& archive,
                                                   const std::vector<std::string>& candidates);
    void cache_member(const std::string& key, Bytes bytes);
    void close_cached_archives();

    // What the member cache holds, for tests and the benchmark.
    std::size_t cached_bytes() const;
    bool is_cached(const std::string& key) const;

    // "<path>|<inode>|<mtime ns>|<size>", links followed; none when the file cannot be examined.
    static std::optional<std::string> archive_stamp(const std::filesystem::path& archive);

private:
    struct Slot;
    struct CacheEntry {
        Bytes bytes;
        std::chrono::steady_clock::time_point used;
        std::list<std::string>::iterator order;
    };
    std::chrono::steady_clock::time_point now() const;
    std::optional<FoundMember> cached(const std::string& stamp, const std::vector<std::string>& candidates);
    void drop_locked(std::unordered_map<std::string, CacheEntry>::iterator it);

    Clock clock_;
    ExpectedDigest expected_;

    std::mutex slots_mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;

    mutable std::mutex cache_mutex_;
    std::unordered_map<std::string, CacheEntry> cache_;
    std::list<std::string> order_;  // least recently used first
    std::size_t cache_total_ = 0;
};

// The process's one server, used by both schemes and by install and uninstall.
ArchiveServer& shared_archive_server();

// The path of a scheme URI ("quindral://localhost/editor?host=…" → "/editor"), undecoded.
std::string scheme_uri_path(std::string_view uri);

std::vector<std::string> texlive_candidates(std::string_view request_path);
std::vector<std::string> editor_candidates(std::string_view request_path);

// The policy every editor page is sent with.
std::string editor_content_security_policy();
std::string editor_content_type(std::string_view member_name);

SchemeAnswer serve_texlive_cache(ArchiveServer& server, const std::filesystem::path& active,
                                 std::string_view request_path);
SchemeAnswer serve_editor_build(ArchiveServer& server, const std::filesystem::path& active,
                                std::string_view request_path);

}  // namespace norvex::plugin_quindral
