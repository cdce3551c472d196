/*
 * Maps HTTP method and path patterns for papers to handler calls. A matching row's lambda receives
 * a RouteCall and takes from it the shared state, the path parameters, the query and the body,
 * passing on just what its handler needs. Papers are addressed in two ways: by source id directly
 * under /api/papers, or by a numeric root under /api/papers/sfk. Row order is part of the
 * behaviour, because an earlier pattern wins over a later one that fits the same path.
 */
#include "server/handlers/full_text_diff.hpp"
#include "server/handlers/paper_edits.hpp"
#include "server/handlers/papers.hpp"
#include "server/routes/full_text_route.hpp"
#include "server/routes/groups.hpp"
#include "core/config/config.hpp"

namespace norvex::server {

// "search" and "full-text-pending" come before {source_id}, so neither word can be looked up
// as a paper; the "sfk" rows have one segment more and never meet the source id rows, except
// GET /api/papers/sfk/full-text-diff, which the paper-by-root row above the diff takes.
std::span<const Route> paper_routes() {
    // Static storage is required: the returned span only points at these rows, so an automatic
    // array would leave the caller with a dangling view.
    static const Route kRoutes[] = {
        {"GET", "/api/papers", [](const RouteCall& c) { return handle_list_papers(c.state, c.query()); }},
        {"GET", "/api/papers/search", [](const RouteCall& c) { return handle_search_papers(c.state, c.query()); }},
        {"GET", "/api/papers/full-text-pending",
         [](const RouteCall& c) { return handle_list_full_text_pending(c.state); }},
        {"GET", "/api/papers/{source_id}", [](const RouteCall& c) { return handle_get_paper(c.state, c.param(0)); }},
        {"GET", "/api/papers/sfk/{sfk}",
         [](const RouteCall& c) { return handle_get_paper_by_sfk(c.state, c.param(0), c.query()); }},
        {"GET", "/api/papers/{source_id}/full-text-diff",
         [](const RouteCall& c) { return handle_full_text_diff(c.state, c.param(0), c.query()); }},
        {"GET", "/api/papers/sfk/{sfk}/versions",
         [](const RouteCall& c) { return handle_list_paper_versions(c.state, c.param(0)); }},
        {"GET", "/api/papers/sfk/{sfk}/doi-candidates",
         [](const RouteCall& c) { return handle_list_doi_candidates(c.state, c.param(0)); }},
        {"PUT", "/api/papers/sfk/{sfk}",
         [](const RouteCall& c) { return handle_repair_paper(c.state, c.param(0), c.body()); }},
        {"DELETE", "/api/papers/{source_id}", [](const RouteCall& c) { return handle_delete_paper(c.state, c.param(0)); }},
        {"DELETE", "/api/papers/sfk/{sfk}/projects",
         [](const RouteCall& c) { return handle_remove_paper_from_projects(c.state, c.param(0)); }},
        {"POST", "/api/papers/saved", [](const RouteCall& c) { return handle_check_saved_papers(c.state, c.body()); }},
        {"POST", "/api/papers/{source_id}/full-text",
         [](const RouteCall& c) {
             // The data directory is read and the downloader built when a request arrives, not
             // when the table is set up.
             return post_paper_full_text(c.state, c.param(0), c.query(), arxiv_source_downloader(core::data_dir()));
         }},
        {"POST", "/api/papers/sfk/{sfk}/merge",
         [](const RouteCall& c) { return handle_merge_papers(c.state, c.param(0), c.body()); }},
    };
    // param(n) counts placeholders, not segments, so param(0) in an "sfk" row is the value after
    // "sfk".
    return kRoutes;
}

}  // namespace norvex::server
