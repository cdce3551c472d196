#include "server/handlers/storage.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> storage_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/storage/pre-migration-backups",
         [](const RouteCall&) { return handle_list_pre_migration_backups(); }},
        {"POST", "/api/storage/backup", [](const RouteCall& c) { return handle_backup_database(c.state, c.body()); }},
        {"POST", "/api/storage/restore", [](const RouteCall& c) { return handle_restore_database(c.state, c.body()); }},
        {"POST", "/api/storage/import", [](const RouteCall& c) { return handle_import_database(c.state, c.body()); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
