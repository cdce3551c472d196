#include "server/handlers/graph.hpp"

#include <fmt/format.h>

#include "core/storage/queries/graph.hpp"
#include "server/handlers/frame.hpp"
#include "server/router/query.hpp"

namespace norvex::server {

// Projects come from the library alone: until shared projects exist, the graph shows every
// active project as a library without shares would.
//
// Unlike the other handlers, this one writes its answer under the library lock: at 100,000
// papers the answer is hundreds of megabytes, and holding it as a value first would need
// several times that. Writing costs a fraction of reading the rows, so the lock is held
// barely longer than the reads need.
base::JsonText handle_get_graph(AppState& state, const QueryMap& query) {
    const bool exclude_single = query_param_bool(query, "exclude_single_authors");
    try {
        return run_db(state, [&](base::sql::Connection& conn) { return core::write_graph_view(conn, exclude_single); });
    } catch (const base::JsonError& e) {
        throw RouteError(500, fmt::format("serializing graph view: {}", e.what()));
    }
}

}  // namespace norvex::server
