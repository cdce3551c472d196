/*
 * Brings a library database to kSchemaVersion and describes the resulting schema. run_migrations
 * locks beside the file, copies a library whose stored version differs into the backup folder,
 * then runs the base scripts, column additions, later_steps and the views, and records the version
 * last. The steps run again on a current library, so those that change old rows or tables first
 * look for their own result, such as an index, a column or a foreign key. schema_signature reduces
 * a schema to comparable text, and current_schema obtains its reference by running the same steps
 * on an empty in-memory database.
 */
#include "core/storage/migrations.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"
#include "core/storage/schema_sql.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::sql::Connection;
namespace sql = norvex::core::schema;

namespace {

// Counts the backup just made: with seven files in the folder, the two oldest are removed.
constexpr size_t kBackupsKept = 5;

// The base set, in the order the tables reference each other.
const std::string_view* const kBaseScripts[] = {
    &sql::author_sql,        &sql::tag_sql,          &sql::project_sql,          &sql::paper_roots_sql,
    &sql::paper_sql,         &sql::paper_meta_sql,   &sql::paper_to_author_sql,  &sql::paper_to_tag_sql,
    &sql::project_to_paper_sql, &sql::paper_to_reading_sql, &sql::project_to_tag_sql, &sql::note_sql,
    &sql::papers_fts_sql,    &sql::notes_fts_sql,    &sql::db_version_sql,       &sql::search_history_sql,
    &sql::search_state_sql,
};

// A query that yields no row counts as 0.
int64_t count(Connection& conn, std::string_view query) {
    return conn.query_value<int64_t>(query).value_or(0);
}

// The newest entry is the one with the highest key; the version texts themselves are not compared.
// An empty DB_VERSION gives nullopt, just as a missing one does.
std::optional<std::string> stored_version(Connection& conn) {
    try {
        return conn.query_value<std::string>("SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1");
    } catch (const base::sql::SqlError&) {
        return std::nullopt;  // no DB_VERSION yet: an older or a new database
    }
}

// The name must match in its exact spelling, whereas column_exists ignores ASCII case.
bool table_exists(Connection& conn, std::string_view name) {
    return conn.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", name).value_or(0) >
           0;
}

// (referenced table, referencing column) of each foreign key of a table.
std::vector<std::pair<std::string, std::string>> foreign_keys(Connection& conn, std::string_view table) {
    auto st = conn.prepare(fmt::format("PRAGMA foreign_key_list({})", table));
    return base::sql::all_rows(
        st, [](const base::sql::Row& r) { return std::pair<std::string, std::string>(r.get_text(2), r.get_text(3)); });
}

// SQLite has no ADD COLUMN IF NOT EXISTS, and a repeated ALTER would fail at the next start. The
// table itself must exist already: column_exists is false for a missing table too, and the ALTER
// then fails.
void add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view statement) {
    if (!column_exists(conn, table, column)) conn.exec(statement);
}

