#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/sql/sql.hpp"
#include "core/storage/db.hpp"

namespace norvex::core {

struct BackupResult {
    std::string destination;
    uint64_t bytes = 0;
};

// Rows each statement of an import inserted.
struct ImportCounts {
    uint64_t roots = 0;
    uint64_t papers = 0;
    uint64_t paper_meta = 0;
    uint64_t authors = 0;
    uint64_t tags = 0;
    uint64_t projects = 0;
    uint64_t paper_links = 0;    // author and tag links of papers
    uint64_t project_links = 0;  // papers, tags and reading statuses of projects
    uint64_t notes = 0;
    uint64_t annotations = 0;
    uint64_t pdf_refs_cleared = 0;

    // The eleven counts under their field names, in field order.
    base::Json to_json() const;
};

// One statement of an import: its rows count towards `count` (none for the statements that
// build the temporary key maps); `trusted` marks the two whose inserts fire the library's own
// full-text triggers, which SQLite runs only while the schema is trusted.
struct ImportStatement {
    std::string_view sql;
    uint64_t ImportCounts::*count = nullptr;
    bool trusted = false;
};

// The statements an import runs, in order, with the source attached as "src" (the benchmark
// runs them bare as its baseline).
std::span<const ImportStatement> import_statements();

// A path the user typed for a backup, restore or import: absolute, UTF-8, and neither the live
// database nor one of its -journal, -wal and -shm files. `label` names the path in messages,
// `live_label` the role it would play ("destination", "source").
void validate_admin_path(std::string_view path, std::string_view label, std::string_view live_label,
                         const std::filesystem::path& live_db = db_path());

// Where a backup or an export the user asked for may be written: the checks of
// validate_admin_path (`label` names the path), then BadRequest when the file would land inside
// the data folder or the live library's folder (the device key, user_settings.json and the
// library itself live there, and no export may replace them, through links neither), when
// something other than a regular file stands at the path (a rename would replace a FIFO, a
// device node or a folder), or when its folder does not exist. `destination` is the file that
// will be written, after any change of extension.
void validate_destination(const std::filesystem::path& destination, std::string_view label,
                          const std::filesystem::path& live_db = db_path());

// The resolved parent joined with the file name; the file itself is not resolved.
std::filesystem::path normalize_admin_path(const std::filesystem::path& path);

// BadRequest unless the file is a non-empty SQLite database with a PAPER table. The file is
// opened read-only, its schema untrusted.
void validate_backup_file(const std::filesystem::path& path);

// The destination with its extension replaced by "tmp-backup-<pid>" (added when it has none).
std::filesystem::path backup_temp_path(const std::filesystem::path& destination);

// A consistent copy of the library written under `temp` and renamed onto `destination`
// (replacing what is there). Throws RouteError.
BackupResult backup_library_db(base::sql::Connection& conn, const std::filesystem::path& temp,
                               const std::filesystem::path& destination);

// Merges another library into this one in one transaction, never overwriting what exists.
// PDF files do not come along: a version whose stored path names no file here, or (for rows
// the import adds) a file outside `pdf_dir`, loses its PDF reference.
ImportCounts import_library_db(base::sql::Connection& conn, const std::filesystem::path& source,
                               const std::filesystem::path& pdf_dir);

// Replaces the library with a backup: the live connection is closed first, the backup is
// copied beside the library, refused (BadRequest, naming why) unless it is a library exactly as
// our migrations make it, and brought to the current schema there; only then are the current
// files kept as a "pre-restore" snapshot and the copy moved into place, and `slot` ends on the
// restored database. Conflict when another process has the database open. Should the restored
// file not open, the snapshot is put back and the error says so.
void restore_library_db(base::sql::Connection& slot, const std::filesystem::path& source,
                        const std::filesystem::path& live_db = db_path());

// "comm (pid N)" of every other process with the file open, joined by ", "; "unknown process"
// when none is found.
std::string database_holders(const std::filesystem::path& db_file);

}  // namespace norvex::core
