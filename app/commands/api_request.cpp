/*
 * Turns the JSON argument of an API command into an ApiRequest and decides which share requests
 * cause a wake-up. The object form and the positional array form go through the same field and
 * body helpers, so type errors and null bodies are handled alike in both. No state is kept, and
 * the wake-up test reads only the method and path of a request already built.
 */
#include "app/commands/api_request.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "server/router/read_only.hpp"

namespace norvex::app {

namespace {

std::string field_string(const Json& v, const char* name) {
    if (!v.is_string())
        throw std::invalid_argument("invalid type: " + std::string(v.type_name()) + ", expected a string for field `" +
                                    name + "`");
    return v.get<std::string>();
}

// A null body becomes no body, so an object with `"body":null` and one without the key give the
// same request.
std::optional<Json> body_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

}  // namespace

ApiRequest read_api_request(const Json& v) {
    if (v.is_object()) {
        if (!v.contains("method")) throw std::invalid_argument("missing field `method`");
        if (!v.contains("path")) throw std::invalid_argument("missing field `path`");
        ApiRequest r{field_string(v["method"], "method"), field_string(v["path"], "path"), std::nullopt};
        if (v.contains("body")) r.body = body_of(v["body"]);
        return r;
    }
    if (v.is_array()) {
        // Checked before indexing: `["GET"]` stops here with length 1, and only a length of 3 has
        // a body to read.
        if (v.size() < 2 || v.size() > 3)
            throw std::invalid_argument("invalid length " + std::to_string(v.size()) +
                                        ", expected struct ApiRequest with 3 elements");
        ApiRequest r{field_string(v[0], "method"), field_string(v[1], "path"), std::nullopt};
        if (v.size() == 3) r.body = body_of(v[2]);
        return r;
    }
    throw std::invalid_argument("invalid type: " + std::string(v.type_name()) + ", expected struct ApiRequest");
}

// Compares the path in split and decoded form, so spelling variants do not matter:
// `//api/share/%70resence` joins to `api/share/presence` and does not wake, while
// `/api/share/presence/extra` does.
bool share_request_wakes(const ApiRequest& req) {
    if (req.method == "GET") return false;
    std::string joined;
    for (auto piece : server::raw_path_pieces(req.path)) {
        if (!joined.empty()) joined += '/';
        joined += base::percent_decode_lossy(piece);
    }
    return joined != "api/share/presence";
}

}  // namespace norvex::app
