/*
 * Reads typed values out of a decoded query map. The integer and flag readers both go through the
 * plain lookup, and the integer one passes the text it finds to a strict parser that reports
 * overflow as no value.
 */
#include "server/router/query.hpp"

#include <limits>

namespace norvex::server {

std::optional<int64_t> parse_i64_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one value more than the positive.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division truncates toward zero, so at -922337203685477580 a digit 8 still fits and gives
        // the minimum, while 9 is refused before the multiplication could overflow.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "9223372036854775808" is refused here, as negating
    // it would overflow.
    if (value == kMin) return std::nullopt;
    return -value;
}

const std::string* query_param(const QueryMap& query, std::string_view key) {
    auto it = query.find(std::string(key));
    // The pointer borrows from the map and is valid only while that entry exists.
    return it == query.end() ? nullptr : &it->second;
}

std::optional<int64_t> query_param_i64(const QueryMap& query, std::string_view key) {
    const std::string* v = query_param(query, key);
    if (v == nullptr) return std::nullopt;
    return parse_i64_text(*v);
}

bool query_param_bool(const QueryMap& query, std::string_view key) {
    const std::string* v = query_param(query, key);
    return v != nullptr && (*v == "1" || *v == "true");
}

}  // namespace norvex::server
