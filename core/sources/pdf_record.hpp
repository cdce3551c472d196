#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/formats/source_paper.hpp"
#include "core/pdf/extracted.hpp"

namespace norvex::core {

// Distinct lower-cased words: runs of Unicode letters, digits and '_'.
std::set<std::string> title_words(std::string_view text);

// Jaccard index of the two word sets; 0 when either is empty.
double title_similarity(std::string_view a, std::string_view b);

// Names from one extracted author text. With semicolons they separate the names; otherwise
// commas do, and a single-word piece is a family name joined with the piece after it.
std::vector<std::string> parse_author_list(std::string_view text);

// The record of an uploaded PDF that matched nothing online, stored under the caller's
// "local:" id.
SourcePaper paper_from_pdf_metadata(std::string source_id, const Extracted& extracted);

// The found paper's id and version when its title shares at least half of the words with the
// title extracted from the PDF.
std::optional<std::pair<std::string, int64_t>> accept_if_title_matches(std::string_view extracted_title,
                                                                       SourcePaper found);

}  // namespace norvex::core
