#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/error/route_error.hpp"
#include "core/service/app_state.hpp"

namespace norvex::server {

using base::Json;
using core::AppState;
using core::RouteError;

// Where a request came from: this device's own front end, or another installation reaching
// this library over the peer-to-peer link. Routes that read or write files named in the request
// serve only the local side.
enum class RequestOrigin { Local, Remote };

// One request as the `api`, `share_api` and `api_remote` commands carry it to a router.
struct ApiRequest {
    std::string method;
    std::string path;            // path proper, optionally followed by "?" and the query text
    std::optional<Json> body;    // none when the request carried none
    RequestOrigin origin = RequestOrigin::Local;  // the remote lane sets Remote
};

// Decoded query key to decoded value; the last of repeated keys wins. Iteration order means
// nothing.
using QueryMap = std::unordered_map<std::string, std::string>;

// The view of one request that the route groups see. Everything is borrowed from the router's
// call and lives only as long as it.
struct RouteRequest {
    std::string_view method;
    const std::vector<std::string>& segments;  // percent-decoded, no empty ones
    const QueryMap& query;
    const std::optional<Json>& body;
    RequestOrigin origin = RequestOrigin::Local;
};

// What one route answers: a JSON value, the same already written as compact text (an answer
// too large to hold as a value first), or a RouteError. Copies share a written text.
class RouteResult {
public:
    RouteResult(Json value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    RouteResult(RouteError error) : v_(std::move(error)) {}  // NOLINT
    RouteResult(base::JsonText text)  // NOLINT
        : v_(std::make_shared<const base::JsonText>(std::move(text))) {}

    bool ok() const { return v_.index() != 1; }
    // The answer is compact text; text() is it, and what a transport sends as it is.
    bool written() const { return v_.index() == 2; }
    std::string_view text() const { return std::get<2>(v_)->view(); }
    // The answer as a value; for a written answer the text read back (for tests and callers
    // that look into an answer, not for sending it).
    const Json& value() const;
    Json& value();
    // The compact text of the answer, whichever form it has.
    std::string compact() const;
    const RouteError& error() const { return std::get<1>(v_); }

private:
    std::variant<Json, RouteError, std::shared_ptr<const base::JsonText>> v_;
    mutable std::optional<Json> read_back_;
};

// The outcome as a transport can write it. JSON carries only UTF-8 text, so an error's detail,
// which is shown and never read back, has each ill-formed sequence replaced by U+FFFD, and a
// value holding a text or key that is not UTF-8 (a raw byte from a path segment or a file)
// becomes RouteError 500 "answer contains invalid UTF-8 characters" instead of an answer no
// writer can produce.
RouteResult writable_answer(RouteResult result);

}  // namespace norvex::server
