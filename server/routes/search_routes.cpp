/*
 * Gives the server its table of search routes, whose lambdas pick the state, the body or the query
 * out of the call for the handler.
 */
#include "server/handlers/search_state.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> search_routes() {
    // Static, because the returned span only points at the array and must stay valid after the
    // call.
    static const Route kRoutes[] = {
        {"GET", "/api/search/state", [](const RouteCall& c) { return handle_get_search_state(c.state); }},
        {"POST", "/api/search/state", [](const RouteCall& c) { return handle_save_search_state(c.state, c.body()); }},
        {"GET", "/api/search/history", [](const RouteCall& c) { return handle_search_history(c.state, c.query()); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
