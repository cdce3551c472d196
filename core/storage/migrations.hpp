#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

// One entry of a database's schema table.
struct SchemaObject {
    std::string type;   // "table", "index", "view" or "trigger"
    std::string name;
    std::string table;  // the table an index or trigger belongs to; the object itself otherwise
    std::string sql;    // empty for the indexes SQLite makes for its own constraints
};

// Every object of the connection's main schema except SQLite's statistics tables.
std::vector<SchemaObject> schema_objects(base::sql::Connection& conn);

// What makes up a schema, keyed "<type> <name>": the columns (with their declared type, NOT
// NULL, default, key, generated flags and collation), foreign keys, CHECK constraints and
// row-id kind of a table, the statement of a virtual table, view or trigger, and the columns
// and statement of an index.
// Independent of the column order an ALTER leaves behind, so a library brought up to date by
// the migrations and one made new by them compare equal.
using SchemaSignature = std::map<std::string, std::string>;
SchemaSignature schema_signature(base::sql::Connection& conn);

// The schema run_migrations makes of an empty database, worked out once per process.
struct ReferenceSchema {
    std::vector<SchemaObject> objects;
    SchemaSignature signature;
    const SchemaObject* find(std::string_view name) const;
};
const ReferenceSchema& current_schema();

// `table` and `index` must be names from our own constants: they are formatted into SQL.
bool column_exists(base::sql::Connection& conn, std::string_view table, std::string_view column);
bool index_exists(base::sql::Connection& conn, std::string_view index);

// Gives every row without a value in `column` a new random UUID, then creates the unique index.
void backfill_uuid_column(base::sql::Connection& conn, std::string_view table, std::string_view column,
                          std::string_view index);

}  // namespace norvex::core
