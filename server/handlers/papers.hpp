#pragma once

// The read routes of the paper library: the paged list, one paper by source id or by root
// (optionally one exact version), the quick library search and the count of papers whose
// source still waits to be fetched for the full-text index.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/papers: query "limit", "offset", "sort", "dir", "project".
Json handle_list_papers(AppState& state, const QueryMap& query);
// GET /api/papers/{source_id}.
Json handle_get_paper(AppState& state, const std::string& sid);
// GET /api/papers/sfk/{sfk}: query "version".
Json handle_get_paper_by_sfk(AppState& state, const std::string& sfk, const QueryMap& query);
// GET /api/papers/search: query "q", "limit".
Json handle_search_papers(AppState& state, const QueryMap& query);
// GET /api/papers/full-text-pending.
Json handle_list_full_text_pending(AppState& state);

}  // namespace norvex::server