// Folds tags whose labels differ only in case into the one with the lowest key, then creates the
// index that keeps them unique. With 3 "ML" and 7 "ml", the links of 7 move to 3 and tag 7 is
// deleted.
void tag_label_unique_index(Connection& conn) {
    // The rows are read to the end before the loop changes the table, and the order by key makes
    // the oldest tag of a label the one that is kept.
    auto read = conn.prepare("SELECT TAG_FK, TAG FROM TAG ORDER BY TAG_FK");
    const auto tags = base::sql::all_rows(read, [](const base::sql::Row& r) {
        return std::pair<int64_t, std::optional<std::string>>(r.get_i64(0), r.get_opt_text(1));
    });
    std::map<std::string, int64_t> canonical;
    bool folded = false;
    for (const auto& [fk, label] : tags) {
        // Tags without a label stay as they are: a unique index in SQLite treats NULLs as
        // distinct.
        if (!label) continue;
        auto [it, first] = canonical.emplace(base::to_lower(*label), fk);
        if (first) continue;
        const int64_t keep = it->second;
        if (!folded) {
            conn.exec(sql::integrity_quarantine_sql);
            folded = true;
        }
        // Records the tag with its replacement while the tag and its links are still in place.
        conn.execute(sql::quarantine_tag_sql, fk, keep);
        // OR IGNORE skips a link whose move would break a uniqueness rule, as when the project
        // already carries the kept tag; the DELETE after it removes the links left behind. The
        // paper links below follow the same pattern.
        conn.execute("UPDATE OR IGNORE PROJECT_TO_TAG SET TAG_FK = ?1 WHERE TAG_FK = ?2", keep, fk);
        conn.execute("DELETE FROM PROJECT_TO_TAG WHERE TAG_FK = ?1", fk);
        conn.execute("UPDATE OR IGNORE PAPER_TO_TAG SET TAG_FK = ?1 WHERE TAG_FK = ?2", keep, fk);
        conn.execute("DELETE FROM PAPER_TO_TAG WHERE TAG_FK = ?1", fk);
        // Comes last, when no link row names the tag any more; with foreign keys on, a remaining
        // reference could block the delete or be deleted with it.
        conn.execute("DELETE FROM TAG WHERE TAG_FK = ?1", fk);
    }
    if (folded) conn.exec(sql::dedup_paper_to_tag_sql);
    // Has no IF NOT EXISTS because run() calls this function only while the index is missing. Its
    // presence is also the mark that the labels have been folded, so it must come after the loop.
    conn.exec("CREATE UNIQUE INDEX idx_tag_label_unique ON TAG (TAG COLLATE NOCASE)");
}

