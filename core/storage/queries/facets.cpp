#include "core/storage/queries/facets.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/latest.hpp"

namespace norvex::core {

std::vector<std::string> list_tag_filters(base::sql::Connection& conn) {
    return service_call([&] {
        auto& st = conn.cached("SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG");
        std::vector<std::string> labels;
        base::sql::each_row(st.bind_all("reading-list"), [&](const base::sql::Row& row) {
            if (auto tag = row.get_opt_text(1)) labels.push_back(std::move(*tag));
        });
        return labels;
    });
}

std::vector<std::string> list_categories(base::sql::Connection& conn) {
    // "SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category",
    // read without passing the view row by row.
    return latest_figures(conn).categories;
}

}  // namespace norvex::core
