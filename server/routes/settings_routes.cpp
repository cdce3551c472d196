#include "server/handlers/frame.hpp"
#include "server/handlers/settings.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

// The settings hold this device's keys, paths and environment: none of it is another
// installation's to read or change.
std::span<const Route> settings_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/settings",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_get_settings();
         }},
        {"PATCH", "/api/settings",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_patch_settings(c.body());
         }},
        {"PATCH", "/api/env",
         [](const RouteCall& c) {
             require_local_origin(c.request);
             return handle_patch_env(c.body());
         }},
    };
    return kRoutes;
}

}  // namespace norvex::server
