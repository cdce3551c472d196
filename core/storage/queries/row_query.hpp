#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

// The typed reads of base/sql with the library's error: a failed statement or decoder surfaces
// as ServiceError. Statements come from the connection's cache; `Row::from_row` decodes rows,
// and the value reads take the first column.

template <typename Row, typename... Args>
std::optional<Row> query_row(base::sql::Connection& conn, std::string_view sql, const Args&... args) {
    return service_call([&] { return conn.query_row<Row>(sql, args...); });
}

template <typename T, typename... Args>
std::optional<T> query_value(base::sql::Connection& conn, std::string_view sql, const Args&... args) {
    return service_call([&] { return conn.query_value<T>(sql, args...); });
}

template <typename T, typename... Args>
std::vector<T> query_values(base::sql::Connection& conn, std::string_view sql, const Args&... args) {
    return service_call([&] { return conn.query_values<T>(sql, args...); });
}

// Every row of `sql`, with `params` bound in order, decoded by `Row::from_row`. Prepared
// afresh: the callers build their SQL from filters, and each text would stay in the cache.
template <typename Row>
std::vector<Row> query_rows(base::sql::Connection& conn, std::string_view sql, const std::vector<int64_t>& params) {
    return service_call([&] {
        auto st = conn.prepare(sql);
        std::vector<base::sql::Value> values(params.begin(), params.end());
        st.bind_values(values);
        return base::sql::all_rows(st, [](const base::sql::Row& r) { return Row::from_row(r); });
    });
}

// The condition on notes and annotations of the paper ?1: those of no project, of the project
// bound as ?2, or of all projects; with the parameters it binds.
struct PaperScope {
    const char* condition;
    std::vector<int64_t> params;
};
inline PaperScope paper_scope(int64_t source_fk, std::optional<int64_t> project_fk, bool all_projects) {
    if (all_projects) return {"1 = 1", {source_fk}};
    if (project_fk) return {"PROJECT_FK = ?2", {source_fk, *project_fk}};
    return {"PROJECT_FK IS NULL", {source_fk}};
}

}  // namespace norvex::core
