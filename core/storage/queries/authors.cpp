/*
 * Reads and edits authors and the ORCIDs attached to them. Lookups by key go through find_author,
 * which update and delete build on directly or through get_author to refuse a missing author
 * before they write. Listings read the latest_papers and author_paper_counts relations, whereas
 * the delete check counts links in the base tables. The ORCID functions work by author position:
 * one lays stored ORCIDs out per paper version, the other takes them from fetched works and fills
 * only empty columns.
 */
#include "core/storage/queries/authors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {
// Ends in a space because the callers append their WHERE clause directly. The columns are those
// AuthorRow reads.
constexpr const char* kAuthorSelect =
    "SELECT AUTHOR_FK, AUTHOR_ORCID, AUTHOR_FULL_NAME, AUTHOR_FIRST, AUTHOR_LAST FROM AUTHOR ";
}

// Columns are read by label, so a statement passed here must name its count paper_count, as
// list_authors does with its alias.
std::vector<AuthorWithCount> collect_authors_with_counts(base::sql::Statement& st) {
    return base::sql::all_rows(st, [](const base::sql::Row& row) {
        return AuthorWithCount{AuthorRow::from_row(row), row.get_i64("paper_count")};
    });
}

std::vector<AuthorPaper> collect_author_papers(base::sql::Statement& st) {
    return base::sql::all_rows(st, [](const base::sql::Row& row) {
        return AuthorPaper{row.get_i64("paper_id"), row.get_text("source_id"), row.get_i64("source_fk"),
                           row.get_i64("version"), row.get_opt_text("title")};
    });
}

std::optional<AuthorRow> get_author(Connection& conn, int64_t author_fk) {
    static const std::string sql = std::string(kAuthorSelect) + "WHERE AUTHOR_FK = ?";
    return query_row<AuthorRow>(conn, sql, author_fk);
}

// The inner select finds papers through a link to any version, and the outer one shows their
// latest version. An author listed on version 1 only therefore still gets the paper, shown with
// the number and title of version 2. The IS NULL term sorts 0 before 1, which puts untitled papers
// last.
std::optional<AuthorDetail> get_author_detail(Connection& conn, int64_t author_fk) {
    auto author = get_author(conn, author_fk);
    if (!author) return std::nullopt;
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT lp.paper_id, lp.source_id, lp.source_fk, lp.version, lp.title FROM latest_papers lp WHERE "
            "lp.source_fk IN ( SELECT DISTINCT p.SOURCE_FK FROM PAPER p JOIN PAPER_TO_AUTHOR pta ON pta.PAPER_ID = "
            "p.PAPER_ID WHERE pta.AUTHOR_FK = ? ) ORDER BY (lp.title IS NULL), lp.title");
        st.bind_all(author_fk);
        return std::optional<AuthorDetail>(AuthorDetail{std::move(*author), collect_author_papers(st)});
    });
}

std::vector<AuthorWithCount> list_authors(Connection& conn, int64_t min_papers) {
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT a.AUTHOR_FK, a.AUTHOR_FULL_NAME, a.AUTHOR_FIRST, a.AUTHOR_LAST, a.AUTHOR_ORCID, apc.paper_count AS "
            "paper_count FROM AUTHOR a JOIN author_paper_counts apc ON apc.author_fk = a.AUTHOR_FK WHERE "
            "apc.paper_count >= ? ORDER BY (a.AUTHOR_LAST IS NULL), a.AUTHOR_LAST, (a.AUTHOR_FIRST IS NULL), "
            "a.AUTHOR_FIRST");
        st.bind_all(min_papers);
        return collect_authors_with_counts(st);
    });
}

// A key holding no ORCID finds nobody and runs no query. The order by full name makes the choice
// repeatable when several authors share an ORCID.
std::optional<AuthorRow> find_author(Connection& conn, const AuthorKey& key) {
    if (const auto* id = std::get_if<AuthorKey::Id>(&key.value)) return get_author(conn, id->author_fk);
    const auto& orcid = std::get<AuthorKey::Orcid>(key.value).orcid;
    if (!orcid) return std::nullopt;
    static const std::string sql = std::string(kAuthorSelect) + "WHERE AUTHOR_ORCID = ? ORDER BY AUTHOR_FULL_NAME LIMIT 1";
    return query_row<AuthorRow>(conn, sql, *orcid);
}

