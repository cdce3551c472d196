/*
 * Builds the upload's JSON body in order: total size, search for the single file field, encoding,
 * then the two import keys from the query. A refusal returns before any Base64 work.
 */
#include "tools/dev/multipart.hpp"

#include <charconv>
#include <span>

#include "base/codec/base64.hpp"

namespace norvex::tools {

std::variant<base::Json, UploadRefusal> multipart_upload_body(const std::vector<FormPart>& parts, const QueryPairs& query) {
    std::size_t total = 0;
    // Every part counts, so a file of exactly 104857600 bytes plus a one-byte field is refused.
    for (const auto& p : parts) total += p.content.size();
    if (total > kUploadLimitBytes) return UploadRefusal{413, "Upload rejected: file size exceeds 100 MB limit"};
    const FormPart* file = nullptr;
    for (const auto& p : parts) {
        if (p.name != "file") continue;
        if (file) return UploadRefusal{400, "multipart upload with more than one `file` field"};
        file = &p;
    }
    if (!file) return UploadRefusal{400, "multipart upload without a `file` field"};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file->content.data());
    base::Json body = base::Json::object();
    body["file_b64"] = base::codec::base64_encode(std::span(bytes, file->content.size()));
    body["filename"] = file->filename;
    for (const auto& [key, value] : query) {
        if (body.contains(key)) continue;  // the first of a repeated name holds
        if (key == "on_conflict") body[key] = value;
        if (key != "project_id") continue;
        // Not a whole integer: sent as the text, so the route refuses it as it would in JSON.
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
        // Parsing stops at the first character that does not fit: "7" becomes the number 7, while
        // "7x" leaves end short of the text's end and stays text. A value too large for 64 bits
        // sets ec and stays text too.
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
            body[key] = id;
        } else {
            body[key] = value;
        }
    }
    return body;
}

}  // namespace norvex::tools
