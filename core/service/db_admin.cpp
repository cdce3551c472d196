#include "core/service/db_admin.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::sql::Connection;

namespace {

constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

ServiceError bad_request(std::string message) {
    return ServiceError(ServiceError::BadRequest, std::move(message));
}

// Paths compared component by component: repeated and trailing separators and "." make no
// difference.
std::string path_key(const fs::path& p) {
    std::string key = p.lexically_normal().native();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return path_key(a) == path_key(b);
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    return fs::path(p.native() + std::string(suffix));
}

// A database someone else made may carry views, triggers and generated columns of its own;
// none of them may run as trusted code, and its schema may not be written through.
void distrust_schema(Connection& conn) {
    int ignored = 0;
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
}

// Trust settings of the live connection for the length of an import, put back afterwards.
class ImportTrust {
public:
    explicit ImportTrust(Connection& conn) : db_(conn.handle()) {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted_);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_);
        int ignored = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
        distrust();
    }
    ~ImportTrust() {
        int ignored = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, trusted_, &ignored);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, defensive_, &ignored);
    }
    ImportTrust(const ImportTrust&) = delete;
    ImportTrust& operator=(const ImportTrust&) = delete;

    void distrust() {
        int ignored = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
    }
    // Only for statements whose writes fire the library's own full-text triggers (which SQLite
    // runs only under a trusted schema) and whose source table was checked to run no code.
    void trust() {
        int ignored = 0;
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, &ignored);
    }

private:
    sqlite3* db_;
    int trusted_ = 1;
    int defensive_ = 0;
};

// The source tables the import reads must be stored tables: a view, a virtual table or a
// computed column would run the source's own code while it is read. Missing tables are left
// to the statements, which report them in SQLite's words.
void require_plain_source_tables(Connection& conn) {
    static constexpr const char* kTables[] = {"PAPER_ROOTS", "PAPER",           "PAPER_META",     "AUTHOR",
                                              "TAG",         "PAPER_TO_AUTHOR", "PAPER_TO_TAG",   "PROJECT",
                                              "PROJECT_TO_PAPER", "PROJECT_TO_TAG", "PAPER_TO_READING", "NOTE",
                                              "ANNOTATION"};
    for (const char* table : kTables) {
        auto st = conn.prepare("SELECT type, sql FROM src.sqlite_schema WHERE name = ?1 COLLATE NOCASE");
        st.bind_all(table);
        if (!st.step()) continue;
        const std::string type = st.row().get_text(0);
        const std::string sql = base::ascii_lower(st.row().get_opt_text(1).value_or(""));
        const bool stored = type == "table" && sql.rfind("create virtual", 0) != 0;
        bool computed = false;
        if (stored) {
            auto cols = conn.prepare(fmt::format("PRAGMA src.table_xinfo({})", table));
            while (cols.step()) computed = computed || cols.row().get_i64(6) >= 2;
        }
        if (!stored || computed) {
            throw bad_request(fmt::format("not a valid norVex database: {} is not a plain table", table));
        }
    }
}

