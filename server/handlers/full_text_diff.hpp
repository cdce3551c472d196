#pragma once

// The difference between the stored full texts of two versions of a paper, as edit hunks.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/papers/{source_id}/full-text-diff?from=&to=: {"from_version", "to_version",
// "hunks": [{"pos", "delete_len", "insert"}]}, positions and lengths in Unicode scalar values
// of the "from" text. The id is looked up exactly as given.
Json handle_full_text_diff(AppState& state, const std::string& sid, const QueryMap& query);

}  // namespace norvex::server
