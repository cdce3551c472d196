#pragma once

#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

// The statements a build runs over the whole library (the benchmark runs them raw): the
// papers and their authors, each in ascending SOURCE_FK order, and, when single authors are
// left out, every active paper's author links over all versions, which tell them apart.
extern const char* const GRAPH_PAPERS_SQL;
extern const char* const GRAPH_AUTHORS_SQL;
extern const char* const GRAPH_AUTHOR_ROOTS_SQL;

// The whole library as a graph of active papers, their authors and tags, and the active
// projects, written as the graph answer while the library is read:
//   {"papers": [...], "authors": [...], "tags": [...], "edges": [...], "categories": [...],
//    "projects": [...]}
// Papers come in SOURCE_FK order, authors in order of first appearance, tags by key, edges paper
// by paper (tags, then authors), projects by id. With `exclude_single_authors` authors of a
// single active paper are left out. Nothing of a paper is kept once it is written but what
// the lists after the papers need: the author and tag nodes with their counts, and the edges as
// pairs of keys. The text is written on a thread of the build's own while the calling thread,
// the only one that uses `conn`, steps the statements; both are done when this returns.
base::JsonText write_graph_view(base::sql::Connection& conn, bool exclude_single_authors);

// How the rows are handed from the thread that steps the statements to the one that writes
// them: batches of at most `papers` papers, handed over early once they hold `bytes` bytes of
// text. Tests choose small batches to put a hand-off between any two papers.
struct GraphBatching {
    size_t papers = 256;
    size_t bytes = size_t{1} << 20;
};
base::JsonText write_graph_view(base::sql::Connection& conn, bool exclude_single_authors, GraphBatching batching);

}  // namespace norvex::core
