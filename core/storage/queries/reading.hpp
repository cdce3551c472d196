#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

enum class ReadingStatus { Unread = 0, Reading = 1, Read = 2 };

// Sets the status in every reading list (a non-deleted project tagged "reading-list" in any
// ASCII case) that holds the paper, all in one transaction; returns how many lists that was.
// PaperNotFound when the id names no paper.
int64_t set_reading_status(base::sql::Connection& conn, std::string_view source_id, ReadingStatus status);

// Source id to "reading" or "read" for every paper with a status in a non-deleted project,
// the most recently updated status winning; an object in row order.
base::Json list_reading_status(base::sql::Connection& conn);

}  // namespace norvex::core