std::optional<std::string> comm_of(const fs::path& proc_dir) {
    try {
        return std::string(base::trim(base::read_file(proc_dir / "comm")));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The statements of an import, in order. Nothing that exists is overwritten: roots match by
// SOURCE_ID, versions by SOURCE_ID and VERSION, authors and tags by text ignoring ASCII case,
// projects by name and kind among live ones; the temporary maps carry the keys across.
const ImportStatement kImportStatements[] = {
    {R"(INSERT INTO PAPER_ROOTS (SOURCE_ID, STATUS, DELETED_AT, CREATED_AT, UPDATED_AT)
         SELECT s.SOURCE_ID, s.STATUS, s.DELETED_AT, s.CREATED_AT, s.UPDATED_AT
         FROM src.PAPER_ROOTS s
         WHERE NOT EXISTS (SELECT 1 FROM PAPER_ROOTS d WHERE d.SOURCE_ID = s.SOURCE_ID))",
     &ImportCounts::roots, false},
    {R"(CREATE TEMP TABLE root_map AS
         SELECT s.SOURCE_FK AS src_fk, d.SOURCE_FK AS dst_fk
         FROM src.PAPER_ROOTS s JOIN main.PAPER_ROOTS d ON d.SOURCE_ID = s.SOURCE_ID)",
     nullptr, false},
    {R"(INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, CATEGORY, HAS_PDF,
                            CREATED_AT, UPDATED_AT, SOURCE_FK)
         SELECT s.SOURCE_ID, s.VERSION, s.TITLE, s.CATEGORY, s.HAS_PDF,
                s.CREATED_AT, s.UPDATED_AT, m.dst_fk
         FROM src.PAPER s JOIN temp.root_map m ON m.src_fk = s.SOURCE_FK
         WHERE NOT EXISTS (SELECT 1 FROM PAPER d
                           WHERE d.SOURCE_ID = s.SOURCE_ID AND d.VERSION = s.VERSION))",
     &ImportCounts::papers, false},
    {R"(CREATE TEMP TABLE paper_map AS
         SELECT s.PAPER_ID AS src_id, d.PAPER_ID AS dst_id
         FROM src.PAPER s
         JOIN main.PAPER d ON d.SOURCE_ID = s.SOURCE_ID AND d.VERSION = s.VERSION)",
     nullptr, false},
    {R"(INSERT INTO PAPER_META (PAPER_ID, URL, PUBLISHED, UPDATED, CATEGORIES, DOI,
                                 JOURNAL_REF, COMMENT, SUMMARY, PROVIDER, PDF_PATH,
                                 FULL_TEXT, DOWNLOADED_SOURCE, AUTHORS, TAGS,
                                 CREATED_AT, UPDATED_AT)
         SELECT m.dst_id, s.URL, s.PUBLISHED, s.UPDATED, s.CATEGORIES, s.DOI,
                s.JOURNAL_REF, s.COMMENT, s.SUMMARY, s.PROVIDER, s.PDF_PATH,
                s.FULL_TEXT, s.DOWNLOADED_SOURCE, s.AUTHORS, s.TAGS,
                s.CREATED_AT, s.UPDATED_AT
         FROM src.PAPER_META s JOIN temp.paper_map m ON m.src_id = s.PAPER_ID
         WHERE NOT EXISTS (SELECT 1 FROM PAPER_META d WHERE d.PAPER_ID = m.dst_id))",
     &ImportCounts::paper_meta, true},
    {R"(INSERT INTO AUTHOR (AUTHOR_FULL_NAME, AUTHOR_FIRST, AUTHOR_LAST, AUTHOR_ORCID,
                             CREATED_AT, UPDATED_AT)
         SELECT s.AUTHOR_FULL_NAME, s.AUTHOR_FIRST, s.AUTHOR_LAST, s.AUTHOR_ORCID,
                s.CREATED_AT, s.UPDATED_AT
         FROM src.AUTHOR s
         WHERE s.AUTHOR_FULL_NAME IS NOT NULL
           AND NOT EXISTS (SELECT 1 FROM AUTHOR d
                           WHERE d.AUTHOR_FULL_NAME = s.AUTHOR_FULL_NAME COLLATE NOCASE))",
     &ImportCounts::authors, false},
    {R"(CREATE TEMP TABLE author_map AS
         SELECT s.AUTHOR_FK AS src_id,
                (SELECT MIN(d.AUTHOR_FK) FROM main.AUTHOR d
                  WHERE d.AUTHOR_FULL_NAME = s.AUTHOR_FULL_NAME COLLATE NOCASE) AS dst_id
         FROM src.AUTHOR s WHERE s.AUTHOR_FULL_NAME IS NOT NULL)",
     nullptr, false},
    {R"(INSERT INTO TAG (TAG, CREATED_AT, UPDATED_AT)
         SELECT s.TAG, s.CREATED_AT, s.UPDATED_AT
         FROM src.TAG s
         WHERE s.TAG IS NOT NULL
           AND NOT EXISTS (SELECT 1 FROM TAG d WHERE d.TAG = s.TAG COLLATE NOCASE))",
     &ImportCounts::tags, false},
    {R"(CREATE TEMP TABLE tag_map AS
         SELECT s.TAG_FK AS src_id, d.TAG_FK AS dst_id
         FROM src.TAG s JOIN main.TAG d ON d.TAG = s.TAG COLLATE NOCASE)",
     nullptr, false},
    {R"(INSERT OR IGNORE INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX,
                                        CREATED_AT, UPDATED_AT)
         SELECT pm.dst_id, am.dst_id, s.AUTHOR_INDEX, s.CREATED_AT, s.UPDATED_AT
         FROM src.PAPER_TO_AUTHOR s
         JOIN temp.paper_map pm ON pm.src_id = s.PAPER_ID
         JOIN temp.author_map am ON am.src_id = s.AUTHOR_FK)",
     &ImportCounts::paper_links, false},
    {R"(INSERT INTO PAPER_TO_TAG (PAPER_ID, SOURCE_ID, VERSION, TAG_FK,
                           CREATED_AT, UPDATED_AT)
         SELECT pm.dst_id, s.SOURCE_ID, s.VERSION, tm.dst_id, s.CREATED_AT, s.UPDATED_AT
         FROM src.PAPER_TO_TAG s
         JOIN temp.paper_map pm ON pm.src_id = s.PAPER_ID
         JOIN temp.tag_map tm ON tm.src_id = s.TAG_FK
         WHERE NOT EXISTS (SELECT 1 FROM PAPER_TO_TAG d
                           WHERE d.PAPER_ID = pm.dst_id AND d.TAG_FK = tm.dst_id))",
     &ImportCounts::paper_links, false},
    {R"(INSERT INTO PROJECT (NAME, DESCRIPTION, COLOR, STATUS, CREATED_AT, UPDATED_AT,
                      ARCHIVED_AT, IS_READING_LIST, SHARE_ID)
         SELECT s.NAME, s.DESCRIPTION, s.COLOR, s.STATUS, s.CREATED_AT, s.UPDATED_AT,
                s.ARCHIVED_AT, s.IS_READING_LIST,
                CASE WHEN EXISTS (SELECT 1 FROM PROJECT d2 WHERE d2.SHARE_ID = s.SHARE_ID)
                     THEN NULL ELSE s.SHARE_ID END
         FROM src.PROJECT s
         WHERE s.STATUS != 'deleted'
           AND NOT (s.IS_READING_LIST = 1 AND EXISTS
                    (SELECT 1 FROM PROJECT d
                      WHERE d.IS_READING_LIST = 1 AND d.STATUS != 'deleted'))
           AND NOT EXISTS (SELECT 1 FROM PROJECT d
                           WHERE d.NAME = s.NAME COLLATE NOCASE
                             AND d.STATUS != 'deleted'
                             AND d.IS_READING_LIST = s.IS_READING_LIST))",
     &ImportCounts::projects, false},
    {R"(CREATE TEMP TABLE project_map AS
         SELECT s.PROJECT_FK AS src_id,
                COALESCE(
                  CASE WHEN s.IS_READING_LIST = 1 THEN
                    (SELECT MIN(d.PROJECT_FK) FROM main.PROJECT d
                      WHERE d.IS_READING_LIST = 1 AND d.STATUS != 'deleted') END,
                  (SELECT MIN(d.PROJECT_FK) FROM main.PROJECT d
                    WHERE d.NAME = s.NAME COLLATE NOCASE
                      AND d.STATUS != 'deleted'
                      AND d.IS_READING_LIST = s.IS_READING_LIST)
                ) AS dst_id
         FROM src.PROJECT s WHERE s.STATUS != 'deleted';
         DELETE FROM temp.project_map WHERE dst_id IS NULL;)",
     nullptr, false},
    {R"(INSERT OR IGNORE INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK,
                                         CREATED_AT, UPDATED_AT)
         SELECT pj.dst_id, rm.dst_fk, s.CREATED_AT, s.UPDATED_AT
         FROM src.PROJECT_TO_PAPER s
         JOIN temp.project_map pj ON pj.src_id = s.PROJECT_FK
         JOIN temp.root_map rm ON rm.src_fk = s.SOURCE_FK)",
     &ImportCounts::project_links, false},
    {R"(INSERT OR IGNORE INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK, CREATED_AT, UPDATED_AT)
         SELECT pj.dst_id, tm.dst_id, s.CREATED_AT, s.UPDATED_AT
         FROM src.PROJECT_TO_TAG s
         JOIN temp.project_map pj ON pj.src_id = s.PROJECT_FK
         JOIN temp.tag_map tm ON tm.src_id = s.TAG_FK)",
     &ImportCounts::project_links, false},
    {R"(INSERT OR IGNORE INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS, UPDATED_AT)
         SELECT pj.dst_id, rm.dst_fk, s.STATUS, s.UPDATED_AT
         FROM src.PAPER_TO_READING s
         JOIN temp.project_map pj ON pj.src_id = s.PROJECT_FK
         JOIN temp.root_map rm ON rm.src_fk = s.SOURCE_FK
         WHERE EXISTS (SELECT 1 FROM PROJECT_TO_PAPER d
                       WHERE d.PROJECT_FK = pj.dst_id AND d.SOURCE_FK = rm.dst_fk))",
     &ImportCounts::project_links, false},
    {R"(INSERT INTO NOTE (SOURCE_FK, PAPER_ID_FK, PROJECT_FK, TITLE, NOTE, NOTE_UUID,
                           CREATED_AT, UPDATED_AT)
         SELECT rm.dst_fk, pm.dst_id, pj.dst_id, s.TITLE, s.NOTE, s.NOTE_UUID,
                s.CREATED_AT, s.UPDATED_AT
         FROM src.NOTE s
         JOIN temp.root_map rm ON rm.src_fk = s.SOURCE_FK
         LEFT JOIN temp.paper_map pm ON pm.src_id = s.PAPER_ID_FK
         LEFT JOIN temp.project_map pj ON pj.src_id = s.PROJECT_FK
         WHERE s.NOTE_UUID IS NULL
            OR NOT EXISTS (SELECT 1 FROM NOTE d WHERE d.NOTE_UUID = s.NOTE_UUID))",
     &ImportCounts::notes, true},
    {R"(INSERT INTO ANNOTATION (SOURCE_FK, PROJECT_FK, ANCHOR, COMMENT, ANNOTATION_UUID,
                                 CREATED_AT, UPDATED_AT)
         SELECT rm.dst_fk, pj.dst_id, s.ANCHOR, s.COMMENT, s.ANNOTATION_UUID,
                s.CREATED_AT, s.UPDATED_AT
         FROM src.ANNOTATION s
         JOIN temp.root_map rm ON rm.src_fk = s.SOURCE_FK
         LEFT JOIN temp.project_map pj ON pj.src_id = s.PROJECT_FK
         WHERE s.ANNOTATION_UUID IS NULL
            OR NOT EXISTS (SELECT 1 FROM ANNOTATION d
                           WHERE d.ANNOTATION_UUID = s.ANNOTATION_UUID))",
     &ImportCounts::annotations, false},
};

}  // namespace