void update_author(Connection& conn, int64_t author_fk, const std::optional<std::string>& full_name,
                   const std::optional<std::string>& first_name, const std::optional<std::string>& last_name,
                   const std::optional<std::string>& orcid) {
    // Existence is checked first, so a missing author gives NotFound even when no field is given.
    if (!get_author(conn, author_fk)) {
        throw ServiceError(ServiceError::NotFound, fmt::format("Author {} not found", author_fk));
    }
    if (!full_name && !first_name && !last_name && !orcid) {
        throw ServiceError(ServiceError::Validation,
                           "at least one of full_name, first_name, last_name, or orcid must be provided");
    }
    // Pointers avoid copying the optionals, which is why the loop dereferences once for the
    // optional and twice for its text. Column names come only from this table; the caller's texts
    // are bound as parameters.
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"AUTHOR_FULL_NAME", &full_name}, {"AUTHOR_FIRST", &first_name}, {"AUTHOR_LAST", &last_name},
        {"AUTHOR_ORCID", &orcid}};
    std::string sets;
    std::vector<base::sql::Value> values;
    for (const auto& [column, value] : fields) {
        // Skips absent and empty texts alike. Given full name "Ada King", first name "" and last
        // name "King", the clause becomes "AUTHOR_FULL_NAME = ?, AUTHOR_LAST = ?".
        if (!*value || (*value)->empty()) continue;
        if (!sets.empty()) sets += ", ";
        sets += fmt::format("{} = ?", column);
        values.emplace_back(**value);
    }
    // Reached with no values when every given field was empty, which is accepted as no change; an
    // UPDATE with an empty SET list would not parse.
    if (values.empty()) return;
    // The key must come last, since its placeholder follows those of the SET list.
    values.emplace_back(author_fk);
    service_call([&] {
        auto st = conn.prepare(fmt::format("UPDATE AUTHOR SET {} WHERE AUTHOR_FK = ?", sets));
        st.bind_values(values);
        st.run();
    });
}

void delete_author(Connection& conn, const AuthorKey& key) {
    const auto author = find_author(conn, key);
    if (!author) throw ServiceError(ServiceError::NotFound, "Author not found");
    service_call([&] {
        // Counts papers and not versions, so an author on two versions of one paper is linked to
        // 1. Status is not looked at, which is why trashed papers block the delete too.
        const int64_t papers = conn.query_value<int64_t>(
                                       "SELECT COUNT(DISTINCT p.SOURCE_FK) FROM PAPER_TO_AUTHOR pta JOIN PAPER p ON "
                                       "p.PAPER_ID = pta.PAPER_ID WHERE pta.AUTHOR_FK = ?",
                                       author->author_id)
                                   .value_or(0);
        if (papers > 0) {
            throw ServiceError(ServiceError::Conflict,
                               fmt::format("Author is linked to {} paper(s); unlink before deleting.", papers));
        }
        conn.execute("DELETE FROM AUTHOR WHERE AUTHOR_FK = ?", author->author_id);
    });
}

