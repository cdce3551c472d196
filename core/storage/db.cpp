#include "core/storage/db.hpp"

#include <sqlite3.h>

#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

std::filesystem::path db_path() {
    return data_dir() / data_layout::kDatabaseFile;
}

base::sql::Connection open_db(const std::filesystem::path& path) {
    auto conn = service_call([&] {
        return base::sql::Connection::open(path.string(),
                                           {.read_only = false, .create = true, .uri = true, .no_mutex = true});
    });
    // Before any statement: the first one may already read the schema, and another process that
    // opens or migrates the library at that moment must be waited for like any other lock.
    sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
    service_call([&] { conn.exec("PRAGMA foreign_keys = ON"); });
    // A file that cannot switch to WAL (a read-only folder, some network file systems) keeps
    // its journal mode; that is no reason to refuse the connection.
    try {
        auto st = conn.prepare("PRAGMA journal_mode=WAL");
        st.step();
    } catch (const base::sql::SqlError&) {
    }
    return conn;
}

}  // namespace norvex::core
