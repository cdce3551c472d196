#pragma once

// The storage section of the settings page: the backups taken before migrations, a backup copy
// of the library at a path of the user's choice, replacing the library by such a copy, and
// merging another library into this one. They name files on this machine, so they answer only
// this device's own front end.

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/storage/pre-migration-backups.
Json handle_list_pre_migration_backups();
// POST /api/storage/backup: body `StorageBackupBody`.
Json handle_backup_database(AppState& state, const std::optional<Json>& body);
// POST /api/storage/restore: body `StorageRestoreBody`.
Json handle_restore_database(AppState& state, const std::optional<Json>& body);
// POST /api/storage/import: body `StorageImportBody`.
Json handle_import_database(AppState& state, const std::optional<Json>& body);

}  // namespace norvex::server
