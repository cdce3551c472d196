#include "core/service/app_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/db.hpp"

namespace norvex::core {

namespace {

// What a fresh connection holds: no transaction, no temporary objects, only the main and temp
// schemas, foreign keys enforced. Anything else was left by an operation, and the next one
// must not inherit it.
constexpr const char* kLeftoverSql =
    "SELECT (SELECT count(*) FROM temp.sqlite_schema), (SELECT count(*) FROM pragma_database_list), "
    "(SELECT foreign_keys FROM pragma_foreign_keys)";

bool left_as_opened(base::sql::Connection& conn) {
    if (conn.in_transaction()) return false;
    // A statement stopped part-way keeps its read snapshot, which the next operation would
    // read through instead of the file as it is by then.
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(conn.handle(), st)) {
        if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
    }
    auto& st = conn.cached(kLeftoverSql);
    base::sql::StatementScope scope(st);
    if (!st.step()) return false;
    const auto row = st.row();
    return row.get_i64(0) == 0 && row.get_i64(1) == 2 && row.get_i64(2) == 1;
}

}  // namespace

AppDb::AppDb(std::filesystem::path db_file) : db_file_(std::move(db_file)) {}

AppDb::AppDb(std::filesystem::path db_file, base::sql::Connection conn)
    : db_file_(std::move(db_file)), kept_(std::move(conn)) {}

base::sql::Connection AppDb::open() const {
    try {
        return open_db(db_file_);
    } catch (const ServiceError&) {
        throw AppDbUnavailable();
    }
}

base::sql::Connection AppDb::take() {
    struct stat now {};
    const bool present = ::stat(db_file_.c_str(), &now) == 0;
    if (idle_) {
        // The same file, and one that could be opened now: otherwise the operation gets what a
        // fresh open gives (an error, an empty new file, the file renamed into place).
        if (present && now.st_dev == idle_file_.device && now.st_ino == idle_file_.inode &&
            ::access(db_file_.c_str(), R_OK | W_OK) == 0) {
            base::sql::Connection conn = std::move(*idle_);
            idle_.reset();
            return conn;
        }
        idle_.reset();
    }
    base::sql::Connection conn = open();
    struct stat opened {};
    if (::stat(db_file_.c_str(), &opened) == 0) {
        idle_file_ = {static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)};
    } else {
        idle_file_ = {};
    }
    return conn;
}

void AppDb::give_back(base::sql::Connection conn, const void* handed_out) noexcept {
    if (conn.handle() != handed_out || idle_file_.inode == 0) return;  // closed here
    try {
        if (left_as_opened(conn)) idle_.emplace(std::move(conn));
    } catch (const std::exception& e) {
        // The connection is closed instead of kept, which is what the next operation would have
        // had without reuse; the oddity is still worth a line.
        base::logf("[norvex] library connection not kept: {}", e.what());
    }
}

AppDb::Lease::Lease(AppDb& db) : conn(db.take()), db_(db), handed_out_(conn.handle()) {}

AppDb::Lease::~Lease() { db_.give_back(std::move(conn), handed_out_); }

}  // namespace norvex::core
