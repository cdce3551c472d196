#pragma once

#include <string>

#include "base/json.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

// The two statements a build runs over the whole library, each in ascending SOURCE_FK order
// (the benchmark runs them raw).
extern const char* const GRAPH_PAPERS_SQL;
std::string graph_authors_sql(bool exclude_single_authors);

// The whole library as a graph of active papers, their authors and tags, and the active
// projects, written as the graph answer while the library is read:
//   {"papers": [...], "authors": [...], "tags": [...], "edges": [...], "categories": [...],
//    "projects": [...]}
// Papers come in SOURCE_FK order, authors in order of first appearance, tags by key, edges paper
// by paper (tags, then authors), projects by id. With `exclude_single_authors` authors of a
// single active paper are left out. Nothing of a paper is kept once it is written but what
// the lists after the papers need: the author and tag nodes with their counts, and the edges as
// pairs of keys.
base::JsonText write_graph_view(base::sql::Connection& conn, bool exclude_single_authors);

}  // namespace norvex::core
