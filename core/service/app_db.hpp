#pragma once

#include <cstdint>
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

// The application's one handle on papers.db, in one of two modes fixed at construction. In
// per-operation mode every operation runs under a process-wide lock on a connection that is, to
// the operation, as good as one opened for it alone: no transaction, statement run, temporary
// object or attached database of an earlier operation is left on it, and it is on the file
// that db_file() names now. At most one database operation of the process runs at a time and
// at most one connection is open. Tools and benchmarks may instead keep one connection open
// behind the same lock, where an operation sees what the last one left.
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

    // The file a connection was opened on, to tell whether the name still leads to it and may
    // still be opened (a restore renames another file into place; a user may take the rights
    // away or delete it).
    struct FileId {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // The connection of one per-operation call, handed back when the call ends however it ends.
    class Lease {
    public:
        explicit Lease(AppDb& db);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        base::sql::Connection conn;

    private:
        AppDb& db_;
        void* handed_out_;  // the handle lent, to tell a connection the operation replaced
    };

    base::sql::Connection open() const;
    // The connection for the next operation: the idle one while the file is still the one it
    // was opened on and may still be opened, else a new one (AppDbUnavailable when that fails).
    base::sql::Connection take();
    // Keeps `conn` for the next operation when the operation left nothing behind on it and it
    // is still the one that was lent; closes it otherwise. Never fails.
    void give_back(base::sql::Connection conn, const void* handed_out) noexcept;

    std::filesystem::path db_file_;
    std::optional<base::sql::Connection> kept_;
    std::optional<base::sql::Connection> idle_;
    FileId idle_file_;
    std::mutex mutex_;
};

// Runs `op(connection)` under the handle's lock and returns its result: on the kept connection,
// or on the per-operation one. Blocks the calling thread; never call it from inside `op`. The
// operation may replace the connection (a restore does); a replaced kept connection stays the
// kept one, a replaced per-operation one is closed when the operation ends, so the next one
// opens the file anew.
template <typename F>
decltype(auto) with_app_db(AppDb& db, F&& op) {
    std::lock_guard lock(db.mutex_);
    if (db.kept_) return std::forward<F>(op)(*db.kept_);
    AppDb::Lease lease(db);
    return std::forward<F>(op)(lease.conn);
}

}  // namespace norvex::core
