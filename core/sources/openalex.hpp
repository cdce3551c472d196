#pragma once

// OpenAlex works as paper records, and the lookup of one work.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One work. OpenAlexInput "OpenAlex work has no valid ID: {work as compact JSON}" when its "id"
// is missing, not a text or ends in "/"; every other member falls back to a default.
SourcePaper openalex_work_to_paper(const base::Json& work);

// The works of a search answer's "results", in answer order; works that cannot be mapped are
// left out, and an answer without such an array gives none.
std::vector<SourcePaper> openalex_results_to_papers(const base::Json& answer);

// The author's display name and ORCID from one element of "authorships"; none when it has no
// non-empty display name.
std::optional<std::pair<std::string, std::optional<std::string>>> openalex_authorship(
    const base::Json& authorship);

// An ORCID iD in its canonical form "0000-0000-0000-000X", from the bare iD or the registry's
// URL; none when the text is no iD.
std::optional<std::string> normalize_orcid(std::string_view text);

// The work behind "openalex:W…", a bare "W…" or a work URL. OpenAlexInput for an id that is
// empty or not "W" and digits (no request is made), OpenAlexNotFound for a 404, OpenAlexHttp
// for another status or an unreadable answer.
SourcePaper fetch_openalex_work(std::string_view source_id);

// The work fields the lookups and searches ask for.
inline constexpr const char* kOpenAlexSelect =
    "id,title,authorships,publication_date,doi,primary_topic,abstract_inverted_index";

}  // namespace norvex::core
