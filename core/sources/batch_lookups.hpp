#pragma once

// The lookups of the library's batch jobs: newer arXiv versions of many papers in one request,
// and a work's authors at OpenAlex by DOI for the ORCID back-fill.

#include <string>
#include <string_view>
#include <vector>

#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One export API request with id_list set to the bare ids (schemes stripped, empty ones left
// out, at most 100) and max_results to their number. No request for no ids.
std::vector<SourcePaper> arxiv_query_many(const std::vector<std::string>& source_ids);

// The first work OpenAlex lists for the DOI. OpenAlexInput for a URL that cannot be built,
// OpenAlexHttp "OpenAlex DOI lookup failed: …" for a status outside 2xx or an unreadable body,
// OpenAlexNotFound "No OpenAlex work found for DOI '{}'" for an empty result list.
SourcePaper openalex_lookup_doi(std::string_view doi, std::string_view contact);

}  // namespace norvex::core
