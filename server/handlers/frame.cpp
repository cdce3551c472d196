/*
 * Turns path segments and query values into checked integers and refuses remote callers, throwing
 * RouteError so that handlers need no error branches.
 */
#include "server/handlers/frame.hpp"

#include <string>

#include "base/text.hpp"
#include "core/error/route_error.hpp"

namespace norvex::server {

int64_t parse_int_segment(std::string_view segment) {
    if (auto v = parse_i64_text(segment)) return *v;
    throw RouteError(422, "Invalid path parameter: " + base::debug_quote(segment));
}

int64_t query_positive_int(const QueryMap& query, std::string_view key) {
    auto v = query_param_i64(query, key);
    if (!v || *v < 1) throw RouteError(422, std::string(key) + " must be an integer >= 1");
    return *v;
}

void require_local_origin(const RouteRequest& request) {
    if (request.origin != RequestOrigin::Local) throw RouteError(403, "not available over a remote link");
}

std::optional<int64_t> query_version(const QueryMap& query) {
    // Presence is tested before the value, so "version=" with nothing after it is refused with 422
    // and not taken as absent.
    if (query_param(query, "version") == nullptr) return std::nullopt;
    return query_positive_int(query, "version");
}

}  // namespace norvex::server
