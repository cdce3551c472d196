/*
 * Maps the editor project and vault URLs to their handlers; each entry picks from the call what
 * its handler takes, such as the body, the query or the first path parameter.
 */
#include "server/handlers/editor_vault.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> editor_routes() {
    // Static, because the returned span only points at the table.
    static const Route kRoutes[] = {
        {"POST", "/api/editor/projects", [](const RouteCall& c) { return handle_create_editor_project(c.state, c.body()); }},
        {"GET", "/api/editor/projects", [](const RouteCall& c) { return handle_list_editor_projects(c.state, c.query()); }},
        {"GET", "/api/editor/projects/{noteId}/doc",
         [](const RouteCall& c) { return handle_get_editor_project_doc(c.state, c.param(0)); }},
        {"POST", "/api/editor/vault/{noteId}/fs",
         [](const RouteCall& c) { return handle_editor_vault_fs(c.state, c.request, c.param(0)); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