// Works in two passes over the same ids: the first collects each version's author count, the
// second places the ORCIDs and needs those counts to judge a position.
std::map<int64_t, OrcidPositions> author_orcids_for_papers(Connection& conn, const std::vector<int64_t>& paper_ids) {
    return service_call([&] {
        std::map<int64_t, OrcidPositions> out;
        // A stored position counts only within the version's author count (its author list or
        // its links, whichever is longer), so one absurd AUTHOR_INDEX from an imported library
        // or a peer cannot make the list grow without bound.
        std::map<int64_t, int64_t> author_counts;
        // The json_valid test keeps malformed author text away from json_array_length, which would
        // raise an error. Such text, or a version without a PAPER_META row, counts as 0, and the
        // number of links decides.
        query_in_chunks(conn,
                        "SELECT p.PAPER_ID, MAX((SELECT COUNT(*) FROM PAPER_TO_AUTHOR pta WHERE pta.PAPER_ID = "
                        "p.PAPER_ID), COALESCE(CASE WHEN json_valid(m.AUTHORS) THEN json_array_length(m.AUTHORS) END, "
                        "0)) FROM PAPER p LEFT JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE p.PAPER_ID IN (",
                        ")", paper_ids,
                        [&](const base::sql::Row& row) { author_counts[row.get_i64(0)] = row.get_i64(1); });
        query_in_chunks(
            conn,
            "SELECT pta.PAPER_ID, pta.AUTHOR_INDEX, a.AUTHOR_ORCID FROM AUTHOR a JOIN PAPER_TO_AUTHOR pta ON "
            "pta.AUTHOR_FK = a.AUTHOR_FK WHERE pta.PAPER_ID IN (",
            ") ORDER BY pta.PAPER_ID, (pta.AUTHOR_INDEX IS NULL), pta.AUTHOR_INDEX", paper_ids,
            [&](const base::sql::Row& row) {
                const int64_t paper_id = row.get_i64(0);
                const auto index = row.get_opt_i64(1);
                auto orcid = row.get_opt_text(2);
                auto& list = out[paper_id];
                if (index && *index >= 0) {
                    // Positions start at 0, so with a count of 3 the last accepted index is 2.
                    if (*index >= author_counts[paper_id]) return;
                    const auto at = static_cast<size_t>(*index);
                    // Positions skipped on the way are filled with none: a first row at index 2
                    // makes a list of three with two empty entries before it.
                    if (list.size() < at + 1) list.resize(at + 1);
                    list[at] = std::move(orcid);
                } else {
                    // Rows without an index sort last within their paper, so they are appended
                    // behind the indexed positions.
                    list.push_back(std::move(orcid));
                }
            });
        return out;
    });
}

// Each candidate is looked up by DOI, then by name within the works found there. The first work
// that gives an ORCID for the name wins, and candidates without a match are skipped without
// failing the rest.
std::vector<OrcidCandidate> backfill_author_orcid(Connection& conn, const std::vector<OrcidCandidate>& candidates,
                                                  const std::map<std::string, std::vector<SourcePaper>>& works_by_doi) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        std::vector<OrcidCandidate> updated;
        for (const auto& candidate : candidates) {
            const auto works = works_by_doi.find(candidate.doi);
            if (works == works_by_doi.end()) continue;
            std::optional<std::string> found;
            for (const auto& work : works->second) {
                if (!work.author_orcids) continue;
                for (size_t i = 0; i < work.authors.size(); ++i) {
                    if (!base::ascii_iequals(work.authors[i], candidate.full_name)) continue;
                    // The ORCID list runs parallel to the author list but may be shorter, hence
                    // the bounds check. The first matching name settles this work, with or without
                    // an ORCID; the search then moves on to the next work if nothing was found.
                    if (i < work.author_orcids->size() && (*work.author_orcids)[i]) found = (*work.author_orcids)[i];
                    break;
                }
                if (found) break;
            }
            if (!found) continue;
            // The IS NULL condition keeps an existing ORCID from being overwritten. It then
            // changes no row, so the candidate is left out of the result; a repeated candidate is
            // reported once for the same reason.
            if (conn.execute("UPDATE AUTHOR SET AUTHOR_ORCID = ? WHERE AUTHOR_FK = ? AND AUTHOR_ORCID IS NULL", *found,
                             candidate.author_fk) > 0) {
                updated.push_back(candidate);
            }
        }
        tx.commit();
        return updated;
    });
}

void validate_orcid_backfill_limit(int64_t limit) {
    if (limit < 1 || limit > 100) throw ServiceError(ServiceError::Validation, "limit must be between 1 and 100");
}

}  // namespace norvex::core
