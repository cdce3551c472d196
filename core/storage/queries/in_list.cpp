/*
 * Builds IN-list SQL text holding only question marks; key values are bound separately.
 */
#include "core/storage/queries/in_list.hpp"

namespace norvex::core {

std::string in_list_placeholders(size_t n, std::string_view separator) {
    std::string out;
    // Counts one separator too many, so n = 0 gives 0 instead of wrapping below zero.
    out.reserve(n * (1 + separator.size()));
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.append(separator);
        out += '?';
    }
    return out;
}

std::string in_list_sql(std::string_view head, size_t n, std::string_view tail) {
    std::string sql;
    // Three keys add "?,?,?", 5 characters within the 6 reserved.
    sql.reserve(head.size() + tail.size() + 2 * n);
    sql.append(head).append(in_list_placeholders(n)).append(tail);
    return sql;
}

}  // namespace norvex::core
