#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appconfig/security_policy.hpp"

namespace norvex::appconfig {

// One embedded file: its path below the front end's output folder (with a leading "/") and its
// content as one brotli stream.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> data;
};

struct CspHash {
    enum class Kind { Script, Style } kind;
    std::string_view source;  // "'sha256-…'"
};

struct HtmlHashes {
    std::string_view path;
    std::span<const CspHash> hashes;
};

// The read-only table the build generates; tests build small ones of their own.
struct AssetTable {
    std::span<const AssetEntry> entries;  // sorted by path
    std::span<const CspHash> global_hashes;
    std::span<const HtmlHashes> html_hashes;
};

class AssetProvider {
public:
    explicit AssetProvider(AssetTable table) : table_(table) {}

    // The decoded bytes of a file, or nothing when the key is not in the table or its stream
    // does not decode. A key without a leading "/" gets one.
    std::optional<std::string> get(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return table_.entries; }
    // Global hashes in table order, then the HTML file's own.
    std::vector<CspHash> csp_hashes(std::string_view html_path) const;

private:
    const AssetEntry* find(std::string_view key) const;
    AssetTable table_;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const;
};

// Decodes one brotli stream in full; nothing when it is malformed or truncated.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data);

// The content type of a served file, judged by its bytes first and by its extension otherwise.
std::string_view asset_content_type(std::string_view path, std::string_view bytes);

// Answers one request of the window for the application's own origin. `url` is the full request
// URL; `policy` is the configured policy to which the HTML file's hashes are added.
HttpResponse serve_app_asset(const AssetProvider& assets, std::string_view url, const Csp& policy,
                             std::string_view origin = kAppOrigin);

}  // namespace norvex::appconfig
