#pragma once

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::app {

using base::Json;
using server::ApiRequest;

// Reads the command argument: an object with `method` and `path` (strings) and an optional
// `body`, or an array of two or three elements read positionally. Throws std::invalid_argument
// with the reader's message ("missing field `path`").
ApiRequest read_api_request(const Json& value);

// A successful `api` request that sends no wake-ups: every GET and the few reads that use
// another method.
bool is_read_only_api_request(const ApiRequest& req);

// A `share_api` request that wakes the share sync loop and the journal when it succeeds.
bool share_request_wakes(const ApiRequest& req);

}  // namespace norvex::app
