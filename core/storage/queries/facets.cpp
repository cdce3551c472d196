#include "core/storage/queries/facets.hpp"

#include "core/error/service_error.hpp"

namespace norvex::core {

std::vector<std::string> list_tag_filters(base::sql::Connection& conn) {
    return service_call([&] {
        auto& st = conn.cached("SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG");
        st.bind_all("reading-list");
        std::vector<std::string> labels;
        while (st.step()) {
            if (auto tag = st.row().get_opt_text(1)) labels.push_back(std::move(*tag));
        }
        return labels;
    });
}

std::vector<std::string> list_categories(base::sql::Connection& conn) {
    return service_call([&] {
        auto& st = conn.cached("SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category");
        st.bind_all();
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.row().get_text(0));
        return out;
    });
}

}  // namespace norvex::core
