#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

struct GraphPaper {
    std::string id;  // the decimal source_fk
    int64_t source_fk = 0;
    std::string source_id;
    std::string label;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    std::vector<std::string> tag_keys;  // trimmed, lower-cased; parallel to `tags`
    bool has_pdf = false;
    std::optional<std::string> published;  // none for the "no date" placeholder
    std::optional<std::string> url;
    std::optional<std::string> doi;
    std::optional<std::string> summary;
    std::vector<int64_t> project_ids;     // active projects holding it, ascending
    std::vector<std::string> author_keys;  // lower-cased full names, in author order
};

struct GraphAuthor {
    std::string id;  // "author::<AUTHOR_FK>"
    int64_t author_id = 0;
    std::string label;
    uint64_t paper_count = 0;
};

struct GraphTag {
    std::string id;  // "tag::<key>"
    std::string key;
    std::string label;
    uint64_t paper_count = 0;
};

struct GraphEdge {
    std::string source;
    std::string target;
};

struct GraphProject {
    int64_t id = 0;
    std::string name;
    std::string color;  // "#rrggbb"
    std::vector<std::string> tags;
    bool on_graph = false;
};

struct GraphView {
    std::vector<GraphPaper> papers;    // by source_fk
    std::vector<GraphAuthor> authors;  // in order of first appearance
    std::vector<GraphTag> tags;        // by key
    std::vector<GraphEdge> edges;      // paper to tag, then paper to author, paper by paper
    std::vector<std::string> categories;
    std::vector<GraphProject> projects;  // active ones, by id

    base::Json to_json() const;
};

// The two statements a build runs over the whole library (the benchmark runs them raw).
extern const char* const GRAPH_PAPERS_SQL;
std::string graph_authors_sql(bool exclude_single_authors);

// The whole library as a graph of active papers, their authors and tags, and the active
// projects; with `exclude_single_authors` authors of a single paper are left out.
GraphView build_graph_view(base::sql::Connection& conn, bool exclude_single_authors);

}  // namespace norvex::core
