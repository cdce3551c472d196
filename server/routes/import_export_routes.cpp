/*
 * Serves a fixed route table for importing and exporting papers and projects. Each entry pairs a
 * method and path with a small adapter that passes the state, body, request or path parameter on
 * to a handler, whose result it returns. The three text exports share one handler and differ only
 * in the writer function they pass.
 */
#include "core/export/writers.hpp"
#include "server/handlers/import_export.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> import_export_routes() {
    static const Route kRoutes[] = {
        {"POST", "/api/papers/import/bibtex", [](const RouteCall& c) { return handle_import_bibtex(c.state, c.body()); }},
        {"GET", "/api/projects/{id}/export/obsidian",
         [](const RouteCall& c) {
             return handle_export_project_format(c.state, c.request, c.param(0), core::write_markdown);
         }},
        {"GET", "/api/projects/{id}/export/bibtex",
         [](const RouteCall& c) {
             return handle_export_project_format(c.state, c.request, c.param(0), core::write_bibtex);
         }},
        {"GET", "/api/projects/{id}/export/zotero",
         [](const RouteCall& c) {
             return handle_export_project_format(c.state, c.request, c.param(0), core::write_csl_json);
         }},
        {"POST", "/api/projects/{id}/export",
         [](const RouteCall& c) { return handle_export_project(c.state, c.request, c.param(0), c.body()); }},
        {"POST", "/api/projects/import/preview", [](const RouteCall& c) { return handle_import_preview(c.state, c.body()); }},
        {"POST", "/api/projects/import/commit", [](const RouteCall& c) { return handle_import_commit(c.state, c.body()); }},
    };
    // The span points into the static table, so it stays valid after the return.
    return kRoutes;
}

}  // namespace norvex::server
