#include "server/handlers/frame.hpp"
#include "server/handlers/library_stats.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> statistics_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/stats", [](const RouteCall& c) { return handle_get_stats(c.state); }},
        {"GET", "/api/categories", [](const RouteCall& c) { return handle_list_categories(c.state); }},
    };
    return kRoutes;
}

// The listing and the path lookup show where this machine keeps its files; a remote peer gets
// PDFs over the byte lane instead.
std::span<const Route> pdf_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/pdfs",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_list_pdfs(c.state);
         }},
        {"DELETE", "/api/pdfs/{source_id}", [](const RouteCall& c) { return handle_delete_pdf(c.state, c.param(0)); }},
        {"GET", "/api/papers/{source_id}/pdf-path",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_get_pdf_path(c.state, c.param(0), c.query());
         }},
    };
    return kRoutes;
}

}  // namespace norvex::server
