#pragma once

// The trash: what is in it, bringing papers and projects back, and deleting them for good.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/trash.
Json handle_list_trash(AppState& state);
// DELETE /api/trash/projects/{id}: query "force".
Json handle_purge_trashed_project(AppState& state, const std::string& id, const QueryMap& query);
// DELETE /api/trash/{source_id...}: the joined source id, query "force".
Json handle_purge_trashed_paper(AppState& state, const std::string& sid, const QueryMap& query);
// POST /api/trash/projects/{id}/restore.
Json handle_restore_trashed_project(AppState& state, const std::string& id);
// POST /api/trash/{source_id...}/restore.
Json handle_restore_trashed_paper(AppState& state, const std::string& sid);

// True exactly for "true" and "1".
bool trash_force_flag(const QueryMap& query);

}  // namespace norvex::server
