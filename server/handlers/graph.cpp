#include "server/handlers/graph.hpp"

#include "core/storage/queries/graph.hpp"
#include "server/handlers/frame.hpp"
#include "server/router/query.hpp"

namespace norvex::server {

// Projects come from the library alone: until shared projects exist, the graph shows every
// active project as a library without shares would.
Json handle_get_graph(AppState& state, const QueryMap& query) {
    const bool exclude_single = query_param_bool(query, "exclude_single_authors");
    const auto view =
        run_db(state, [&](base::sql::Connection& conn) { return core::build_graph_view(conn, exclude_single); });
    return view.to_json();
}

}  // namespace norvex::server