base::Json ImportCounts::to_json() const {
    base::Json j = base::Json::object();
    j["roots"] = roots;
    j["papers"] = papers;
    j["paper_meta"] = paper_meta;
    j["authors"] = authors;
    j["tags"] = tags;
    j["projects"] = projects;
    j["paper_links"] = paper_links;
    j["project_links"] = project_links;
    j["notes"] = notes;
    j["annotations"] = annotations;
    j["pdf_refs_cleared"] = pdf_refs_cleared;
    return j;
}

fs::path normalize_admin_path(const fs::path& path) {
    if (!path.has_filename()) return path;
    const fs::path parent = path.parent_path();
    if (parent.empty()) return path;
    std::error_code ec;
    const fs::path canonical = fs::canonical(parent, ec);
    if (ec) return path;
    return canonical / path.filename();
}

void validate_admin_path(std::string_view path, std::string_view label, std::string_view live_label,
                         const fs::path& live_db) {
    if (path.empty() || path.front() != '/') {
        throw ServiceError(ServiceError::Validation, fmt::format("{} must be absolute", label));
    }
    if (!base::is_valid_utf8(path)) {
        throw ServiceError(ServiceError::Validation, fmt::format("{} is not valid UTF-8", label));
    }
    // A link at the file itself counts as what it names: restoring or importing from a link
    // to the live database reads the library into itself.
    std::vector<fs::path> given{normalize_admin_path(fs::path(path))};
    std::error_code ec;
    if (fs::path resolved = fs::canonical(given.front(), ec); !ec) given.push_back(std::move(resolved));
    fs::path live = fs::canonical(live_db, ec);
    if (ec) live = normalize_admin_path(live_db);
    for (const fs::path& g : given) {
        if (same_path(g, live)) {
            throw bad_request(fmt::format("{} is the live database itself — choose another file", live_label));
        }
    }
    // Writing over the live database's journal or log, or restoring from it, corrupts the
    // library as surely as using the database file itself.
    for (const fs::path& g : given) {
        for (const char* suffix : kCompanionSuffixes) {
            if (same_path(g, with_suffix(live, suffix))) {
                throw bad_request(
                    fmt::format("{} is a working file of the live database — choose another file", live_label));
            }
        }
    }
}