// Runs at each start on new and old libraries alike, so a step here must accept finding its work
// done. The order counts: a column is added before the index or backfill that uses it, and
// duplicates go before a unique index is made.
void later_steps(Connection& conn) {
    // The index stands for "duplicates already removed", which spares later starts the work.
    if (!index_exists(conn, "idx_project_to_tag_unique")) conn.exec(sql::dedup_project_to_tag_sql);
    conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_project_to_paper_unique ON PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK)");
    conn.exec("CREATE INDEX IF NOT EXISTS idx_author_full_name ON AUTHOR (AUTHOR_FULL_NAME COLLATE NOCASE)");
    conn.exec(sql::annotation_sql);
    conn.exec(sql::version_check_sql);
    conn.exec(sql::fill_notes_fts_sql);
    add_column_if_missing(conn, "PROJECT", "IS_READING_LIST",
                          "ALTER TABLE PROJECT ADD COLUMN IS_READING_LIST INTEGER NOT NULL DEFAULT 0");

    // The key to PROJECT_TO_PAPER tells the new form of the table from the old one. A table
    // without it is rebuilt, after the quarantine script has run.
    auto reading_fks = foreign_keys(conn, "PAPER_TO_READING");
    bool cascades = std::any_of(reading_fks.begin(), reading_fks.end(),
                                [](const auto& fk) { return base::ascii_iequals(fk.first, "PROJECT_TO_PAPER"); });
    if (!cascades) {
        conn.exec(sql::integrity_quarantine_sql);
        conn.exec(sql::rebuild_paper_to_reading_sql);
    }

    add_column_if_missing(conn, "PROJECT", "SHARE_ID", "ALTER TABLE PROJECT ADD COLUMN SHARE_ID TEXT");
    // Deleted projects are outside the index, so a deleted project does not keep its SHARE_ID from
    // being used again; projects with a NULL SHARE_ID do not clash either.
    conn.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_project_share_id_unique ON PROJECT (SHARE_ID) WHERE STATUS != 'deleted'");
    // SQLite cannot add a UNIQUE column by ALTER, so the column arrives empty, the backfill gives
    // the rows their values, and the uniqueness comes from an index. ANNOTATION goes the same way.
    add_column_if_missing(conn, "NOTE", "NOTE_UUID", "ALTER TABLE NOTE ADD COLUMN NOTE_UUID TEXT");
    backfill_uuid_column(conn, "NOTE", "NOTE_UUID", "idx_note_uuid_unique");
    add_column_if_missing(conn, "ANNOTATION", "ANNOTATION_UUID", "ALTER TABLE ANNOTATION ADD COLUMN ANNOTATION_UUID TEXT");
    backfill_uuid_column(conn, "ANNOTATION", "ANNOTATION_UUID", "idx_annotation_uuid_unique");

    conn.exec(sql::rss_paper_roots_sql);
    conn.exec(sql::rss_paper_sql);
    conn.exec(sql::rss_filter_rule_sql);
    conn.exec(sql::rss_cache_entry_sql);
    if (column_exists(conn, "PAPER_META", "PUBLISHED")) conn.exec(sql::sort_indexes_sql);
    conn.exec(sql::link_indexes_sql);
    // An index on (SOURCE_FK, VERSION) also serves lookups by SOURCE_FK alone through its leading
    // column, so these still have an index after the DROP.
    conn.exec("DROP INDEX IF EXISTS idx_paper_source_fk;"
              "CREATE INDEX IF NOT EXISTS idx_paper_source_fk_version ON PAPER (SOURCE_FK, VERSION);");
    if (!index_exists(conn, "idx_paper_to_author_unique")) conn.exec(sql::dedup_paper_to_author_sql);
    conn.exec(sql::integrity_quarantine_sql);
    conn.exec(sql::paper_repairs_sql);
    conn.exec(sql::schema_migration_events_sql);

    {
        // The outer optional is empty when there is no such table, the inner one when its sql is
        // NULL; value_or flattens both to "nothing to rebuild".
        const auto fts_sql =
            conn.query_value<std::optional<std::string>>(
                    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'papers_fts'")
                .value_or(std::nullopt);
        // Looks for the column name in the stored CREATE statement; a papers_fts made without it
        // is rebuilt.
        if (fts_sql && fts_sql->find("version") == std::string::npos) conn.exec(sql::rebuild_papers_fts_sql);
    }

    auto note_fks = foreign_keys(conn, "NOTE");
    // Both halves must match in the same key: it refers to PAPER and starts from NOTE's SOURCE_FK.
    // A NOTE that refers to PAPER through another column is still the old form.
    bool lineage = std::any_of(note_fks.begin(), note_fks.end(), [](const auto& fk) {
        return base::ascii_iequals(fk.first, "PAPER") && base::ascii_iequals(fk.second, "SOURCE_FK");
    });
    if (!lineage) {
        conn.exec(sql::rebuild_note_sql);
        // Dropping the old table took its triggers with it.
        conn.exec(sql::notes_fts_sql);
    }
}

// A missing stored version is written as NULL, and so is the report path when no backup was made.
void record_event(Connection& conn, const std::optional<std::string>& from, const char* status,
                  const std::optional<std::string>& report) {
    conn.execute("INSERT INTO SCHEMA_MIGRATION_EVENTS (FROM_VERSION, TARGET_VERSION, STATUS, REPORT_PATH) "
                 "VALUES (?1, ?2, ?3, ?4)",
                 from, kSchemaVersion, status, report);
}

// The decoded name serves for matching and listing; file operations use the path itself, whose
// bytes stay unchanged.
std::string lossy_name(const fs::path& p) {
    std::string raw = p.filename().string();
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) base::append_utf8(out, base::next_code_point(raw, pos));
    return out;
}

