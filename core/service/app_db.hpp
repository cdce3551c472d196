#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/sql/sql.hpp"

namespace norvex::core {

// The connection could not be opened although the start-up opened and migrated the same file.
// That is a fault of the installation rather than an error of the operation; callers answer
// with an internal failure and keep running, and the next operation tries again.
class AppDbUnavailable : public std::runtime_error {
public:
    AppDbUnavailable() : std::runtime_error("reopen the app database (it was openable at startup)") {}
};

// The application's one handle on papers.db, in one of two modes fixed at construction. The
// application keeps no connection: each operation gets a fresh one under a process-wide lock,
// so at most one database operation of the process runs at a time and nothing stale survives a
// restore. Tools and benchmarks may instead keep one connection open behind the same lock.
class AppDb {
public:
    // Per-operation mode. `db_file` is normally db_path(), resolved once at start-up.
    explicit AppDb(std::filesystem::path db_file);
    // Shared-connection mode: every operation runs on `conn`.
    AppDb(std::filesystem::path db_file, base::sql::Connection conn);
    AppDb(const AppDb&) = delete;
    AppDb& operator=(const AppDb&) = delete;

    const std::filesystem::path& db_file() const { return db_file_; }
    bool keeps_connection() const { return kept_.has_value(); }

private:
    template <typename F>
    friend decltype(auto) with_app_db(AppDb& db, F&& op);
    base::sql::Connection open() const;

    std::filesystem::path db_file_;
    std::optional<base::sql::Connection> kept_;
    std::mutex mutex_;
};

// Runs `op(connection)` under the handle's lock and returns its result: on the kept connection,
// or on one opened for this call and closed after it. Blocks the calling thread; never call it
// from inside `op`. The operation may replace the connection (a restore does); a replaced kept
// connection stays the kept one, a replaced per-call one is what is closed.
template <typename F>
decltype(auto) with_app_db(AppDb& db, F&& op) {
    std::lock_guard lock(db.mutex_);
    if (db.kept_) return std::forward<F>(op)(*db.kept_);
    base::sql::Connection conn = db.open();
    return std::forward<F>(op)(conn);
}

}  // namespace norvex::core