void validate_backup_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw bad_request(fmt::format("cannot read backup file: {}", std::strerror(errno)));
    }
    if (st.st_size == 0) throw bad_request(fmt::format("backup file is empty: {}", path.string()));
    std::optional<Connection> conn;
    try {
        conn.emplace(Connection::open(path.string(), {.read_only = true, .create = false, .uri = false, .no_mutex = true}));
    } catch (const base::sql::SqlError& e) {
        throw bad_request(fmt::format("cannot read backup file: {}", e.what()));
    }
    distrust_schema(*conn);
    int64_t tables = 0;
    try {
        tables = conn->query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='PAPER'")
                     .value_or(0);
    } catch (const base::sql::SqlError& e) {
        throw bad_request(fmt::format("not a valid SQLite database: {}", e.what()));
    }
    if (tables != 1) throw bad_request("not a valid norVex database: no PAPER table");
}

fs::path backup_temp_path(const fs::path& destination) {
    return fs::path(destination).replace_extension(fmt::format("tmp-backup-{}", ::getpid()));
}

BackupResult backup_library_db(Connection& conn, const fs::path& temp, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp, ec)) && !fs::remove(temp, ec)) {
        throw RouteError(400, fmt::format("cannot remove stale temp file: {}", ec.message()));
    }
    BackupFile written;
    try {
        written = backup_before_migration(conn, temp);
    } catch (const ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
    fs::rename(temp, destination, ec);
    if (ec) {
        throw RouteError(400, fmt::format("cannot finalize backup: {} (backup file is at: {})", ec.message(), temp.string()));
    }
    return {destination.string(), written.bytes};
}

