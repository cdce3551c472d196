#include "server/handlers/settings.hpp"
#include "server/routes/groups.hpp"

namespace norvex::server {

std::span<const Route> settings_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/settings", [](const RouteCall&) { return handle_get_settings(); }},
        {"PATCH", "/api/settings", [](const RouteCall& c) { return handle_patch_settings(c.body()); }},
        {"PATCH", "/api/env", [](const RouteCall& c) { return handle_patch_env(c.body()); }},
    };
    return kRoutes;
}

}  // namespace norvex::server
