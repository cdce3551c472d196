#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/router/request.hpp"

namespace norvex::server {

// What a matched route's handler receives: the state, the request, and the pattern's
// parameters in the order they appear in the path.
struct RouteCall {
    AppState& state;
    const RouteRequest& request;
    const std::vector<std::string>& params;

    const std::string& param(size_t i) const { return params[i]; }
    const QueryMap& query() const { return request.query; }
    const std::optional<Json>& body() const { return request.body; }
};

// A handler answers JSON or throws RouteError (or ServiceError, which the router maps by its
// kind).
using RouteHandler = Json (*)(const RouteCall& call);
// The same for an answer written as text while it is built (the library graph).
using WrittenRouteHandler = base::JsonText (*)(const RouteCall& call);

// One row of the route table. `path` is a pattern of "/"-separated words: a literal matches
// the decoded segment byte for byte, "{name}" takes one whole segment, and one "{name...}"
// takes one or more segments (joined again with "/") up to the literal words that follow it.
// A row has `handler` or, with `handler` null, `written`.
struct Route {
    std::string_view method;
    std::string_view path;
    RouteHandler handler;
    WrittenRouteHandler written = nullptr;
};

// A route group: its rows are tried in order, and the first that matches claims the request
// for the group.
struct RouteGroup {
    std::string_view name;
    std::span<const Route> routes;
};

// The parameters of `pattern` when it matches `segments`, else none.
std::optional<std::vector<std::string>> match_path(std::string_view pattern, std::span<const std::string> segments);

struct RouteMatch {
    const RouteGroup* group;
    const Route* route;
    std::vector<std::string> params;
};

// The first route of the first group that matches, or none.
std::optional<RouteMatch> find_route(std::span<const RouteGroup> groups, std::string_view method,
                                     std::span<const std::string> segments);

// Builds the request view, offers it to the groups in order and runs the first matching
// route; 404 "route not found" when none matches. Every failure of the handler becomes the
// result's error: RouteError as thrown, ServiceError through the status table, anything else
// as 500 with its message. The outcome has passed writable_answer, so every transport can write
// it as JSON.
RouteResult dispatch_request(std::span<const RouteGroup> groups, AppState& state, const ApiRequest& request);

}  // namespace norvex::server