ImportCounts import_library_db(Connection& conn, const fs::path& source, const fs::path& pdf_dir) {
    validate_backup_file(source);
    if (!base::is_valid_utf8(source.native())) {
        throw ServiceError(ServiceError::Validation, "source path is not valid UTF-8");
    }
    ImportCounts counts;
    ImportTrust trust(conn);
    service_call([&] {
        auto attach = conn.prepare("ATTACH DATABASE ?1 AS src");
        attach.bind_all(source.string());
        attach.run();
    });
    auto detach = [&] {
        try {
            conn.exec("DETACH DATABASE src");
        } catch (const base::sql::SqlError& e) {
            // The import's own outcome stands; a source left attached goes with the connection.
            base::logf("[norvex] import: detaching the source failed: {}", e.what());
        }
    };
    try {
        service_call([&] {
            base::sql::Transaction tx(conn);
            require_plain_source_tables(conn);
            std::unordered_set<int64_t> foreign_meta;
            for (const auto& step : kImportStatements) {
                if (step.count == &ImportCounts::paper_meta) {
                    // The metadata rows this import adds carry paths from another machine.
                    auto st = conn.prepare(
                        "SELECT m.dst_id FROM temp.paper_map m WHERE NOT EXISTS (SELECT 1 FROM PAPER_META d WHERE "
                        "d.PAPER_ID = m.dst_id)");
                    base::sql::each_row(st, [&](const base::sql::Row& row) { foreign_meta.insert(row.get_i64(0)); });
                }
                if (step.trusted) trust.trust();
                if (step.count == nullptr) {
                    conn.exec(step.sql);
                } else {
                    auto st = conn.prepare(step.sql);
                    st.run();
                    counts.*step.count += static_cast<uint64_t>(conn.changes());
                }
                if (step.trusted) trust.distrust();
            }

            // PDF files stay behind on the other machine: a reference that names no file here
            // is dropped, and so is an imported one that points outside this library's folder.
            std::vector<int64_t> cleared;
            {
                auto st = conn.prepare(R"(SELECT p.PAPER_ID, m.PDF_PATH
             FROM PAPER p
             JOIN temp.paper_map map ON map.dst_id = p.PAPER_ID
             LEFT JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID
             WHERE p.HAS_PDF = 1 OR m.PDF_PATH IS NOT NULL)");
                base::sql::each_row(st, [&](const base::sql::Row& row) {
                    const int64_t paper_id = row.get_i64(0);
                    const auto path = row.get_opt_text(1);
                    struct stat file {};
                    bool clear = !path || ::stat(path->c_str(), &file) != 0;
                    if (!clear && foreign_meta.count(paper_id)) clear = !resolves_inside(pdf_dir, *path);
                    if (clear) cleared.push_back(paper_id);
                });
            }
            for (int64_t paper_id : cleared) {
                conn.execute("UPDATE PAPER_META SET PDF_PATH = NULL, DOWNLOADED_SOURCE = 0 WHERE PAPER_ID = ?1", paper_id);
                conn.execute("UPDATE PAPER SET HAS_PDF = 0 WHERE PAPER_ID = ?1", paper_id);
            }
            counts.pdf_refs_cleared = cleared.size();
            conn.exec(R"(DROP TABLE temp.root_map; DROP TABLE temp.paper_map;
         DROP TABLE temp.author_map; DROP TABLE temp.tag_map;
         DROP TABLE temp.project_map;)");
            tx.commit();
        });
    } catch (...) {
        // Whatever failed, the source must not stay attached to the live connection; the
        // error goes on unchanged.
        detach();
        throw;
    }
    detach();
    return counts;
}

