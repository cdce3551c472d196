#pragma once

// The shape every route database handler shares. A handler checks, in this order, its path
// segments, its query parameters and its body, and only then runs its store operations in one
// with_app_db call; it builds its JSON answer after that call has returned, so the library lock
// is never held while an answer is written. Failures are thrown: RouteError as it stands,
// ServiceError mapped by the router through the status table.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/service/app_db.hpp"
#include "server/router/query.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// A numeric path segment; RouteError 422 "Invalid path parameter: \"12a\"" otherwise.
int64_t parse_int_segment(std::string_view segment);

// A required query integer of at least 1; RouteError 422 "{key} must be an integer >= 1"
// when it is absent, not an integer or below 1.
int64_t query_positive_int(const QueryMap& query, std::string_view key);

// The optional query "version": none when absent, else an integer of at least 1 (RouteError
// 422 "version must be an integer >= 1").
std::optional<int64_t> query_version(const QueryMap& query);

// RouteError 403 unless the request came from this device's own front end. Routes whose
// request names files on this machine (storage, export) call it before anything else: a peer
// using this library as its backend must not read or overwrite local files through them.
void require_local_origin(const RouteRequest& request);

// Runs one store operation under the library lock.
template <typename F>
decltype(auto) run_db(AppState& state, F&& op) {
    return core::with_app_db(*state.db, std::forward<F>(op));
}

}  // namespace norvex::server