// The order is what protects the library: lock, read the version, back up, run the steps, record
// the version. The steps commit one by one, so a failure can leave some of them applied, and the
// unchanged version makes the next start run them all again.
void run(Connection& conn) {
    std::string file = conn.filename();
    // An in-memory database has no file name; it runs without lock and backup, as does one whose
    // name is not valid UTF-8.
    bool on_disk = !file.empty() && base::is_valid_utf8(file);
    // Declared outside the block so that the lock is held until run() ends. It is also released
    // after sync_setting, declared later, has put the sync setting back.
    std::optional<base::FileLock> lock;
    if (on_disk) {
        try {
            lock.emplace(base::FileLock::exclusive(file + data_layout::kInitLockSuffix));
        } catch (const std::system_error& e) {
            throw ServiceError::from_io(e);
        }
    }

    // Every step commits on its own, and with a sync of the log at each commit a new library
    // (and the views, which every start writes again) waits for tens of syncs before the window
    // can open. In WAL mode NORMAL still keeps the file sound through a power cut; what such a
    // cut can take is the last steps, and the version is recorded after them, so the next start
    // runs them again.
    struct SyncSetting {
        Connection& conn;
        std::optional<int64_t> before;
        ~SyncSetting() {
            // Empty means the setting was not changed. The error is caught because an exception
            // that leaves a destructor ends the process.
            if (!before) return;
            try {
                conn.exec(fmt::format("PRAGMA synchronous = {}", *before));
            } catch (const std::exception& e) {
                base::logf("[norvex] migration: the sync setting could not be put back: {}", e.what());
            }
        }
    } sync_setting{conn, std::nullopt};
    if (conn.query_value<std::string>("PRAGMA journal_mode") == std::optional<std::string>("wal")) {
        const int64_t before = count(conn, "PRAGMA synchronous");
        // SQLite numbers the settings 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA, so this only ever lowers
        // FULL or EXTRA and leaves a library at OFF as it is.
        if (before > 1) {
            conn.exec("PRAGMA synchronous = NORMAL");
            sync_setting.before = before;
        }
    }

    // Created ahead of the other steps so that a failure in any of them can be recorded. The table
    // count below leaves it out, or a new database would look like one worth backing up.
    conn.exec(sql::schema_migration_events_sql);
    const std::optional<std::string> version = stored_version(conn);
    // True for whatever differs from kSchemaVersion: an older version, none at all, or a newer
    // one.
    const bool below = version != std::optional<std::string>(kSchemaVersion);
    std::optional<std::string> report;
    if (below) {
        int64_t tables = count(conn,
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "AND name != 'SCHEMA_MIGRATION_EVENTS'");
        if (tables > 0 && on_disk) {
            fs::path parent = fs::path(file).parent_path();
            fs::path dir = (parent.empty() ? fs::path(".") : parent) / data_layout::kBackupFolder;
            try {
                base::create_dirs(dir, 0700);
            } catch (const std::system_error& e) {
                throw ServiceError(ServiceError::Internal, fmt::format("cannot create pre-migration backups dir {}: {}",
                                                                       dir.string(), e.code().message()));
            }
            fs::path target = dir / fmt::format("{}{}-{}.db", data_layout::kMigrationBackupPrefix, version.value_or("unknown"),
                                                base::format_file_stamp(base::utc_now()));
            // Outside the try below: if the copy fails, the exception ends the run before a
            // migration step has touched the library, and no failure event is written.
            auto backup = backup_before_migration(conn, target);
            report = backup.path.string();
            auto all = list_migration_backups(file);
            // The list is newest first and already holds the new backup, so everything from index
            // 5 on is surplus.
            for (size_t i = kBackupsKept; i < all.size(); ++i) {
                std::error_code ec;
                fs::remove(all[i].path, ec);  // a backup that cannot be pruned is left alone
            }
        }
    }

    try {
        // Duplicate links must go first, because the unique index on (PROJECT_FK, SOURCE_FK)
        // cannot be created over them. A new database has no such table yet.
        if (table_exists(conn, "PROJECT_TO_PAPER") && !index_exists(conn, "idx_project_to_paper_unique")) {
            conn.exec(sql::dedup_project_to_paper_sql);
        }
        // These run at each start, so a script must accept that its tables exist. They do not add
        // columns to an old table; the ALTER steps below do that.
        for (const auto* script : kBaseScripts) conn.exec(*script);
        add_column_if_missing(conn, "PAPER_ROOTS", "STATUS",
                              "ALTER TABLE PAPER_ROOTS ADD COLUMN STATUS TEXT NOT NULL DEFAULT 'active'");
        add_column_if_missing(conn, "PAPER_ROOTS", "DELETED_AT", "ALTER TABLE PAPER_ROOTS ADD COLUMN DELETED_AT TIMESTAMP");
        add_column_if_missing(conn, "PAPER_META", "PROVIDER", "ALTER TABLE PAPER_META ADD COLUMN PROVIDER TEXT DEFAULT 'arxiv'");
        add_column_if_missing(conn, "SEARCH_STATE", "SORT_JSON", "ALTER TABLE SEARCH_STATE ADD COLUMN SORT_JSON TEXT");
        if (!index_exists(conn, "idx_tag_label_unique")) tag_label_unique_index(conn);
        later_steps(conn);
        // The views come after the columns and rebuilt tables they may read.
        apply_views(conn);
    } catch (...) {
        // Any failure of a step, of whatever type, is rethrown unchanged below; it is caught
        // here only to clean up and record the failed migration first.
        // A rebuild batch that failed after its BEGIN leaves its transaction open; undo it as a
        // whole, or the failure event below would be rolled back with it at close.
        if (conn.in_transaction()) {
            try {
                conn.exec("ROLLBACK");
            } catch (const std::exception& e) {
                // The step's own error is the one to rethrow; this one is only reported.
                base::logf("[norvex] migration: rollback after a failed step failed: {}", e.what());
            }
        }
        // Failures on a library already at kSchemaVersion are rethrown without an event.
        if (below) {
            try {
                // The backup is not copied back: the steps that committed remain, and the event
                // holds the path of the copy.
                record_event(conn, version, "failed-unrestored", report);
            } catch (const std::exception& e) {
                // The step's own error is the one to rethrow; this one is only reported.
                base::logf("[norvex] migration: the failure could not be recorded: {}", e.what());
            }
        }
        // The handlers nested above have finished, so this rethrows the step's own exception and
        // not one of theirs.
        throw;
    }

    if (below) {
        record_event(conn, version, "succeeded", report);
        // Written last of all: a run that stops earlier leaves the old version in place, and the
        // next start makes a new backup and repeats the steps.
        conn.execute("INSERT OR IGNORE INTO DB_VERSION (VERSION) VALUES (?1)", kSchemaVersion);
    }
}

}  // namespace

