/*
 * Maps the project endpoints to their handlers, for projects themselves and for the papers they
 * hold. Each lambda unpacks the RouteCall into state, path parameters, query or body, and returns
 * the handler's answer unchanged.
 */
#include "server/handlers/projects.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> project_routes() {
    // The span returned below refers to this array, so it must stay static. In the last row
    // param(0) is the project and param(1) the paper, numbered from left to right; swapping them
    // would still compile.
    static const Route kRoutes[] = {
        {"GET", "/api/projects", [](const RouteCall& c) { return handle_list_projects(c.state, c.query()); }},
        {"GET", "/api/projects/{id}", [](const RouteCall& c) { return handle_get_project(c.state, c.param(0)); }},
        {"POST", "/api/projects", [](const RouteCall& c) { return handle_create_project(c.state, c.body()); }},
        {"POST", "/api/projects/{id}/papers",
         [](const RouteCall& c) { return handle_add_project_paper(c.state, c.param(0), c.body()); }},
        {"POST", "/api/projects/{id}/papers/bulk",
         [](const RouteCall& c) { return handle_add_project_papers_bulk(c.state, c.param(0), c.body()); }},
        {"PATCH", "/api/projects/{id}",
         [](const RouteCall& c) { return handle_update_project(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/projects/{id}", [](const RouteCall& c) { return handle_delete_project(c.state, c.param(0)); }},
        {"DELETE", "/api/projects/{id}/papers/{source_id}",
         [](const RouteCall& c) { return handle_remove_project_paper(c.state, c.param(0), c.param(1)); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
