#include "server/routes/groups.hpp"

namespace norvex::server {

// Order matters: a group claims a request with its first matching row, so broader patterns
// of an earlier group would shadow the rows of a later one (the papers group, for one, must
// leave /api/papers/{id}/tags to the tags group).
std::span<const RouteGroup> api_route_groups() {
    static const RouteGroup kGroups[] = {
        {"statistics", statistics_routes()},
        {"uploads", upload_routes()},
        {"pdfs", pdf_routes()},
        {"import_export", import_export_routes()},
        {"papers", paper_routes()},
        {"projects", project_routes()},
        {"reading_status", reading_status_routes()},
        {"notes", note_routes()},
        {"annotations", annotation_routes()},
        {"tags", tag_routes()},
        {"authors", author_routes()},
        {"metadata_sources", source_routes()},
        {"search", search_routes()},
        {"settings", settings_routes()},
        {"storage", storage_routes()},
        {"trash", trash_routes()},
        {"feed", feed_routes()},
        {"graph", graph_routes()},
        {"versions", version_routes()},
        {"orcid", orcid_routes()},
        {"history", history_routes()},
        {"editor", editor_routes()},
    };
    return kGroups;
}

RouteResult route_request(AppState& state, const ApiRequest& request) {
    return dispatch_request(api_route_groups(), state, request);
}

}  // namespace norvex::server
