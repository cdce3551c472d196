/*
 * Publishes the single graph route; the table is static because the returned span does not own it.
 */
#include "server/handlers/graph.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> graph_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/graph", nullptr, [](const RouteCall& c) { return handle_get_graph(c.state, c.query()); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
