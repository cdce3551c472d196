#pragma once

#include <filesystem>

#include "base/sql/sql.hpp"

namespace norvex::core {

// The current schema version of papers.db.
inline constexpr const char* kSchemaVersion = "0.6.0";

// <data dir>/papers.db.
std::filesystem::path db_path();

// A connection with the library's settings: read-write (created if missing), URI names, one
// thread at a time, foreign keys on, a 5000 ms busy timeout, a 32 MiB page cache, reads through
// a memory map of up to 2 GiB, write-ahead logging where the file allows it. Does not set up
// the schema. Throws ServiceError.
base::sql::Connection open_db(const std::filesystem::path& path);

}  // namespace norvex::core
