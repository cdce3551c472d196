#include "core/storage/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/config/config.hpp"
#include "core/config/data_layout.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite creates a new database world-readable (and its -wal and -shm files as the database);
// the library is the owner's only, so a missing file is made owner-only first. An existing
// file, a URI name or a failure (a missing folder) is left to the open, which reports it.
void create_private_if_missing(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name == ":memory:" || name.rfind("file:", 0) == 0) return;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::filesystem::path db_path() {
    return data_dir() / data_layout::kDatabaseFile;
}

base::sql::Connection open_db(const std::filesystem::path& path) {
    create_private_if_missing(path);
    auto conn = service_call([&] {
        return base::sql::Connection::open(path.string(),
                                           {.read_only = false, .create = true, .uri = true, .no_mutex = true});
    });
    // Before any statement: the first one may already read the schema, and another process that
    // opens or migrates the library at that moment must be waited for like any other lock.
    sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
    service_call([&] { conn.exec("PRAGMA foreign_keys = ON"); });
    // Sized for a library of 100,000 papers (1.7 GB when a tenth of them hold full text). Reads
    // go through a map of the file, up to the 2 GiB this SQLite allows: a walk over the library
    // reads its pages where they lie, without a read() and a copy for each, and skipping a long
    // full text to reach the columns behind it touches one word per page. The map's pages are
    // the kernel's file cache, shared and given back under pressure, not the process's own
    // memory. The page cache (32 MiB instead of 2) serves what the map does not: pages still in
    // the write-ahead log and pages being written, so a bulk write or an import does not spill.
    service_call([&] { conn.exec("PRAGMA cache_size = -32768; PRAGMA mmap_size = 2147418112;"); });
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
