#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// One version (a version of 0 or none means the latest) of an active paper; full_text none.
std::optional<PaperRow> query_paper_rows(base::sql::Connection& conn, std::string_view source_id,
                                         std::optional<int64_t> version);

// The same for the paper whose root has the key `source_fk`, in one statement.
std::optional<PaperRow> query_paper_row_by_fk(base::sql::Connection& conn, int64_t source_fk,
                                              std::optional<int64_t> version);

// The SOURCE_ID of a root of any status.
std::optional<std::string> source_id_for_fk(base::sql::Connection& conn, int64_t source_fk);

}  // namespace norvex::core
