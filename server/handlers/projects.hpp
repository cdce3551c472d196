#pragma once

// Projects: listing, one project, creating and editing one (name, description, colour, tags,
// status), moving it to the trash, and adding or removing papers.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/projects: query "status" (default "active"; "all" for every project).
Json handle_list_projects(AppState& state, const QueryMap& query);
// GET /api/projects/{id}.
Json handle_get_project(AppState& state, const std::string& id);
// POST /api/projects: body `ProjectCreateBody`.
Json handle_create_project(AppState& state, const std::optional<Json>& body);
// PATCH /api/projects/{id}: body `ProjectUpdateBody`.
Json handle_update_project(AppState& state, const std::string& id, const std::optional<Json>& body);
// DELETE /api/projects/{id}: into the trash.
Json handle_delete_project(AppState& state, const std::string& id);
// POST /api/projects/{id}/papers: body `ProjectAddPaperBody`.
Json handle_add_project_paper(AppState& state, const std::string& id, const std::optional<Json>& body);
// DELETE /api/projects/{id}/papers/{source_id}.
Json handle_remove_project_paper(AppState& state, const std::string& id, const std::string& sid);
// POST /api/projects/{id}/papers/bulk: body `ProjectAddPapersBulkBody`.
Json handle_add_project_papers_bulk(AppState& state, const std::string& id, const std::optional<Json>& body);

// A project colour as the page sends it; RouteError 400 "Invalid color_hex" when it is not one.
int32_t read_color_hex(std::string_view text);

}  // namespace norvex::server
