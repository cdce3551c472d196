#pragma once

// The route groups of the API, one function per group returning its rows. The table in
// table.cpp lists them in the order the router offers them a request; a group that is built
// adds its function here and its line there.

#include <span>

#include "server/router/route.hpp"

namespace norvex::server {

std::span<const Route> statistics_routes();
std::span<const Route> upload_routes();
std::span<const Route> pdf_routes();
std::span<const Route> import_export_routes();
std::span<const Route> paper_routes();
std::span<const Route> project_routes();
std::span<const Route> reading_status_routes();
std::span<const Route> note_routes();
std::span<const Route> annotation_routes();
std::span<const Route> tag_routes();
std::span<const Route> author_routes();
std::span<const Route> source_routes();
std::span<const Route> search_routes();
std::span<const Route> settings_routes();
std::span<const Route> storage_routes();
std::span<const Route> trash_routes();
std::span<const Route> graph_routes();
std::span<const Route> feed_routes();
std::span<const Route> version_routes();
std::span<const Route> orcid_routes();
std::span<const Route> history_routes();
std::span<const Route> editor_routes();

// Every group, in the router's order.
std::span<const RouteGroup> api_route_groups();

// Routes one API request through the whole table. Runs on the calling thread (database work
// blocks it), so the caller must not be the UI thread.
RouteResult route_request(AppState& state, const ApiRequest& request);

}  // namespace norvex::server
