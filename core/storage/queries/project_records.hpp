#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// One project; with `with_papers` its active papers' SOURCE_FKs are loaded too.
std::optional<ProjectRow> get_project_row(base::sql::Connection& conn, int64_t project_fk, bool with_papers);

// Decodes the status word and timestamps; Internal "unknown project status \"…\"" or the
// timestamp decoder's error.
ProjectRow finish_project_row(const RawProjectRow& raw);

// Project key to the SOURCE_FKs of its active papers, in the order they were added; projects
// without active papers have no entry.
std::map<int64_t, std::vector<int64_t>> load_project_source_fks(base::sql::Connection& conn,
                                                                const std::vector<int64_t>& project_fks);

// True for a project of any status.
bool project_exists(base::sql::Connection& conn, int64_t project_fk);

// "active", "archived", "deleted" exactly; Validation otherwise.
ProjectStatus parse_project_status(std::string_view text);

}  // namespace norvex::core
