/*
 * Corrects a stored paper's source id and metadata in one transaction, so a failure part way
 * leaves nothing half renamed. The new id goes to every version and to the tag links, while title,
 * metadata, authors and tags are rewritten on the newest version only. A separate entry point
 * ensures a root row for a source id.
 */
#include "core/storage/queries/repair.hpp"

#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"

namespace norvex::core {

using base::sql::Connection;

void repair_paper_identity(Connection& conn, const RepairRequest& request) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        // The tag links name a paper by (SOURCE_ID, VERSION); they are whole again once every
        // statement below has run.
        conn.exec("PRAGMA defer_foreign_keys = ON");
        const SourcePaper& paper = request.paper;
        // A missing root and a NULL id both end up as an empty optional, and then there is nothing
        // to repair.
        const std::optional<std::string> current =
            conn.query_value<std::optional<std::string>>("SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?",
                                                         request.source_fk)
                .value_or(std::nullopt);
        if (!current) {
            tx.commit();
            return;
        }
        const bool renamed = paper.source_id != *current;
        if (renamed) {
            conn.execute("UPDATE PAPER SET SOURCE_ID = ? WHERE SOURCE_FK = ?", paper.source_id, request.source_fk);
            conn.execute("UPDATE PAPER_ROOTS SET SOURCE_ID = ? WHERE SOURCE_FK = ?", paper.source_id, request.source_fk);
            // These links are matched by source id, so the old id has to be read before the
            // updates above replace it.
            conn.execute("UPDATE PAPER_TO_TAG SET SOURCE_ID = ? WHERE SOURCE_ID = ?", paper.source_id, *current);
        }
        auto& st = conn.cached("SELECT PAPER_ID, VERSION FROM PAPER WHERE SOURCE_FK = ? ORDER BY VERSION DESC LIMIT 1");
        const auto latest = base::sql::first_row(st.bind_all(request.source_fk), [](const base::sql::Row& row) {
            return std::pair<int64_t, int64_t>(row.get_i64(0), row.get_i64(1));
        });
        // A root without versions keeps the rename made above, but has no metadata to rewrite and
        // gets no PAPER_REPAIRS row.
        if (!latest) {
            tx.commit();
            return;
        }
        const auto [paper_id, version] = *latest;
        if (renamed) resync_paper_fts(conn, paper.source_id);
        conn.execute("UPDATE PAPER SET TITLE = ?, CATEGORY = ? WHERE PAPER_ID = ?", paper.title, paper.category, paper_id);
        // Absent tags are stored as NULL, which stays distinct from a present but empty list.
        const std::optional<std::string> tags =
            paper.tags ? std::optional<std::string>(json_string_list(*paper.tags)) : std::nullopt;
        conn.execute(
            "UPDATE PAPER_META SET AUTHORS = ?, PUBLISHED = ?, DOI = ?, URL = ?, SUMMARY = ?, TAGS = ?, UPDATED_AT = "
            "datetime('now') WHERE PAPER_ID = ?",
            json_string_list(paper.authors), base::format_date(paper.published), paper.doi, paper.url, paper.summary,
            tags, paper_id);
        relink_paper_authors(conn, paper_id, paper.authors, paper.author_orcids);
        relink_paper_tags(conn, {{paper_id, version}}, paper.source_id, paper.tags);
        // The row is written even when the id did not change; old and new are then equal.
        if (request.actor) {
            conn.execute("INSERT INTO PAPER_REPAIRS (OLD_SOURCE_ID, NEW_SOURCE_ID, ACTOR) VALUES (?1, ?2, ?3)", *current,
                         paper.source_id, *request.actor);
        }
        // The deferred foreign keys are checked here, so a tag link still naming the old id would
        // make the commit fail.
        tx.commit();
    });
}

// Gives upsert_paper_root a transaction of its own, committed before the key is returned.
int64_t ensure_paper_root(Connection& conn, std::string_view source_id) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        const int64_t source_fk = upsert_paper_root(conn, source_id);
        tx.commit();
        return source_fk;
    });
}

}  // namespace norvex::core
