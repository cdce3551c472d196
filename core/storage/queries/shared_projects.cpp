#include "core/storage/queries/shared_projects.hpp"

#include <set>

#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/paper_store.hpp"

namespace norvex::core {

using base::sql::Connection;

std::vector<std::string> deleted_source_ids(Connection& conn, const std::vector<std::string>& ids) {
    return service_call([&] {
        std::vector<std::string> out;
        std::set<std::string, std::less<>> seen;
        query_in_chunks(conn, "SELECT SOURCE_ID FROM PAPER_ROOTS WHERE STATUS = 'deleted' AND SOURCE_ID IN (", ")", ids,
                        [&](const base::sql::Row& row) {
                            auto id = row.get_text(0);
                            if (seen.insert(id).second) out.push_back(std::move(id));
                        });
        return out;
    });
}

void set_paper_tags(Connection& conn, std::string_view source_id, const std::vector<std::string>& labels) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        conn.execute("UPDATE PAPER_META SET TAGS = ? WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?)",
                     json_string_list(labels), source_id);
        relink_paper_tags(conn, version_keys(conn, source_id), source_id, labels);
        tx.commit();
    });
}

void insert_paper_maybe_undated(Connection& conn, const SourcePaper& paper, bool dated) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        const bool stored = conn.query_value<int64_t>("SELECT 1 FROM PAPER WHERE SOURCE_ID = ? AND VERSION = ?",
                                                      paper.source_id, paper.version)
                                .has_value();
        insert_paper_tx(conn, paper);
        if (!dated && !stored) {
            conn.execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE "
                         "SOURCE_ID = ? AND VERSION = ?)",
                         paper.source_id, paper.version);
        }
        tx.commit();
    });
}

}  // namespace norvex::core
