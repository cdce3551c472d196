#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::core {

// Brings the connection's database to the current schema: every step checks whether its change
// is present, so a current database passes unchanged. A database below the current version is
// copied to backups/ first (when it has tables) and the run is recorded in
// SCHEMA_MIGRATION_EVENTS. Runs under an exclusive lock on "<db>.init.lock" so processes that
// share the library never set it up at once. Throws ServiceError.
void run_migrations(base::sql::Connection& conn);

// Recreates the views and the paper full-text triggers.
void apply_views(base::sql::Connection& conn);

struct BackupFile {
    std::filesystem::path path;
    uint64_t bytes = 0;
};

// A consistent copy of the connection's database at `target`, which must not exist yet.
BackupFile backup_before_migration(base::sql::Connection& conn, const std::filesystem::path& target);

struct MigrationBackup {
    std::string name;
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string modified_at;  // UTC "%Y-%m-%dT%H:%M:%S"
};

// The pre-migration backups beside the database, newest first; empty when there are none or
// the folder cannot be read.
std::vector<MigrationBackup> list_migration_backups(const std::filesystem::path& db_file);

// `table` and `index` must be names from our own constants: they are formatted into SQL.
bool column_exists(base::sql::Connection& conn, std::string_view table, std::string_view column);
bool index_exists(base::sql::Connection& conn, std::string_view index);

// Gives every row without a value in `column` a new random UUID, then creates the unique index.
void backfill_uuid_column(base::sql::Connection& conn, std::string_view table, std::string_view column,
                          std::string_view index);

}  // namespace norvex::core
