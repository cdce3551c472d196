#pragma once

// The library as a graph for the graph view: papers, their authors and tags, and the active
// projects as filters.

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/graph: query "exclude_single_authors" ("1" or "true" leaves out the authors of a
// single active paper). The answer is written while the library is read.
base::JsonText handle_get_graph(AppState& state, const QueryMap& query);

}  // namespace norvex::server
