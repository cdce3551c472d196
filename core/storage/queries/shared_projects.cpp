/*
 * Carries what shared-project documents say about papers into the store, and tells which papers
 * are in the trash. Each writing function does all its work in one transaction, so a paper's row
 * and its links change together. Tags and authors are held twice, as a JSON list on the paper and
 * as link rows, and both are written from the same list.
 */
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
                            // A repeated id can come back from two different chunks, so the set
                            // filters across them. It takes its own copy before the string is
                            // moved out.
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
        // Covers the same versions as the update above. Tag counts are read from the links and a
        // tag's papers from the JSON list, so leaving this out would make the two disagree.
        relink_paper_tags(conn, version_keys(conn, source_id), source_id, labels);
        tx.commit();
    });
}

void insert_paper_maybe_undated(Connection& conn, const SourcePaper& paper, bool dated) {
    service_call([&] {
        base::sql::Transaction tx(conn);
        // Has to be asked before the insert, because afterwards the version exists in either case
        // and a date stored earlier could be wiped.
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

bool update_paper_fields(Connection& conn, const SharedPaperFields& f) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        // The comparison p.VERSION = ?2 yields 1 or 0, so the asked version sorts first and the
        // highest follows. With 1 and 3 stored, asking for 1 gives 1 and asking for 2 gives 3.
        auto& st = conn.cached(
            "SELECT p.PAPER_ID, p.TITLE, m.AUTHORS, m.SUMMARY, m.PUBLISHED FROM PAPER p JOIN PAPER_META m ON "
            "m.PAPER_ID = p.PAPER_ID WHERE p.SOURCE_ID = ?1 ORDER BY p.VERSION = ?2 DESC, p.VERSION DESC LIMIT 1");
        struct Stored {
            int64_t paper_id = 0;
            std::string title;
            std::vector<std::string> authors;
            std::string summary;
            std::optional<base::Date> published;
        };
        const auto stored = base::sql::first_row(st.bind_all(f.source_id, f.version), [](const base::sql::Row& row) {
            Stored s;
            s.paper_id = row.get_i64(0);
            s.title = row.get_text(1);
            if (auto a = row.get_opt_text(2)) s.authors = parse_json_string_list(*a);
            // NULL is read as empty, so a document without a summary does not count as a change.
            s.summary = row.get_opt_text(3).value_or("");
            if (auto d = row.get_opt_text(4); d && !d->empty()) s.published = parse_sql_date(*d);
            return s;
        });
        if (!stored) {
            tx.commit();
            return false;
        }
        // An outer none takes the stored date, so the comparison below sees no difference in it;
        // an inner none clears the date.
        const std::optional<base::Date> published = f.published ? *f.published : stored->published;
        // Order counts: the same names in another order are a difference.
        const bool authors_differ = f.authors != stored->authors;
        // Leaving here without a write also keeps UPDATED_AT as it was.
        if (f.title == stored->title && !authors_differ && f.summary == stored->summary && published == stored->published) {
            tx.commit();
            return false;
        }
        conn.execute("UPDATE PAPER SET TITLE = ? WHERE PAPER_ID = ?", f.title, stored->paper_id);
        conn.execute(
            "UPDATE PAPER_META SET AUTHORS = ?, SUMMARY = ?, PUBLISHED = ?, UPDATED_AT = datetime('now') WHERE PAPER_ID = ?",
            json_string_list(f.authors), f.summary,
            published ? std::optional<std::string>(base::format_date(*published)) : std::nullopt, stored->paper_id);
        if (authors_differ) relink_paper_authors(conn, stored->paper_id, f.authors, f.author_orcids);
        tx.commit();
        return true;
    });
}

}  // namespace norvex::core
