#pragma once

// Crossref works as paper records, the works search by title and the lookup of one DOI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One work ("message" of a DOI lookup, or an item of a search). The DOI asked for wins over the
// work's own; with neither, the record has no source id. Never fails.
SourcePaper crossref_work_to_paper(const base::Json& work, std::string_view doi);

// A search item with a non-empty "title" array and a non-empty "DOI", else none.
std::optional<SourcePaper> crossref_item_to_paper(const base::Json& item);

// The works search URL for a title. Validation "CrossRef: unknown sort '{}'" for a sort key
// other than "relevance", "citations", "newest" and "oldest".
std::string crossref_search_works(std::string_view query, uint32_t rows, std::string_view sort);

// The papers of a search answer's "message"."items", in answer order; items that cannot be
// mapped are skipped, and a body that is not such an answer gives none.
std::vector<SourcePaper> parse_crossref_search_response(std::string_view body);

// The Crossref record of one DOI; none when Crossref has none (404, or no usable "title").
// Upstream "CrossRef DOI lookup failed: …" for other statuses and unreadable answers.
std::optional<SourcePaper> crossref_lookup_doi(std::string_view doi, std::string_view contact);

// A JATS abstract as plain text: every "<…>" with something between the brackets is dropped,
// and a "<" without a later ">" (or directly followed by one) stays. Blocks (sections, titles,
// paragraphs, lists and their items) come out trimmed, one per line; inline markup joins its
// neighbours without a space. A leading "Abstract" heading is dropped: the field says so already.
std::string strip_markup(std::string_view text);

// A Crossref title as plain text: inline markup ("<i>", "<sub>", "<jats:…>", MathML) removed
// with its text kept, character references decoded once, and every run of white space and
// line breaks one space, none at the ends. Angle brackets that form no tag stay.
std::string crossref_title_text(std::string_view raw);

}  // namespace norvex::core
