#include "app/commands/api_request.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace norvex::app {

namespace {

std::string field_string(const Json& v, const char* name) {
    if (!v.is_string())
        throw std::invalid_argument("invalid type: " + std::string(v.type_name()) + ", expected a string for field `" +
                                    name + "`");
    return v.get<std::string>();
}

std::optional<Json> body_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

std::vector<std::string_view> raw_pieces(std::string_view path) {
    path = path.substr(0, path.find('?'));
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto piece = path.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Reads the body the way the arXiv search route does, only to learn `save`; none when it does
// not read as that body.
std::optional<bool> arxiv_search_save(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    const Json& b = *body;
    if (!b.contains("query") || !b["query"].is_string()) return std::nullopt;
    if (b.contains("max_results") && !(b["max_results"].is_number_integer() && b["max_results"].get<std::int64_t>() >= 0 &&
                                       b["max_results"].get<std::int64_t>() <= 0xffffffffLL))
        return std::nullopt;
    if (b.contains("sort") && !b["sort"].is_string()) return std::nullopt;
    if (b.contains("save")) {
        if (!b["save"].is_boolean()) return std::nullopt;
        return b["save"].get<bool>();
    }
    return false;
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
        if (v.size() < 2 || v.size() > 3)
            throw std::invalid_argument("invalid length " + std::to_string(v.size()) +
                                        ", expected struct ApiRequest with 3 elements");
        ApiRequest r{field_string(v[0], "method"), field_string(v[1], "path"), std::nullopt};
        if (v.size() == 3) r.body = body_of(v[2]);
        return r;
    }
    throw std::invalid_argument("invalid type: " + std::string(v.type_name()) + ", expected struct ApiRequest");
}

bool is_read_only_api_request(const ApiRequest& req) {
    if (req.method == "GET") return true;
    const auto s = raw_pieces(req.path);
    const auto n = s.size();
    if (n < 2 || s[0] != "api") return false;
    if (s[1] == "reading-status" || s[1] == "editor") return true;
    if (n == 3) {
        if (s[1] == "arxiv" && s[2] == "search") return arxiv_search_save(req.body) != std::optional<bool>(true);
        if ((s[1] == "openalex" || s[1] == "crossref") && s[2] == "search") return true;
        if (s[1] == "doi" && s[2] == "resolve") return true;
        if (s[1] == "papers" && s[2] == "saved") return true;
        if (s[1] == "search" && s[2] == "state") return true;
        if (s[1] == "storage" && s[2] == "backup") return true;
    }
    if (n == 4 && s[1] == "projects") {
        if (s[2] == "import" && s[3] == "preview") return true;
        if (s[3] == "export") return true;
    }
    return false;
}

bool share_request_wakes(const ApiRequest& req) {
    if (req.method == "GET") return false;
    std::string joined;
    for (auto piece : raw_pieces(req.path)) {
        if (!joined.empty()) joined += '/';
        joined += base::percent_decode_lossy(piece);
    }
    return joined != "api/share/presence";
}

}  // namespace norvex::app