// Calling this on a library at kSchemaVersion repeats the steps but makes no backup and writes no
// event.
void run_migrations(Connection& conn) {
    service_call([&] { run(conn); });
}

// Takes no file lock of its own; within a migration it runs under the one held by run().
void apply_views(Connection& conn) {
    service_call([&] {
        conn.exec(sql::views_author_paper_counts_sql);
        conn.exec(sql::views_papers_sql);
        conn.exec(sql::views_paper_index_text_sql);
    });
}

// Copies the library to a new file and returns its path and size. An existing target is refused,
// and the file made here is removed again when SQLite reports an error or the size cannot be read.
// VACUUM does not work inside a transaction, so the connection must have none open.
BackupFile backup_before_migration(Connection& conn, const fs::path& target) {
    std::error_code ec;
    auto exists = [&] {
        return ServiceError(ServiceError::BadRequest,
                            fmt::format("destination already exists: {} — remove it or choose another path", target.string()));
    };
    struct stat existing {};
    // lstat does not follow links, so a symbolic link at the target counts as existing even if it
    // points nowhere.
    if (::lstat(target.c_str(), &existing) == 0) throw exists();
    // Made here, owner-only, so the copy of the library is private from its first byte; VACUUM
    // INTO writes into an empty file it is given.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // O_EXCL decides in one step: a file that appeared after the lstat gives the same error as
        // one that was there before.
        if (errno == EEXIST) throw exists();
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        throw ServiceError(ServiceError::BadRequest,
                           fmt::format("cannot write the backup in {}: {}", folder.string(), std::strerror(errno)));
    }
    ::close(fd);
    try {
        // Reading through the connection includes committed pages that are still in the
        // write-ahead log, which a plain copy of the database file would miss.
        auto st = conn.prepare("VACUUM INTO ?1");
        st.bind_all(target.string());
        st.run();
    } catch (const base::sql::SqlError& e) {
        fs::remove(target, ec);
        throw ServiceError::from_sqlite(e);
    }
    auto size = fs::file_size(target, ec);
    if (ec) {
        // A second error code, so that the removal does not overwrite the message reported below.
        std::error_code ignored;
        fs::remove(target, ignored);
        throw ServiceError(ServiceError::Internal, fmt::format("backup written but unreadable: {}", ec.message()));
    }
    return {target, size};
}

