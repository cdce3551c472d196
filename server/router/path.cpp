#include "server/router/path.hpp"

#include "core/sources/text_encoding.hpp"

namespace norvex::server {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode_segment(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return core::decode_utf8_lossy(bytes);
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
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(pos, amp - pos);
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            std::string key = percent_decode_segment(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : percent_decode_segment(piece.substr(eq + 1));
            map.insert_or_assign(std::move(key), std::move(value));
        }
        pos = amp + 1;
    }
    return map;
}

}  // namespace norvex::server
