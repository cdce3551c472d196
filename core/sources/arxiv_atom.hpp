#pragma once

// Reading answers of the arXiv export API (Atom feeds) into paper records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// The entries of the feed in document order. A feed whose markup is broken fails with Upstream
// "arXiv XML parse: {}"; entries with an unusable date are skipped, and only when no entry is
// left does the call fail with the last such entry's date error.
std::vector<SourcePaper> parse_arxiv_atom(std::string_view xml);

// The date at the start of an arXiv time stamp (its first 10 characters, "%Y-%m-%d"). Upstream
// "arXiv bad date {}: {}" when it does not parse.
base::Date parse_arxiv_date(std::string_view text);

// The "id_list" value for up to the first 100 source ids, schemes stripped, empty ids left out;
// none when nothing is left.
std::optional<std::string> arxiv_id_list(const std::vector<std::string>& source_ids);

}  // namespace norvex::core
