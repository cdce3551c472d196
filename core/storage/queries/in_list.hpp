#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::core {

// Key lists bound into one statement stay well below SQLite's limit on bound parameters.
inline constexpr size_t kMaxInListKeys = 900;
// IN lists up to this length are kept in the statement cache.
inline constexpr size_t kCachedInListLengths = 16;

// n question marks joined by `separator` ("?,?,?"), the inside of an IN list.
std::string in_list_placeholders(size_t n, std::string_view separator = ",");

// `head`, n placeholders joined by ",", `tail`.
std::string in_list_sql(std::string_view head, size_t n, std::string_view tail);

// Runs `head + placeholders + tail` once per chunk of at most 900 keys, in order, binding the
// chunk's keys to ?1.. and handing every row to `on_row` (a statement that yields no rows just
// runs). An empty list runs nothing. Returns the number of rows the statements changed.
//
// Short lists (the usual single lookups) and full chunks come from the connection's statement
// cache; other lengths are prepared afresh, since caching every length would grow the cache
// without bound. `on_row` therefore must not run the same statement again.
template <typename Key, typename OnRow>
int64_t query_in_chunks(base::sql::Connection& conn, std::string_view head, std::string_view tail,
                        std::span<const Key> keys, OnRow&& on_row) {
    int64_t changed = 0;
    for (size_t i = 0; i < keys.size(); i += kMaxInListKeys) {
        const auto chunk = keys.subspan(i, std::min(kMaxInListKeys, keys.size() - i));
        const auto sql = in_list_sql(head, chunk.size(), tail);
        std::optional<base::sql::Statement> fresh;
        base::sql::Statement* st = nullptr;
        if (chunk.size() <= kCachedInListLengths || chunk.size() == kMaxInListKeys) {
            st = &conn.cached(sql);
        } else {
            st = &fresh.emplace(conn.prepare(sql));
        }
        int index = 0;
        for (const auto& k : chunk) st->bind(++index, k);
        base::sql::each_row(*st, on_row);
        changed += conn.changes();
    }
    return changed;
}

template <typename Key, typename OnRow>
int64_t query_in_chunks(base::sql::Connection& conn, std::string_view head, std::string_view tail,
                        const std::vector<Key>& keys, OnRow&& on_row) {
    return query_in_chunks(conn, head, tail, std::span<const Key>(keys), std::forward<OnRow>(on_row));
}

template <typename Key>
int64_t execute_in_chunks(base::sql::Connection& conn, std::string_view head, std::string_view tail,
                          const std::vector<Key>& keys) {
    return query_in_chunks(conn, head, tail, std::span<const Key>(keys), [](const base::sql::Row&) {});
}

}  // namespace norvex::core
