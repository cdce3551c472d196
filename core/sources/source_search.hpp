#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One search at "arxiv", "openalex" or "crossref": the first page of hits, `max_results` long
// at most, in the order the source gives them. Sort keys: "relevance", "newest", "oldest",
// "lastUpdated" (arXiv only), "citations" (OpenAlex and Crossref only), compared exactly.
std::vector<SourcePaper> search_sources(std::string_view source, std::string_view query,
                                        std::string_view sort, uint32_t max_results);

}  // namespace norvex::core