std::span<const ImportStatement> import_statements() {
    return kImportStatements;
}

std::string database_holders(const fs::path& db_file) {
    std::error_code ec;
    const fs::path target = fs::canonical(db_file, ec);
    std::vector<std::string> holders;
    if (!ec) {
        const std::string self = std::to_string(::getpid());
        fs::directory_iterator procs("/proc", ec);
        for (; !ec && procs != fs::directory_iterator(); procs.increment(ec)) {
            const std::string pid = procs->path().filename().string();
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
            std::error_code fd_ec;
            fs::directory_iterator fds(procs->path() / "fd", fd_ec);
            for (; !fd_ec && fds != fs::directory_iterator(); fds.increment(fd_ec)) {
                std::error_code link_ec;
                const fs::path opened = fs::read_symlink(fds->path(), link_ec);
                if (link_ec || opened != target) continue;
                holders.push_back(fmt::format("{} (pid {})", comm_of(procs->path()).value_or("?"), pid));
                break;
            }
        }
    }
    if (holders.empty()) return "unknown process";
    return fmt::format("{}", fmt::join(holders, ", "));
}

void restore_library_db(Connection& slot, const fs::path& source, const fs::path& live_db) {
    // Park: the caller's slot holds an empty database while the files change under it.
    std::optional<Connection> parked;
    try {
        parked.emplace(Connection::open(":memory:", {.read_only = false, .create = true, .uri = true, .no_mutex = true}));
        parked->exec("PRAGMA foreign_keys = ON;");
    } catch (const base::sql::SqlError& e) {
        throw ServiceError(ServiceError::Internal, fmt::format("could not park live connection: {}", e.what()));
    }
    slot = std::move(*parked);  // closes the live connection before any file is touched

    std::optional<ServiceError> failure;
    try {
        validate_backup_file(source);
        std::error_code ec;
        const bool live_exists = fs::exists(live_db, ec);
        if (live_exists) {
            std::optional<Connection> probe;
            try {
                probe.emplace(Connection::open(live_db.string(), {.read_only = false, .create = false, .uri = true, .no_mutex = true}));
            } catch (const base::sql::SqlError&) {
            }
            if (probe) {
                sqlite3_busy_timeout(probe->handle(), 0);
                bool busy = false;
                try {
                    auto mode = probe->prepare("PRAGMA journal_mode=DELETE");
                    while (mode.step()) {
                    }
                    probe->exec("BEGIN EXCLUSIVE; COMMIT;");
                } catch (const base::sql::SqlError& e) {
                    busy = e.is_busy();
                }
                probe.reset();
                if (busy) {
                    throw ServiceError(ServiceError::Conflict,
                                       fmt::format("database is in use by another norVex process (app, CLI, or MCP "
                                                   "server) — close it and retry; {} holds {} open",
                                                   database_holders(live_db), live_db.string()));
                }
            }

            fs::path snapshot = fs::path(live_db).replace_extension(data_layout::kRestoreSnapshotExtension);
            for (int n = 1; fs::exists(fs::symlink_status(snapshot, ec)); ++n) {
                snapshot = fs::path(live_db).replace_extension(fmt::format("{}.{}", data_layout::kRestoreSnapshotExtension, n));
            }
            fs::copy_file(live_db, snapshot, ec);
            if (ec) {
                throw ServiceError(ServiceError::Internal,
                                   fmt::format("could not snapshot the existing database before restore (nothing was "
                                               "changed): {}",
                                               ec.message()));
            }
            for (const char* suffix : kCompanionSuffixes) {
                const fs::path companion = with_suffix(live_db, suffix);
                if (!fs::exists(companion, ec)) continue;
                fs::copy_file(companion, with_suffix(snapshot, suffix), ec);
                if (ec) {
                    throw ServiceError(ServiceError::Internal,
                                       fmt::format("could not snapshot sidecar {} before restore (nothing was changed): {}",
                                                   suffix, ec.message()));
                }
            }
        }
        const fs::path incoming = fs::path(live_db).replace_extension("restore.tmp");
        fs::copy_file(source, incoming, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(incoming, ignored);
            throw ServiceError(ServiceError::Internal, fmt::format("restore copy failed: {}", ec.message()));
        }
        for (const char* suffix : kCompanionSuffixes) {
            std::error_code ignored;
            fs::remove(with_suffix(live_db, suffix), ignored);
        }
        fs::rename(incoming, live_db, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(incoming, ignored);
            throw ServiceError(ServiceError::Internal, fmt::format("restore rename failed: {}", ec.message()));
        }
    } catch (const ServiceError& e) {
        failure = e;
    }

    // Reopen whatever is there now, restored or not, at the current schema.
    try {
        Connection reopened = open_db(live_db);
        run_migrations(reopened);
        slot = std::move(reopened);
    } catch (const ServiceError& e) {
        throw ServiceError(ServiceError::Internal, fmt::format("could not reopen the database — restart norVex: {}", e.display()));
    }
    if (failure) throw *failure;
}

}  // namespace norvex::core
