/*
 * Provides three route tables, for reading status, notes and annotations, each returned by its own
 * function. The lambdas only unpack the RouteCall; checks and storage are left to the handlers.
 * Each table is a function-local static, since the returned span merely points into it.
 */
#include "server/handlers/reading_notes.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

// Status is addressed by a paper's source id, while notes and annotations are changed through
// their own ids.
std::span<const Route> reading_status_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/reading-status", [](const RouteCall& c) { return handle_list_reading_statuses(c.state); }},
        {"PUT", "/api/reading-status/{source_id}",
         [](const RouteCall& c) { return handle_put_reading_status(c.state, c.param(0), c.body()); }},
    };
    return kRoutes;
}

// The list takes its filters from the query string, and a single note is fetched by id.
std::span<const Route> note_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/notes", [](const RouteCall& c) { return handle_list_notes(c.state, c.query()); }},
        {"GET", "/api/notes/{id}", [](const RouteCall& c) { return handle_get_note(c.state, c.param(0)); }},
        {"POST", "/api/notes", [](const RouteCall& c) { return handle_create_note(c.state, c.body()); }},
        {"PATCH", "/api/notes/{id}", [](const RouteCall& c) { return handle_update_note(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/notes/{id}", [](const RouteCall& c) { return handle_delete_note(c.state, c.param(0)); }},
    };
    return kRoutes;
}

// Annotations have no row for fetching one by id, so a client reads them through the list.
std::span<const Route> annotation_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/annotations", [](const RouteCall& c) { return handle_list_annotations(c.state, c.query()); }},
        {"POST", "/api/annotations", [](const RouteCall& c) { return handle_create_annotation(c.state, c.body()); }},
        {"PATCH", "/api/annotations/{id}",
         [](const RouteCall& c) { return handle_update_annotation(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/annotations/{id}",
         [](const RouteCall& c) { return handle_delete_annotation(c.state, c.param(0)); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
