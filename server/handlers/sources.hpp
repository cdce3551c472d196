#pragma once

// The library side of the metadata-source routes. The routes fetch from the outside services
// themselves and come here only for the database: each step is one with_app_db call, so the
// library lock is never held across a request to a service.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// Passes, or RouteError 422 "Invalid sort value: \"{}\"": "arxiv" takes "relevance", "newest",
// "oldest", "lastUpdated"; "openalex" takes "relevance", "newest", "oldest", "citations"
// (exact comparison); any other source takes any word.
void check_search_sort(std::string_view source, std::string_view sort);

// A failed source search: 502 with the failure's display text, whatever its kind.
core::RouteError upstream_error_answer(const core::ServiceError& e);

// With `save`, stores every result in one transaction first; then the ids of the results that
// are in the library, without their origin prefix, in the store's order. Store failures throw
// ServiceError.
std::vector<std::string> db_mark_search_results(base::sql::Connection& conn,
                                                const std::vector<core::SourcePaper>& results, bool save);

// db_mark_search_results under the library lock; an empty result list never opens the
// database. Failures become RouteError through the status table.
std::vector<std::string> db_search_results_step(AppState& state, const std::vector<core::SourcePaper>& results,
                                                bool save);

// Stores one fetched paper, without a PDF, in its own transaction.
core::StoredVersion db_insert_paper(AppState& state, const core::SourcePaper& paper);

// Up to `limit` distinct authors without ORCID, each with one DOI of theirs, sampled at random.
std::vector<core::OrcidCandidate> db_orcid_backfill_candidates(AppState& state, int64_t limit);

// Writes the ORCIDs the fetched works give for the candidates (all or nothing) and returns the
// candidates that got one.
std::vector<core::OrcidCandidate> db_backfill_author_orcids(
    AppState& state, const std::vector<core::OrcidCandidate>& candidates,
    const std::map<std::string, std::vector<core::SourcePaper>>& lookups);

}  // namespace norvex::server
