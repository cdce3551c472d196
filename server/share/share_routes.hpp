#pragma once

// The share API: every route under /api/share/, matched by method and path segments in a fixed
// order (a path variable may hold a route word), each answering JSON or {status, detail}.

#include <functional>

#include "server/router/request.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

RouteResult handle_share_route(const ApiRequest& req, AppState& app, ShareState& state,
                               const std::function<void()>& start_background_sync);

}  // namespace norvex::server
