#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace norvex::app {

using base::Json;

// One request for a router, as the `api`, `share_api` and `api_remote` commands carry it.
struct ApiRequest {
    std::string method;
    std::string path;
    std::optional<Json> body;  // absent, or given as null: no body
};

// Reads the command argument: an object with `method` and `path` (strings) and an optional
// `body`, or an array of two or three elements read positionally. Throws std::invalid_argument
// with the reader's message ("missing field `path`").
ApiRequest read_api_request(const Json& value);

// The answer of a route: a JSON value, or an error with its HTTP-like status and message.
struct RouteOutcome {
    std::optional<Json> value;
    std::uint16_t status = 0;
    std::string detail;

    static RouteOutcome ok(Json v) { return {std::move(v), 0, {}}; }
    static RouteOutcome error(std::uint16_t s, std::string d) { return {std::nullopt, s, std::move(d)}; }
};

// A successful `api` request that sends no wake-ups: every GET and the few reads that use
// another method.
bool is_read_only_api_request(const ApiRequest& req);

// A `share_api` request that wakes the share sync loop and the journal when it succeeds.
bool share_request_wakes(const ApiRequest& req);

}  // namespace norvex::app
