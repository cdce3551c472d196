#include "server/handlers/trash.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

// A source id may hold "/" (doi:10.1000/xyz) and then arrives as several segments, which the
// {source_id...} rows join again. Four segments under DELETE with "projects" third are always
// the project purge, so those rows come first.
std::span<const Route> trash_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/trash", [](const RouteCall& c) { return handle_list_trash(c.state); }},
        {"DELETE", "/api/trash/projects/{id}",
         [](const RouteCall& c) { return handle_purge_trashed_project(c.state, c.param(0), c.query()); }},
        {"DELETE", "/api/trash/{source_id...}",
         [](const RouteCall& c) { return handle_purge_trashed_paper(c.state, c.param(0), c.query()); }},
        {"POST", "/api/trash/projects/{id}/restore",
         [](const RouteCall& c) { return handle_restore_trashed_project(c.state, c.param(0)); }},
        {"POST", "/api/trash/{source_id...}/restore",
         [](const RouteCall& c) { return handle_restore_trashed_paper(c.state, c.param(0)); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
