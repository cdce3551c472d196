#pragma once

// The settings page's routes: the effective settings (credentials shown only as set or not),
// changes of the user's settings, and the contact addresses and API keys that can also come from
// the environment. None of them touches the library database.

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/settings.
Json handle_get_settings();
// PATCH /api/settings: body `Body`.
Json handle_patch_settings(const std::optional<Json>& body);
// PATCH /api/env: body `EnvPatchBody`.
Json handle_patch_env(const std::optional<Json>& body);

}  // namespace norvex::server
