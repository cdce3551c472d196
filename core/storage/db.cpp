#include "core/storage/db.hpp"

#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

std::filesystem::path db_path() {
    return data_dir() / data_layout::kDatabaseFile;
}

base::sql::Connection open_db(const std::filesystem::path& path) {
    auto conn = service_call([&] {
        return base::sql::Connection::open(path.string(),
                                           {.read_only = false, .create = true, .uri = true, .no_mutex = true});
    });
    service_call([&] { conn.exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); });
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
