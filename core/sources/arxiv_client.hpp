#pragma once

// The arXiv export API: every arXiv request goes to its host over https, with the politeness
// rules when the data directory is given, and one retry of a failed request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.hpp"
#include "core/sources/http_policy.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// The URL moved onto the export host (http upgraded to https), fetched with the arXiv hosts
// as the allow-list. A response of any status is returned; ArxivUaBlocked and ArxivRatelimit
// end at once, other failures are tried once more.
base::http::Response arxiv_get(const std::string& url,
                               const std::optional<std::filesystem::path>& data_dir,
                               const GetLimits& limits = {});

// The record of one paper by its source id ("arxiv:2101.00001v2", or the bare id). Validation
// for an empty id, Upstream for an answer that is not 2xx, ArxivNotFound for a feed without an
// entry.
SourcePaper arxiv_query_by_ids(std::string_view source_id,
                               const std::optional<std::filesystem::path>& data_dir);

// The whole body as text, decoded by the charset of its Content-Type. Upstream
// "arXiv read body: {}" when it cannot be read.
std::string read_arxiv_body(base::http::Response& response);

}  // namespace norvex::core
