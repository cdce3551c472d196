/*
 * Turns the raw text of a request target into decoded path segments and a query map. Both
 * splitters look for their separators in the undecoded text and hand the pieces to the same
 * decoder, so an escaped separator ends up as data.
 */
#include "server/router/path.hpp"

#include "base/text.hpp"

namespace norvex::server {

std::string percent_decode_segment(std::string_view text) {
    return base::percent_decode_lossy(text);
}

std::vector<std::string> split_path_segments(std::string_view path) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos) out.push_back(percent_decode_segment(path.substr(pos, slash - pos)));
        pos = slash + 1;
    }
    return out;
}

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    size_t pos = 0;
    // At pos == size the last round sees an empty piece, so "a=1&" yields just one pair.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(pos, amp - pos);
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            // Without "=", eq is npos and substr takes the whole piece: "flag" becomes a key with
            // an empty value.
            std::string key = percent_decode_segment(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : percent_decode_segment(piece.substr(eq + 1));
            map.insert_or_assign(std::move(key), std::move(value));
        }
        pos = amp + 1;
    }
    return map;
}

}  // namespace norvex::server
