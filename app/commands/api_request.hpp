#pragma once

#include "base/json.hpp"
#include "server/router/read_only.hpp"
#include "server/router/request.hpp"

namespace norvex::app {

using base::Json;
using server::ApiRequest;

// Reads the command argument: an object with `method` and `path` (strings) and an optional
// `body`, or an array of two or three elements read positionally. Throws std::invalid_argument
// with the reader's message ("missing field `path`").
ApiRequest read_api_request(const Json& value);

// A successful `api` request that sends no wake-ups (server/router/read_only.hpp).
using server::is_read_only_api_request;

// A `share_api` request that wakes the share sync loop and the journal when it succeeds.
bool share_request_wakes(const ApiRequest& req);

}  // namespace norvex::app
