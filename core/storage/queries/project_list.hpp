#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

struct ProjectFilter {
    std::optional<std::vector<int64_t>> ids;  // absent or empty: any id
    std::optional<ProjectStatus> status;
};

// A WHERE condition with its parameters in placeholder order.
struct SqlCondition {
    std::string text;
    std::vector<base::sql::Value> params;
};

// Projects with their tags and the SOURCE_FKs of their active papers, in no particular order.
std::vector<ProjectRow> list_projects(base::sql::Connection& conn, const ProjectFilter& filter);

// The selected projects with their papers loaded and their tags empty.
std::vector<ProjectRow> select_project_rows(base::sql::Connection& conn, const std::optional<SqlCondition>& condition);

// Fills every project's tag list.
void attach_project_tags(base::sql::Connection& conn, std::vector<ProjectRow>& projects);

// Project key to its tag labels in TAG order, NULL labels and repeats left out; projects
// without tags are absent.
std::map<int64_t, std::vector<std::string>> load_project_tags(base::sql::Connection& conn,
                                                              const std::vector<int64_t>& project_fks);

// "STATUS = ?" with the status bound.
SqlCondition status_filter_clause(std::string_view status);

// A project with the source ids of its papers, in membership order; a paper whose root is gone
// is left out.
struct ProjectPapers {
    ProjectRow project;
    std::vector<std::string> source_ids;
};

// The projects, in order, with the source ids of their papers, all roots read in one batch.
std::vector<ProjectPapers> resolve_project_papers(base::sql::Connection& conn, const std::vector<ProjectRow>& projects);

}  // namespace norvex::core
