/*
 * Binds each tag and author endpoint to a capture-free lambda that unpacks the matched call
 * (state, positional path parameters, query or body) and hands it to a handler, whose result goes
 * back unchanged. The two functions return views of tables that the router scans by method and
 * path; parameters reach the handlers as unparsed path text.
 */
#include "server/handlers/tags_authors.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

// GET and DELETE read the same path segment differently: GET takes it as a label, DELETE as a
// numeric id, so "abc" is a valid label but a refused id.
std::span<const Route> tag_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/tags", [](const RouteCall& c) { return handle_list_tags(c.state); }},
        {"GET", "/api/tags/{label}", [](const RouteCall& c) { return handle_get_tag(c.state, c.param(0)); }},
        {"POST", "/api/tags", [](const RouteCall& c) { return handle_create_tag(c.state, c.body()); }},
        {"DELETE", "/api/tags/{tag_id}", [](const RouteCall& c) { return handle_delete_tag(c.state, c.param(0)); }},
        {"POST", "/api/papers/{source_id}/tags",
         [](const RouteCall& c) { return handle_add_paper_tags(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/papers/{source_id}/tags",
         [](const RouteCall& c) { return handle_remove_paper_tags(c.state, c.param(0), c.body()); }},
    };
    // The span only points at the array, so the array must stay static.
    return kRoutes;
}

std::span<const Route> author_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/authors", [](const RouteCall& c) { return handle_list_authors(c.state, c.query()); }},
        {"GET", "/api/authors/{id}", [](const RouteCall& c) { return handle_get_author(c.state, c.param(0)); }},
        {"GET", "/api/authors/{id}/merge-candidates",
         [](const RouteCall& c) { return handle_author_merge_candidates(c.state, c.param(0)); }},
        {"PATCH", "/api/authors/{id}",
         [](const RouteCall& c) { return handle_update_author(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/authors/{id}", [](const RouteCall& c) { return handle_delete_author(c.state, c.param(0)); }},
        {"POST", "/api/authors/{id}/merge",
         [](const RouteCall& c) { return handle_merge_authors(c.state, c.param(0), c.body()); }},
        {"POST", "/api/authors/{id}/papers/{paper_id}",
         [](const RouteCall& c) { return handle_link_author_paper(c.state, c.param(0), c.param(1)); }},
        {"DELETE", "/api/authors/{id}/papers/{paper_id}",
         [](const RouteCall& c) { return handle_unlink_author_paper(c.state, c.param(0), c.param(1)); }},
    };
    // In the link rows param(0) is the author and param(1) the paper, following their order in the
    // path.
    return kRoutes;
}

}  // namespace norvex::server