// Lists the backups beside the given database, newest first. A missing or unreadable folder gives
// an empty list, not an error.
std::vector<MigrationBackup> list_migration_backups(const fs::path& db_file) {
    fs::path parent = db_file.parent_path();
    fs::path dir = (parent.empty() ? fs::path(".") : parent) / data_layout::kBackupFolder;
    std::vector<MigrationBackup> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = lossy_name(it->path());
        // The length test comes before the subtraction, which would wrap around for a name shorter
        // than ".db".
        if (name.rfind(data_layout::kMigrationBackupPrefix, 0) != 0 || name.size() < 3 || name.compare(name.size() - 3, 3, ".db") != 0) {
            continue;
        }
        struct stat st {};
        // A file that has gone since the folder was read is skipped.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        auto mtime = base::Timestamp{std::chrono::seconds{st.st_mtim.tv_sec}};
        // Cut to the first 19 characters, date and time to the second. The width is fixed, so
        // comparing the texts below orders them by time.
        std::string modified = base::format_utc_timestamp(mtime).substr(0, 19);
        out.push_back({name, it->path(), static_cast<uint64_t>(st.st_size), modified});
    }
    // Backups of the same second keep the order in which the folder listed them.
    std::stable_sort(out.begin(), out.end(),
                     [](const MigrationBackup& a, const MigrationBackup& b) { return a.modified_at > b.modified_at; });
    return out;
}

