#include "server/handlers/frame.hpp"
#include "server/handlers/storage.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

// Every storage route names or lists files of this machine, so none is served over a remote
// link; the check comes before the body is read.
std::span<const Route> storage_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/storage/pre-migration-backups",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_list_pre_migration_backups();
         }},
        {"POST", "/api/storage/backup",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_backup_database(c.state, c.body());
         }},
        {"POST", "/api/storage/restore",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_restore_database(c.state, c.body());
         }},
        {"POST", "/api/storage/import",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_import_database(c.state, c.body());
         }},
    };
    return kRoutes;
}

}  // namespace norvex::server
