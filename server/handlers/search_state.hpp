#pragma once

// The search page's saved state and the completions from the terms searched before.

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// POST /api/search/state: body `SearchStateBody`.
Json handle_save_search_state(AppState& state, const std::optional<Json>& body);
// GET /api/search/state.
Json handle_get_search_state(AppState& state);
// GET /api/search/history: query "prefix", "limit" (1…50, default 10).
Json handle_search_history(AppState& state, const QueryMap& query);

}  // namespace norvex::server
