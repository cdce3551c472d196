#include "core/service/db_admin.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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
#include "core/config/config.hpp"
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

// The source tables the import reads must be there, and be stored tables: a view, a virtual
// table or a computed column would run the source's own code while it is read. Missing ones
// are named together, as a restore names them: the file is not a library, a fault of the input.
void require_plain_source_tables(Connection& conn) {
    static constexpr const char* kTables[] = {"PAPER_ROOTS", "PAPER",           "PAPER_META",     "AUTHOR",
                                              "TAG",         "PAPER_TO_AUTHOR", "PAPER_TO_TAG",   "PROJECT",
                                              "PROJECT_TO_PAPER", "PROJECT_TO_TAG", "PAPER_TO_READING", "NOTE",
                                              "ANNOTATION"};
    std::vector<std::string> missing;
    for (const char* table : kTables) {
        auto st = conn.prepare("SELECT type, sql FROM src.sqlite_schema WHERE name = ?1 COLLATE NOCASE");
        st.bind_all(table);
        if (!st.step()) {
            missing.emplace_back(table);
            continue;
        }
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
    if (!missing.empty()) {
        throw bad_request(fmt::format("not a valid norVex database: missing tables: {}", fmt::join(missing, ", ")));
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
    // The system calls would stop at the NUL and work on a shorter path than the one shown.
    if (path.find('\0') != std::string_view::npos) {
        throw ServiceError(ServiceError::Validation, fmt::format("{} must not contain a NUL character", label));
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

namespace {

// `inner` lies at or below `outer`, both canonical.
bool at_or_below(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// Renaming onto a FIFO, a device node or a folder's name would replace what stands there.
void require_regular_or_nothing(const fs::path& destination) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw bad_request(fmt::format("destination is not a regular file: {} — choose another path",
                                      destination.string()));
    }
}

void require_folder(const fs::path& destination) {
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    struct stat dir {};
    const int folder_error = ::stat(folder.c_str(), &dir) != 0 ? errno : S_ISDIR(dir.st_mode) ? 0 : ENOTDIR;
    if (folder_error != 0) {
        throw bad_request(fmt::format("destination folder {} cannot be used: {}", folder.string(),
                                      std::strerror(folder_error)));
    }
}

}  // namespace

void validate_destination(const fs::path& destination, std::string_view label, const fs::path& live_db) {
    validate_admin_path(destination.native(), label, "destination", live_db);
    std::vector<fs::path> guarded;
    try {
        guarded.push_back(data_dir());
    } catch (const ServiceError&) {
        // no data folder can be named here: the library's own folder is still guarded
    }
    guarded.push_back(live_db.parent_path());
    // Every folder on the way that exists is resolved, links included.
    std::error_code wec;
    fs::path resolved = fs::weakly_canonical(destination, wec);
    if (wec) resolved = normalize_admin_path(destination);
    for (const fs::path& dir : guarded) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(dir, ec);
        if (ec) continue;
        if (at_or_below(canonical, resolved)) {
            throw bad_request(fmt::format("{} lies inside norVex's data folder {} — choose another path",
                                          destination.string(), canonical.string()));
        }
    }
    require_regular_or_nothing(destination);
    require_folder(destination);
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
    try {
        require_regular_or_nothing(destination);
        require_folder(destination);
    } catch (const ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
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
    try {
        require_regular_or_nothing(destination);  // once more: something may have appeared meanwhile
    } catch (const ServiceError& e) {
        fs::remove(temp, ec);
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

namespace {

// The tables every version of the library has had: a file without them holds no library.
constexpr const char* kLibraryCoreTables[] = {"PAPER_ROOTS", "PAPER", "PAPER_META", "TAG", "PROJECT", "NOTE"};
// What earlier versions made and the migrations take away again.
constexpr std::pair<std::string_view, std::string_view> kRetiredObjects[] = {{"index", "idx_paper_source_fk"}};

ServiceError not_a_library(std::string_view why) {
    return bad_request(fmt::format("not a valid norVex database: {}", why));
}

std::optional<std::string> recorded_version(Connection& conn) {
    try {
        return conn.query_value<std::string>("SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1");
    } catch (const base::sql::SqlError&) {
        return std::nullopt;  // none recorded, or not as text: an earlier library, judged as one
    }
}

// The numbers of a dotted version ("0.6.0"); none for a text of another form.
std::optional<std::vector<uint64_t>> version_numbers(std::string_view text) {
    std::vector<uint64_t> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        out.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// A library a later norVex wrote may hold what this one cannot read or would undo; migrating it
// "down" is no migration at all.
void refuse_newer_schema(Connection& conn) {
    const auto recorded = recorded_version(conn);
    if (!recorded) return;
    const auto theirs = version_numbers(*recorded);
    const auto ours = version_numbers(kSchemaVersion);
    if (!theirs || !ours || !std::lexicographical_compare(ours->begin(), ours->end(), theirs->begin(), theirs->end())) {
        return;
    }
    throw bad_request(fmt::format("backup file was written by a newer norVex: its schema version is {}, this "
                                  "norVex reads schema version {} and older",
                                  *recorded, kSchemaVersion));
}

// The first way `have` differs from `want`; missing tables are named together.
std::optional<std::string> schema_difference(const SchemaSignature& have, const SchemaSignature& want) {
    std::vector<std::string> missing_tables;
    std::optional<std::string> first;
    for (const auto& [key, desc] : want) {
        auto it = have.find(key);
        if (it == have.end()) {
            if (key.rfind("table ", 0) == 0) {
                missing_tables.push_back(key.substr(6));
            } else if (!first) {
                first = fmt::format("its {} is missing", key);
            }
        } else if (it->second != desc && !first) {
            first = fmt::format("its {} is not the one a norVex library has", key);
        }
    }
    if (!missing_tables.empty()) return fmt::format("missing tables: {}", fmt::join(missing_tables, ", "));
    for (const auto& [key, desc] : have) {
        if (!want.count(key) && !first) first = fmt::format("{} is not part of a norVex library", key);
    }
    return first;
}

// A file to restore is outside input: before any of its statements can run in the library, it
// must hold exactly the objects our migrations make for the version it records, plain stored
// tables where ours are, our own triggers and views word for word, and pass an integrity check.
// An earlier version may lack what later ones added; it is brought up to date on the copy and
// then compared in full. `conn` is read-only, its schema untrusted.
void check_restore_schema(Connection& conn) {
    std::string integrity;
    try {
        integrity = conn.query_value<std::string>("PRAGMA integrity_check(1)").value_or("");
    } catch (const base::sql::SqlError& e) {
        throw bad_request(fmt::format("not a valid SQLite database: {}", e.what()));
    }
    if (integrity != "ok") throw bad_request(fmt::format("backup file is damaged: {}", integrity));
    refuse_newer_schema(conn);

    const ReferenceSchema& ours = current_schema();
    std::vector<SchemaObject> objects;
    try {
        objects = schema_objects(conn);
    } catch (const ServiceError& e) {
        throw bad_request(fmt::format("not a valid SQLite database: {}", e.message()));
    }
    auto is_virtual = [](const SchemaObject& o) {
        return base::ascii_lower(o.sql).rfind("create virtual table", 0) == 0;
    };
    std::unordered_set<std::string> present;
    for (const SchemaObject& o : objects) {
        present.insert(o.type + " " + o.name);
        const SchemaObject* mine = ours.find(o.name);
        if (mine == nullptr) {
            const bool retired = std::any_of(std::begin(kRetiredObjects), std::end(kRetiredObjects),
                                             [&](const auto& r) { return r.first == o.type && r.second == o.name; });
            if (retired) continue;
            throw not_a_library(fmt::format("{} {} is not part of a norVex library", o.type, o.name));
        }
        if (mine->type != o.type) {
            throw not_a_library(fmt::format("{} is a {} where a norVex library has a {}", o.name, o.type, mine->type));
        }
        if (mine->table != o.table) {
            throw not_a_library(fmt::format("{} {} belongs to {}, not to {}", o.type, o.name, o.table, mine->table));
        }
        if (o.type == "table") {
            if (is_virtual(*mine) != is_virtual(o)) {
                throw not_a_library(fmt::format("{} is not a plain table", o.name));
            }
            // Our full-text tables, in any shape an earlier version gave them; the shape is
            // compared once the copy is up to date.
            if (is_virtual(o) && base::ascii_lower(o.sql).find("using fts5(") == std::string::npos) {
                throw not_a_library(fmt::format("{} is not a full-text table", o.name));
            }
        } else if (o.type == "trigger" || o.type == "view") {
            if (o.sql != mine->sql) {
                throw not_a_library(fmt::format("{} {} is not the one a norVex library has", o.type, o.name));
            }
        }
    }
    std::vector<std::string> missing;
    for (const char* table : kLibraryCoreTables) {
        if (!present.count(std::string("table ") + table)) missing.push_back(table);
    }
    if (!missing.empty()) throw not_a_library(fmt::format("missing tables: {}", fmt::join(missing, ", ")));
    if (recorded_version(conn) == std::optional<std::string>(kSchemaVersion)) {
        if (auto why = schema_difference(schema_signature(conn), ours.signature)) throw not_a_library(*why);
    }
}

void remove_database_files(const fs::path& db) {
    std::error_code ignored;
    fs::remove(db, ignored);
    for (const char* suffix : kCompanionSuffixes) fs::remove(with_suffix(db, suffix), ignored);
    fs::remove(with_suffix(db, data_layout::kInitLockSuffix), ignored);
}

void copy_private(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// The backup copied to `incoming`, checked, and brought to the current schema there, so the
// live library is touched only by a file known to open as one.
void prepare_incoming(const fs::path& source, const fs::path& incoming) {
    remove_database_files(incoming);  // left by a restore that was cut short
    std::error_code ec;
    copy_private(source, incoming, ec);
    if (ec) throw ServiceError(ServiceError::Internal, fmt::format("restore copy failed: {}", ec.message()));
    {
        std::optional<Connection> copy;
        try {
            copy.emplace(Connection::open(incoming.string(),
                                          {.read_only = true, .create = false, .uri = false, .no_mutex = true}));
        } catch (const base::sql::SqlError& e) {
            throw bad_request(fmt::format("cannot read backup file: {}", e.what()));
        }
        distrust_schema(*copy);
        check_restore_schema(*copy);
    }
    Connection conn = open_db(incoming);
    try {
        run_migrations(conn);
    } catch (const ServiceError& e) {
        throw not_a_library(fmt::format("it could not be brought to the current schema: {}", e.display()));
    }
    if (auto why = schema_difference(schema_signature(conn), current_schema().signature)) throw not_a_library(*why);
    // One file to move into place: the log folded in and gone.
    service_call([&] {
        auto mode = conn.prepare("PRAGMA journal_mode=DELETE");
        while (mode.step()) {
        }
    });
    conn.close();
    std::error_code ignored;
    fs::remove(with_suffix(incoming, data_layout::kInitLockSuffix), ignored);
}

// Another process with the live database open would keep writing to the replaced file.
void require_no_other_holder(const fs::path& live_db) {
    std::optional<Connection> probe;
    try {
        probe.emplace(Connection::open(live_db.string(), {.read_only = false, .create = false, .uri = true, .no_mutex = true}));
    } catch (const base::sql::SqlError&) {
        return;  // best effort: a file that does not open is replaced all the same
    }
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

// The live files copied aside under the first free "pre-restore" name; returns that name.
fs::path snapshot_live(const fs::path& live_db) {
    std::error_code ec;
    fs::path snapshot = fs::path(live_db).replace_extension(data_layout::kRestoreSnapshotExtension);
    for (int n = 1; fs::exists(fs::symlink_status(snapshot, ec)); ++n) {
        snapshot = fs::path(live_db).replace_extension(fmt::format("{}.{}", data_layout::kRestoreSnapshotExtension, n));
    }
    copy_private(live_db, snapshot, ec);
    if (ec) {
        throw ServiceError(ServiceError::Internal,
                           fmt::format("could not snapshot the existing database before restore (nothing was "
                                       "changed): {}",
                                       ec.message()));
    }
    for (const char* suffix : kCompanionSuffixes) {
        const fs::path companion = with_suffix(live_db, suffix);
        if (!fs::exists(companion, ec)) continue;
        copy_private(companion, with_suffix(snapshot, suffix), ec);
        if (ec) {
            throw ServiceError(ServiceError::Internal,
                               fmt::format("could not snapshot sidecar {} before restore (nothing was changed): {}",
                                           suffix, ec.message()));
        }
    }
    return snapshot;
}

// `file` moved onto the live database, whose companion files go first.
void install(const fs::path& file, const fs::path& live_db) {
    for (const char* suffix : kCompanionSuffixes) {
        std::error_code ignored;
        fs::remove(with_suffix(live_db, suffix), ignored);
    }
    std::error_code ec;
    fs::rename(file, live_db, ec);
    if (ec) throw ServiceError(ServiceError::Internal, fmt::format("restore rename failed: {}", ec.message()));
}

// The library as it was before the restore, from its snapshot (none: there was no library).
void put_back(const std::optional<fs::path>& snapshot, const fs::path& live_db, const fs::path& incoming) {
    if (!snapshot) {
        remove_database_files(live_db);
        return;
    }
    std::error_code ec;
    copy_private(*snapshot, incoming, ec);
    if (ec) throw std::system_error(ec, "copy " + snapshot->string());
    install(incoming, live_db);
    for (const char* suffix : kCompanionSuffixes) {
        const fs::path kept = with_suffix(*snapshot, suffix);
        if (!fs::exists(kept, ec)) continue;
        copy_private(kept, with_suffix(live_db, suffix), ec);
        if (ec) throw std::system_error(ec, "copy " + kept.string());
    }
}

}  // namespace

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

    const fs::path incoming = fs::path(live_db).replace_extension("restore.tmp");
    std::optional<ServiceError> failure;
    std::optional<fs::path> snapshot;
    bool swapped = false;
    try {
        validate_backup_file(source);
        prepare_incoming(source, incoming);
        std::error_code ec;
        if (fs::exists(live_db, ec)) {
            require_no_other_holder(live_db);
            snapshot = snapshot_live(live_db);
        }
        install(incoming, live_db);
        swapped = true;
    } catch (const ServiceError& e) {
        failure = e;
        remove_database_files(incoming);
    }

    if (swapped) {
        try {
            Connection reopened = open_db(live_db);
            run_migrations(reopened);
            slot = std::move(reopened);
            return;
        } catch (const ServiceError& e) {
            failure = e;
        }
        // The restored file is in place but will not serve: the library goes back to what it
        // was, so a failed restore never leaves it unopenable.
        try {
            put_back(snapshot, live_db, incoming);
            if (snapshot) slot = open_db(live_db);
        } catch (const std::exception& e) {
            remove_database_files(incoming);
            throw ServiceError(ServiceError::Internal,
                               fmt::format("could not reopen the database — restart norVex: {}; putting the previous "
                                           "library back failed too ({}){}",
                                           failure->display(), e.what(),
                                           snapshot ? fmt::format("; it is kept at {}", snapshot->string()) : ""));
        }
        throw ServiceError(ServiceError::Internal,
                           fmt::format("restore failed after the library was replaced: {} — {}", failure->display(),
                                       snapshot ? "the previous library was put back and is in use again"
                                                : "there was no library before, and the restored file was removed"));
    }

    // Nothing was replaced: the live library is reopened as it was.
    try {
        Connection reopened = open_db(live_db);
        try {
            run_migrations(reopened);
        } catch (const ServiceError& e) {
            // The file is the one that served until now; it stays in use as it is.
            base::logf("[norvex] restore: setting up the untouched library failed: {}", e.display());
        }
        slot = std::move(reopened);
    } catch (const ServiceError& e) {
        throw ServiceError(ServiceError::Internal, fmt::format("could not reopen the database — restart norVex: {}", e.display()));
    }
    if (failure) throw *failure;
}

}  // namespace norvex::core
