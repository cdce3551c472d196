#pragma once

#include <string_view>
#include <vector>

#include "server/router/request.hpp"

namespace norvex::server {

// The non-empty "/"-separated pieces of the path before any "?", not decoded.
std::vector<std::string_view> raw_path_pieces(std::string_view path);

// A successful request that changes nothing, so it sends no wake-ups to the background loops:
// every GET and the few reads that use another method. Every transport of the API (the
// window's `api` command, the developer server) decides by this one rule.
bool is_read_only_api_request(const ApiRequest& req);

}  // namespace norvex::server
