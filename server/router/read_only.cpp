/*
 * Decides from method, path and sometimes body whether a request only reads. The path is cut into
 * raw pieces, and fixed positions in them are compared with a short list of routes; what is not
 * listed counts as a change. One route depends on its body, which is read only to find one flag.
 */
#include "server/router/read_only.hpp"

#include <cstdint>

namespace norvex::server {

std::vector<std::string_view> raw_path_pieces(std::string_view path) {
    // Without "?", find gives npos and the whole path is kept. The pieces are views into the
    // caller's text and must not outlive it.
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

namespace {

// Reads the body the way the arXiv search route does, only to learn `save`; none when it does
// not read as that body.
std::optional<bool> arxiv_search_save(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    const Json& b = *body;
    if (!b.contains("query") || !b["query"].is_string()) return std::nullopt;
    // Accepted limits run from 0 to 4294967295; a negative, non-integer or larger one makes the
    // body unreadable here.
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

bool is_read_only_api_request(const ApiRequest& req) {
    if (req.method == "GET") return true;
    const auto s = raw_path_pieces(req.path);
    const auto n = s.size();
    if (n < 2 || s[0] != "api") return false;
    if (s[1] == "reading-status" || s[1] == "editor") return true;
    if (n == 3) {
        // Only a readable body with save set to true counts as a change; none compares unequal to
        // true, so an absent or malformed body leaves the request read-only.
        if (s[1] == "arxiv" && s[2] == "search") return arxiv_search_save(req.body) != std::optional<bool>(true);
        if ((s[1] == "openalex" || s[1] == "crossref") && s[2] == "search") return true;
        if (s[1] == "doi" && s[2] == "resolve") return true;
        if (s[1] == "papers" && s[2] == "saved") return true;
        if (s[1] == "search" && s[2] == "state") return true;
        if (s[1] == "storage" && s[2] == "backup") return true;
    }
    if (n == 4 && s[1] == "projects") {
        if (s[2] == "import" && s[3] == "preview") return true;
        // The project's own piece s[2] is not looked at: "/api/projects/7/export" passes.
        if (s[3] == "export") return true;
    }
    return false;
}

}  // namespace norvex::server
