/*
 * Lists the migration backups and backs up, restores or imports the library database. The three
 * handlers with a body read it, check its path and only then enter run_db, so a refused request is
 * turned down before the database is used.
 */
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

using base::sql::Connection;

Json handle_list_pre_migration_backups() {
    std::vector<wire::BackupItem> items;
    // The items are taken by non-const reference so that their strings can be moved into the
    // answer.
    for (auto& b : core::list_migration_backups(core::db_path())) {
        items.push_back({std::move(b.name), std::move(b.path), b.bytes, std::move(b.modified_at)});
    }
    return wire::backup_items_json(items);
}

Json handle_backup_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageBackupBody::read(body);
    core::validate_destination(b.dest_path, "dest_path");
    // The temporary path is derived from the destination, and both go to the backup call.
    const fs::path temp = core::backup_temp_path(b.dest_path);
    const auto written =
        run_db(state, [&](Connection& conn) { return core::backup_library_db(conn, temp, b.dest_path); });
    return wire::BackupAnswer{fs::path(written.destination), written.bytes}.to_json();
}

Json handle_restore_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageRestoreBody::read(body);
    core::validate_admin_path(b.src_path.native(), "src_path", "source");
    // The source file is checked before run_db, so a file that fails validation leaves the current
    // library untouched.
    core::validate_backup_file(b.src_path);
    run_db(state, [&](Connection& conn) { core::restore_library_db(conn, b.src_path); });
    return ok_answer(true);
}

Json handle_import_database(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::StorageImportBody::read(body);
    core::validate_admin_path(b.src_path.native(), "src_path", "source");
    core::validate_backup_file(b.src_path);
    // Unlike a restore, an import is also given the PDF folder, and its result becomes the answer.
    const auto c =
        run_db(state, [&](Connection& conn) { return core::import_library_db(conn, b.src_path, state.pdf_dir); });
    return c.to_json();
}

}  // namespace norvex::server
