#include "server/handlers/storage.hpp"

#include <array>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/service/db_admin.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace fs = std::filesystem;

namespace {

using base::sql::Connection;
using core::ServiceError;

// SQLite's companions of the live library: copying over one or reading it as a library would
// corrupt the library or hand out a half-written state.
void refuse_live_companions(const fs::path& path, const char* role) {
    std::error_code ec;
    const fs::path given = fs::weakly_canonical(path, ec);
    if (ec) return;
    const fs::path live = fs::weakly_canonical(core::db_path(), ec);
    if (ec) return;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (given == fs::path(live.string() + suffix)) {
            throw ServiceError(ServiceError::BadRequest,
                               fmt::format("{} is the live database's {} file — choose another file", role, suffix));
        }
    }
}

void validate_path(const fs::path& path, const char* field, const char* role) {
    core::validate_admin_path(path, field, role);
    refuse_live_companions(path, role);
}

uint64_t db_backup_to(Connection& conn, const fs::path& temp, const fs::path& dest) {
    std::error_code ec;
    if (fs::exists(temp, ec)) {
        fs::remove(temp, ec);
        if (ec) throw RouteError(400, fmt::format("cannot remove stale temp file: {}", ec.message()));
    }
    const auto written = core::backup_before_migration(conn, temp);
    fs::rename(temp, dest, ec);
    if (ec) {
        throw RouteError(400,
                         fmt::format("cannot finalize backup: {} (backup file is at: {})", ec.message(), temp.string()));
    }
    return written.bytes;
}

}  // namespace

fs::path backup_temp_path(const fs::path& dest) {
    fs::path temp = dest;
    temp.replace_extension(fmt::format("tmp-backup-{}", ::getpid()));
    return temp;
}

Json handle_list_pre_migration_backups() {
    std::vector<wire::BackupItem> items;
    for (auto& b : core::list_migration_backups(core::db_path())) {
        items.push_back({std::move(b.name), std::move(b.path), b.bytes, std::move(b.modified_at)});
    }
    return wire::backup_items_json(items);
}

Json handle_backup_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageBackupBody::read(body);
    validate_path(b.dest_path, "dest_path", "destination");
    const fs::path temp = backup_temp_path(b.dest_path);
    const uint64_t bytes = run_db(state, [&](Connection& conn) { return db_backup_to(conn, temp, b.dest_path); });
    return wire::BackupAnswer{b.dest_path, bytes}.to_json();
}

Json handle_restore_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageRestoreBody::read(body);
    validate_path(b.src_path, "src_path", "source");
    core::validate_backup_file(b.src_path);
    run_db(state, [&](Connection& conn) { core::restore_library_db(conn, b.src_path); });
    return ok_answer(true);
}

Json handle_import_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageImportBody::read(body);
    validate_path(b.src_path, "src_path", "source");
    const auto c = run_db(state, [&](Connection& conn) { return core::import_library_db(conn, b.src_path); });
    return wire::DatabaseImportAnswer{c.roots,         c.papers, c.paper_meta, c.authors,
                                      c.tags,          c.projects, c.paper_links, c.project_links,
                                      c.notes,         c.annotations, c.pdf_refs_cleared}
        .to_json();
}

}  // namespace norvex::server
