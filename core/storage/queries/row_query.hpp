#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

// Every row of `sql`, with `params` bound in order, decoded by `Row::from_row`.
template <typename Row>
std::vector<Row> query_rows(base::sql::Connection& conn, std::string_view sql, const std::vector<int64_t>& params) {
    return service_call([&] {
        auto st = conn.prepare(sql);
        std::vector<base::sql::Value> values(params.begin(), params.end());
        st.bind_values(values);
        std::vector<Row> out;
        while (st.step()) out.push_back(Row::from_row(st.row()));
        return out;
    });
}

}  // namespace norvex::core
