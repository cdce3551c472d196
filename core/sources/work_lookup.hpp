#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/source_paper.hpp"

namespace norvex::core {

// The record of one known work at "arxiv", "openalex" or "crossref" (names compared exactly).
// Validation "Unknown source '{}'. Use 'arxiv', 'crossref', or 'openalex'." for any other name,
// before any request; Validation "CrossRef: no record found for DOI '{}'" when Crossref has no
// record; the lookups' own failures otherwise.
SourcePaper fetch_work_by_id(std::string_view source, std::string_view source_id);

}  // namespace norvex::core
