#pragma once

// The editor's routes: its projects (a marked note and a folder in the vault) and the file
// operations the editor runs in one project's folder.

#include <optional>
#include <string>

#include "server/router/query.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

Json handle_create_editor_project(AppState& state, const std::optional<Json>& body);
Json handle_list_editor_projects(AppState& state, const QueryMap& query);
Json handle_get_editor_project_doc(AppState& state, const std::string& note_id);
// Local only: the answer and the request carry this machine's files.
Json handle_editor_vault_fs(AppState& state, const RouteRequest& request, const std::string& note_id);

}  // namespace norvex::server