namespace {

// Real numbers and blobs become "?"; the type is asked first so that a NULL does not reach the
// integer or text getter.
std::string value_text(const base::sql::Row& row, int index) {
    switch (row.type(index)) {
        case base::sql::ValueType::Null: return "NULL";
        case base::sql::ValueType::Integer: return std::to_string(row.get_i64(index));
        case base::sql::ValueType::Text: return row.get_text(index);
        default: return "?";
    }
}

// The rows of a pragma function of one object, each as its values joined by `sep`; the object's
// name is bound, never formatted into the statement.
std::vector<std::string> pragma_rows(Connection& conn, std::string_view query, std::string_view object) {
    auto st = conn.prepare(query);
    st.bind_all(object);
    return base::sql::all_rows(st, [](const base::sql::Row& r) {
        std::string line;
        // A column row ("ID", "INTEGER", 0, NULL, 1, 0) becomes "ID INTEGER 0 NULL 1 0".
        for (int i = 0; i < r.column_count(); ++i) {
            if (i > 0) line += ' ';
            line += value_text(r, i);
        }
        return line;
    });
}

// Tells whether a character can belong to a name, so that "check" inside a longer name such as
// "recheck" is not taken for the keyword. Bytes from 0x80 count because SQLite allows them in
// names.
bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The CHECK constraints of a CREATE TABLE statement, each without white space and in lower case
// outside its quoted texts, sorted: pragma_table_xinfo does not show them, and the statement's
// text as a whole differs between a table made new and one an ALTER added columns to.
std::vector<std::string> check_constraints(std::string_view create) {
    std::vector<std::string> out;
    // Lowering only ASCII letters keeps the length, so a position found here is valid in the
    // original text too.
    const std::string lower = base::ascii_lower(create);
    for (size_t pos = 0; (pos = lower.find("check", pos)) != std::string::npos; pos += 5) {
        if (pos > 0 && identifier_char(create[pos - 1])) continue;
        size_t open = pos + 5;
        while (open < create.size() && (create[open] == ' ' || create[open] == '\t' || create[open] == '\n' ||
                                        create[open] == '\r')) {
            ++open;
        }
        // Rules out names that merely begin with the word, such as "checked".
        if (open >= create.size() || create[open] != '(') continue;
        std::string text;
        int depth = 0;
        char quote = 0;
        size_t i = open;
        for (; i < create.size(); ++i) {
            const char c = create[i];
            if (quote != 0) {
                text += c;
                // A doubled quote inside a text closes and reopens it at once, so 'it''s' is
                // copied unchanged without a special case.
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '\'' || c == '"' || c == '`') {
                quote = c;
                text += c;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (c == '(') ++depth;
            // Ends at the parenthesis that matches the first one; those inside quotes are not
            // counted. CHECK (Kind IN ('A', 'b')) gives "(kindin('A','b'))".
            if (c == ')' && --depth == 0) break;
        }
        out.push_back(std::move(text));
        pos = i;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The collating sequence and autoincrement flag of each column, which pragma_table_xinfo leaves
// out.
std::vector<std::string> column_collations(Connection& conn, const std::string& table) {
    auto st = conn.prepare("SELECT name FROM pragma_table_xinfo(?1)");
    st.bind_all(table);
    std::vector<std::string> out;
    for (const auto& column : base::sql::all_rows(st, [](const base::sql::Row& r) { return r.get_text(0); })) {
        const char* collation = nullptr;
        int autoincrement = 0;
        if (sqlite3_table_column_metadata(conn.handle(), "main", table.c_str(), column.c_str(), nullptr, &collation,
                                          nullptr, nullptr, &autoincrement) != SQLITE_OK) {
            continue;  // a hidden column of a virtual table; its statement is compared instead
        }
        // Gives lines such as "TAG collate NOCASE" or "ID collate BINARY autoincrement".
        out.push_back(fmt::format("{} collate {}{}", column, collation != nullptr ? collation : "",
                                  autoincrement != 0 ? " autoincrement" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// SQLite lists a virtual table with type "table" as well, so only the start of its statement tells
// it apart.
bool is_virtual(const SchemaObject& o) {
    return o.type == "table" && base::ascii_lower(o.sql).rfind("create virtual table", 0) == 0;
}

}  // namespace

std::vector<SchemaObject> schema_objects(Connection& conn) {
    return service_call([&] {
        // The underscore is escaped because LIKE takes it for any character. The sqlite_stat
        // tables come from ANALYZE and say nothing about the schema. Indexes that SQLite makes for
        // a constraint have a NULL statement, read here as empty text.
        auto st = conn.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_schema "
                               "WHERE name NOT LIKE 'sqlite\\_stat%' ESCAPE '\\' ORDER BY type, name");
        return base::sql::all_rows(st, [](const base::sql::Row& r) {
            return SchemaObject{value_text(r, 0), value_text(r, 1), value_text(r, 2), value_text(r, 3)};
        });
    });
}

// Maps "type name", such as "table TAG", to a text of what the object is. Ordinary tables are
// described by their properties and not by their statement, so a table extended by ALTER can equal
// one created in full.
SchemaSignature schema_signature(Connection& conn) {
    SchemaSignature sig;
    for (const SchemaObject& o : schema_objects(conn)) {
        std::string desc = "on " + o.table;
        service_call([&] {
            if (o.type == "table" && is_virtual(o)) {
                desc += "\n" + o.sql;
            } else if (o.type == "table") {
                for (const auto& kind : pragma_rows(conn, "SELECT wr, strict FROM pragma_table_list(?1)", o.name)) {
                    desc += "\n  without-rowid strict " + kind;
                }
                std::vector<std::string> cols = pragma_rows(
                    conn, "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)", o.name);
                // The key's id is left out because it follows the order of declaration; seq stays,
                // as it gives a column's place within a key.
                std::vector<std::string> fks = pragma_rows(
                    conn, "SELECT seq, \"table\", \"to\", \"from\", on_update, on_delete, match "
                          "FROM pragma_foreign_key_list(?1)", o.name);
                // Sorted because a column added by ALTER stands last, while a new table may have
                // it elsewhere.
                std::sort(cols.begin(), cols.end());
                std::sort(fks.begin(), fks.end());
                for (const auto& c : cols) desc += "\n  " + c;
                for (const auto& c : column_collations(conn, o.name)) desc += "\n  " + c;
                for (const auto& f : fks) desc += "\n  fk " + f;
                for (const auto& c : check_constraints(o.sql)) desc += "\n  check " + c;
            } else if (o.type == "index") {
                for (const auto& c : pragma_rows(conn, "SELECT name, \"desc\", coll, key FROM pragma_index_xinfo(?1)", o.name)) {
                    desc += "\n  " + c;
                }
                desc += "\n" + o.sql;
            } else {
                // Views and triggers have no parts to list, so their text is compared exactly,
                // white space included.
                desc += "\n" + o.sql;
            }
        });
        sig[o.type + " " + o.name] = std::move(desc);
    }
    return sig;
}

// The pointer leads into objects and is valid only as long as that vector is unchanged; null means
// there is no object of that exact name.
const SchemaObject* ReferenceSchema::find(std::string_view name) const {
    for (const auto& o : objects) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// Built at the first call and kept for the life of the process; C++ lets one thread build it while
// others wait, and a failed build is tried again at the next call. Because it comes from the
// migrations themselves, a new step changes the reference too.
const ReferenceSchema& current_schema() {
    static const ReferenceSchema reference = [] {
        auto conn = service_call([] {
            return Connection::open(":memory:", {.read_only = false, .create = true, .uri = true, .no_mutex = true});
        });
        run_migrations(conn);
        return ReferenceSchema{schema_objects(conn), schema_signature(conn)};
    }();
    return reference;
}

bool column_exists(Connection& conn, std::string_view table, std::string_view column) {
    return service_call([&] {
        auto st = conn.prepare(fmt::format("PRAGMA table_info({})", table));
        while (st.step()) {
            if (base::ascii_iequals(st.row().get_text(1), column)) return true;
        }
        return false;
    });
}

// The name must be spelled exactly as in its CREATE statement. Several steps use an index as the
// mark that their clean-up is done, so renaming one makes that step run again.
bool index_exists(Connection& conn, std::string_view index) {
    return service_call([&] {
        return conn.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name = ?1", index)
                   .value_or(0) > 0;
    });
}

// Gives a fresh UUID to the rows that have none, then makes the column unique. Rows with a value
// keep it, so a repeated call changes nothing. The names are formatted in because identifiers
// cannot be bound; the table must have a rowid.
void backfill_uuid_column(Connection& conn, std::string_view table, std::string_view column, std::string_view index) {
    service_call([&] {
        auto read = conn.prepare(fmt::format("SELECT rowid FROM {} WHERE {} IS NULL", table, column));
        const auto rows = base::sql::all_rows(read, [](const base::sql::Row& r) { return r.get_i64(0); });
        auto update = conn.prepare(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column));
        // One transaction for the whole set, so a large table costs one commit and not one per
        // row.
        base::sql::Transaction tx(conn, base::sql::Transaction::Mode::Deferred);
        for (int64_t rowid : rows) {
            update.bind_all(base::new_uuid_v4(), rowid);
            update.run();
        }
        tx.commit();
        // Made after the commit, so if it fails the UUIDs stay and the next run has only the index
        // left to create.
        conn.exec(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({})", index, table, column));
    });
}

}  // namespace norvex::core
