/*
 * Serves the tag and author routes. Handlers parse path segments and bodies first, then do their
 * database work inside run_db and build the JSON from the result. Tag and author names are held
 * twice, in link tables and as JSON lists in PAPER_META, so deleting a tag and merging authors
 * must change both in one transaction. Missing rows become a 404 through require_author,
 * db_author_detail or a check at the spot.
 */
#include "server/handlers/tags_authors.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/sql/sql.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/authors.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/tags.hpp"
#include "core/storage/queries/versions.hpp"
#include "core/storage/rows.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/router/query.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

// Trimmed, without empty texts, and without a text whose lower-case form came earlier.
std::vector<std::string> read_paper_tags_body(const std::optional<Json>& body) {
    const auto b = wire::PaperTagsBody::read(body);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& t : b.tags) {
        std::string tag(base::trim(t));
        // The first spelling wins: " ML ", "ml" and "" give just "ML". The emptiness test comes
        // first, so an empty text never enters the set.
        if (tag.empty() || !seen.insert(base::to_lower(tag)).second) continue;
        out.push_back(std::move(tag));
    }
    // This also catches a list that held nothing but blank texts, not just an empty one.
    if (out.empty()) throw RouteError(422, "tags must not be empty");
    return out;
}

// Takes the tag out of the papers' JSON lists first and deletes the rows afterwards, because the
// link rows are what identifies the affected papers.
void db_delete_tag(Connection& conn, int64_t tag_fk) {
    if (!core::find_tag(conn, core::TagKey::id(tag_fk))) throw RouteError(404, fmt::format("Tag {} not found", tag_fk));
    core::service_call([&] {
        base::sql::Transaction tx(conn);
        // The outer optional is empty when there is no row, the inner one when TAG is NULL. Both
        // are flattened to "no label", in which case the JSON lists are left alone and the rows
        // below are still deleted.
        const auto label =
            conn.query_value<std::optional<std::string>>("SELECT TAG FROM TAG WHERE TAG_FK = ?", tag_fk).value_or(std::nullopt);
        if (label) {
            auto& st = conn.cached(
                "SELECT pm.PAPER_ID, pm.TAGS FROM PAPER_META pm JOIN PAPER_TO_TAG ptt ON ptt.PAPER_ID = "
                "pm.PAPER_ID WHERE ptt.TAG_FK = ?");
            // All matches are read into memory before the first update, so PAPER_META is not
            // changed while the query is still stepping through it.
            const auto versions = base::sql::all_rows(st.bind_all(tag_fk), [](const base::sql::Row& row) {
                return std::pair<int64_t, std::optional<std::string>>(row.get_i64(0), row.get_opt_text(1));
            });
            for (const auto& [paper_id, tags] : versions) {
                // A NULL list stays NULL instead of being rewritten as an empty one.
                if (!tags) continue;
                auto list = core::parse_json_string_list(*tags);
                // Case is ignored, so with the label "ML" a list entry "ml" goes as well.
                std::erase_if(list, [&](const std::string& t) { return base::ascii_iequals(t, *label); });
                conn.execute("UPDATE PAPER_META SET TAGS = ? WHERE PAPER_ID = ?", core::json_string_list(list),
                             paper_id);
            }
        }
        // Links go before the tag itself, so that at no step does a link point to a tag that is
        // gone.
        conn.execute("DELETE FROM PAPER_TO_TAG WHERE TAG_FK = ?", tag_fk);
        conn.execute("DELETE FROM PROJECT_TO_TAG WHERE TAG_FK = ?", tag_fk);
        conn.execute("DELETE FROM TAG WHERE TAG_FK = ?", tag_fk);
        tx.commit();
    });
}

// Gives callers inside run_db a row they can use without a further check, since a missing author
// leaves by exception.
core::AuthorRow require_author(Connection& conn, int64_t author_fk) {
    auto author = core::find_author(conn, core::AuthorKey::id(author_fk));
    if (!author) throw RouteError(404, "Author not found");
    return std::move(*author);
}

std::vector<wire::PaperBrief> briefs(const std::vector<core::AuthorPaper>& papers) {
    std::vector<wire::PaperBrief> out;
    out.reserve(papers.size());
    for (const auto& p : papers) out.push_back({p.paper_id, p.source_id, p.source_fk, p.version, p.title});
    return out;
}

core::AuthorDetail db_author_detail(Connection& conn, int64_t author_fk) {
    auto detail = core::get_author_detail(conn, author_fk);
    if (!detail) throw RouteError(404, "Author not found");
    return std::move(*detail);
}

// Shared by the author page and the update handler. The paper count is taken from the same list
// that is sent, so the two cannot disagree.
Json author_detail_answer(AppState& state, int64_t author_fk) {
    const auto detail = run_db(state, [&](Connection& conn) { return db_author_detail(conn, author_fk); });
    return wire::AuthorDetailAnswer{detail.author, detail.papers.size(), briefs(detail.papers)}.to_json();
}

// Both callers select the same five author columns, from which AuthorRow::from_row builds its
// rows; a change to one column list must be made in the other too.
std::vector<core::AuthorRow> read_authors(Connection& conn, std::string_view sql, const std::vector<base::sql::Value>& params) {
    auto st = conn.prepare(sql);
    st.bind_values(params);
    return base::sql::all_rows(st, core::AuthorRow::from_row);
}

// Folds the duplicates into the target in one transaction: their names in every affected
// version's author list become the target's name (or go, when it has none), surplus links of
// one version collapse onto the oldest, and the rest move over. Answers the ids merged.
std::vector<int64_t> db_merge_authors(Connection& conn, int64_t target, const std::vector<int64_t>& duplicate_ids) {
    require_author(conn, target);
    std::vector<int64_t> dups;
    for (int64_t d : duplicate_ids) {
        // The target must not count as its own duplicate, or the final DELETE would remove it.
        // With target 5 and ids 5, 7, 7, 9 the list becomes 7, 7, 9; the repeated 7 is harmless
        // inside an IN list.
        if (d != target) dups.push_back(d);
    }
    return core::service_call([&] {
        base::sql::Transaction tx(conn);
        // Read again inside the transaction. The two optional levels are kept apart here: no row
        // is an error, whereas a NULL name is allowed and changes how the author lists are
        // rewritten below.
        const auto found =
            conn.query_value<std::optional<std::string>>("SELECT AUTHOR_FULL_NAME FROM AUTHOR WHERE AUTHOR_FK = ?", target);
        if (!found) throw ServiceError(ServiceError::NotFound, fmt::format("author {} not found", target));
        const std::optional<std::string>& target_name = *found;
        std::vector<int64_t> merged;
        // Without duplicates the transaction commits unchanged and the answer is an empty list.
        if (!dups.empty()) {
            const std::string in = core::in_list_placeholders(dups.size());
            std::vector<base::sql::Value> dup_values(dups.begin(), dups.end());

            // The key lists vary in length, so these statements are prepared for this call only.
            auto keyed = [&](const std::string& sql, const std::vector<base::sql::Value>& values) {
                auto st = conn.prepare(sql);
                st.bind_values(values);
                return st;
            };
            // Lower-case names of the duplicates, the form in which list entries are compared. A
            // duplicate without a name adds nothing, so its links move but no list entry is
            // matched through it.
            std::set<std::string> dup_names;
            auto names_of = keyed("SELECT AUTHOR_FULL_NAME FROM AUTHOR WHERE AUTHOR_FK IN (" + in + ")", dup_values);
            base::sql::each_row(names_of, [&](const base::sql::Row& row) {
                if (auto name = row.get_opt_text(0)) dup_names.insert(base::to_lower(*name));
            });
            // The affected versions must be collected now, while the links still carry the
            // duplicates' ids; after the UPDATE below they could no longer be told from the
            // target's own.
            auto versions_of =
                keyed("SELECT DISTINCT PAPER_ID FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK IN (" + in + ")", dup_values);
            const auto versions = base::sql::all_rows(versions_of, [](const base::sql::Row& row) { return row.get_i64(0); });
            const std::optional<std::string> target_key =
                target_name ? std::optional<std::string>(base::to_lower(*target_name)) : std::nullopt;
            for (int64_t paper_id : versions) {
                const auto text = conn.query_value<std::optional<std::string>>(
                                          "SELECT AUTHORS FROM PAPER_META WHERE PAPER_ID = ?", paper_id)
                                      .value_or(std::nullopt);
                if (!text) continue;
                std::vector<std::string> names;
                std::set<std::string> written;
                // With target "Ann Lee" and duplicate "A. Lee", the list "A. Lee", "Bo Li", "Ann
                // Lee" becomes "Ann Lee", "Bo Li". The first entry is renamed in place, and the
                // last is dropped because its key has already been written.
                for (auto& name : core::parse_json_string_list(*text)) {
                    std::string key = base::to_lower(name);
                    if (dup_names.count(key) != 0) {
                        if (!target_name) continue;
                        name = *target_name;
                        key = *target_key;
                    }
                    // The key set works on every entry, so names in the same list that differ only
                    // in case also shrink to the first one, even if they have nothing to do with
                    // the merge.
                    if (!written.insert(key).second) continue;
                    names.push_back(std::move(name));
                }
                conn.execute("UPDATE PAPER_META SET AUTHORS = ? WHERE PAPER_ID = ?", core::json_string_list(names), paper_id);
            }

            // One placeholder more than the duplicates need, for the target.
            const std::string all = core::in_list_placeholders(dups.size() + 1, ", ");
            std::vector<base::sql::Value> with_target{target};
            with_target.insert(with_target.end(), dup_values.begin(), dup_values.end());
            // The DELETE below contains the id list twice, so its values are bound twice: two
            // duplicates plus the target make three placeholders per list and six values.
            std::vector<base::sql::Value> twice = with_target;
            twice.insert(twice.end(), with_target.begin(), with_target.end());
            // Keeps the lowest PTA_FK per version, whichever of the merged authors it belongs to.
            // If a version has link 10 to a duplicate and link 12 to the target, 12 goes and 10 is
            // redirected by the UPDATE. Run the other way round, the UPDATE would first give that
            // version two links to the target.
            keyed("DELETE FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK IN (" + all +
                      ") AND PTA_FK NOT IN (SELECT MIN(PTA_FK) FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK IN (" + all +
                      ") GROUP BY PAPER_ID)",
                  twice)
                .run();
            // The order of with_target fits this statement: the target comes first and fills SET,
            // and the duplicates fill the IN list.
            keyed("UPDATE PAPER_TO_AUTHOR SET AUTHOR_FK = ? WHERE AUTHOR_FK IN (" + in + ")", with_target).run();
            // Read just before the delete, so the answer names rows that really existed, once
            // each. Of the requested 7, 7, 9, only 7 is reported if author 9 does not exist.
            auto still_there = keyed("SELECT AUTHOR_FK FROM AUTHOR WHERE AUTHOR_FK IN (" + in + ")", dup_values);
            merged = base::sql::all_rows(still_there, [](const base::sql::Row& row) { return row.get_i64(0); });
            keyed("DELETE FROM AUTHOR WHERE AUTHOR_FK IN (" + in + ")", dup_values).run();
        }
        tx.commit();
        return merged;
    });
}

}  // namespace

Json handle_list_tags(AppState& state) {
    const auto tags = run_db(state, [](Connection& conn) { return core::list_tags_with_counts(conn); });
    Json list = Json::array();
    for (const auto& t : tags) list.push_back(Json::object({{"label", t.label}, {"paper_count", t.paper_count}}));
    Json out = Json::object();
    out["tags"] = std::move(list);
    return out;
}

Json handle_get_tag(AppState& state, const std::string& label) {
    auto detail = run_db(state, [&](Connection& conn) { return core::get_tag_detail(conn, label); });
    return wire::TagPageAnswer{std::move(detail.label), std::move(detail.papers), wire::to_project_answers(detail.projects)}.to_json();
}

Json handle_create_tag(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::TagCreateBody::read(body);
    // The trimmed label is what gets stored and also what the answer repeats, so " ML " comes back
    // as "ML".
    const std::string label(base::trim(b.label));
    if (label.empty()) throw RouteError(422, "label must not be empty");
    const int64_t id = run_db(state, [&](Connection& conn) { return core::create_tag(conn, label); });
    Json out = Json::object();
    out["tag_id"] = id;
    out["label"] = label;
    return out;
}

Json handle_delete_tag(AppState& state, const std::string& id) {
    // The segment is parsed before run_db, and the parsed number, not the raw text, is echoed in
    // the answer.
    const int64_t tag_fk = parse_int_segment(id);
    run_db(state, [&](Connection& conn) { db_delete_tag(conn, tag_fk); });
    Json out = Json::object();
    out["deleted_tag_id"] = tag_fk;
    return out;
}

Json handle_add_paper_tags(AppState& state, const std::string& sid, const std::optional<Json>& body) {
    // The body is read before run_db, so a request without a usable tag ends in 422 without
    // reaching the database.
    const auto tags = read_paper_tags_body(body);
    const auto result = run_db(state, [&](Connection& conn) { return core::add_paper_tags(conn, sid, tags); });
    return wire::paper_tags_json(sid, result);
}

Json handle_remove_paper_tags(AppState& state, const std::string& sid, const std::optional<Json>& body) {
    const auto tags = read_paper_tags_body(body);
    const auto result = run_db(state, [&](Connection& conn) { return core::remove_paper_tags(conn, sid, tags); });
    return wire::paper_tags_json(sid, result);
}

Json handle_list_authors(AppState& state, const QueryMap& query) {
    // Excluding single-paper authors is expressed as a minimum of two papers; otherwise the
    // minimum is one.
    const int64_t min_papers = query_param_bool(query, "exclude_single") ? 2 : 1;
    const auto authors = run_db(state, [&](Connection& conn) { return core::list_authors(conn, min_papers); });
    wire::AuthorsAnswer answer;
    for (const auto& a : authors) answer.authors.push_back({a.author, a.paper_count});
    return answer.to_json();
}

Json handle_get_author(AppState& state, const std::string& id) {
    return author_detail_answer(state, parse_int_segment(id));
}

// Offers two separate lists, authors sharing this one's ORCID and authors sharing the full name.
// Nothing is changed here; merging is a request of its own.
Json handle_author_merge_candidates(AppState& state, const std::string& id) {
    const int64_t author_fk = parse_int_segment(id);
    auto answer = run_db(state, [&](Connection& conn) {
        const auto author = require_author(conn, author_fk);
        return core::service_call([&] {
            wire::MergeCandidatesAnswer a;
            // In this self-join a is the requested author and b the others. NULL equals nothing in
            // SQL, so an author without an ORCID gets no candidates from this query.
            a.candidates = read_authors(
                conn,
                "SELECT b.AUTHOR_FK, b.AUTHOR_ORCID, b.AUTHOR_FULL_NAME, b.AUTHOR_FIRST, b.AUTHOR_LAST FROM AUTHOR b, "
                "AUTHOR a WHERE a.AUTHOR_FK = ? AND b.AUTHOR_FK != a.AUTHOR_FK AND b.AUTHOR_ORCID = a.AUTHOR_ORCID",
                {author_fk});
            if (author.full_name) {
                auto named = read_authors(conn,
                                          "SELECT AUTHOR_FK, AUTHOR_ORCID, AUTHOR_FULL_NAME, AUTHOR_FIRST, AUTHOR_LAST "
                                          "FROM AUTHOR WHERE AUTHOR_FULL_NAME = ? COLLATE NOCASE",
                                          {*author.full_name});
                // The name query also finds the author itself and may find ORCID matches again.
                // Both are removed, so nobody is offered twice.
                std::erase_if(named, [&](const core::AuthorRow& r) {
                    if (r.author_id == author_fk) return true;
                    return std::any_of(a.candidates.begin(), a.candidates.end(),
                                       [&](const core::AuthorRow& c) { return c.author_id == r.author_id; });
                });
                // The query has no ORDER BY, so sorting by id is what gives the list a fixed
                // order.
                std::stable_sort(named.begin(), named.end(), [](const core::AuthorRow& x, const core::AuthorRow& y) {
                    return x.author_id < y.author_id;
                });
                a.name_candidates = std::move(named);
            }
            return a;
        });
    });
    return answer.to_json();
}

Json handle_merge_authors(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t target = parse_int_segment(id);
    const auto b = wire::AuthorMergeBody::read(body);
    // The merge has committed before the second run_db call reads the author, so the answer shows
    // the papers moved over. A missing target already ends in 404 in this first call.
    auto merged = run_db(state, [&](Connection& conn) { return db_merge_authors(conn, target, b.duplicate_ids); });
    const auto detail = run_db(state, [&](Connection& conn) { return db_author_detail(conn, target); });
    return wire::AuthorMergeAnswer{detail.author, detail.papers.size(), briefs(detail.papers), std::move(merged)}
        .to_json();
}

Json handle_update_author(AppState& state, const std::string& id, const std::optional<Json>& body) {
    const int64_t author_fk = parse_int_segment(id);
    const auto b = wire::AuthorUpdateBody::read(body);
    run_db(state, [&](Connection& conn) {
        core::update_author(conn, author_fk, b.full_name, b.first_name, b.last_name, b.orcid);
    });
    // The author is read back after the update, so the answer shows the stored values and not the
    // request's.
    return author_detail_answer(state, author_fk);
}

Json handle_delete_author(AppState& state, const std::string& id) {
    const int64_t author_fk = parse_int_segment(id);
    run_db(state, [&](Connection& conn) { core::delete_author(conn, core::AuthorKey::id(author_fk)); });
    return ok_answer(true);
}

Json handle_link_author_paper(AppState& state, const std::string& id, const std::string& paper_id) {
    const int64_t author_fk = parse_int_segment(id);
    const int64_t pid = parse_int_segment(paper_id);
    run_db(state, [&](Connection& conn) {
        // Both ends of the link are checked first, the author before the paper, so each missing
        // one gets its own 404 message.
        require_author(conn, author_fk);
        if (!core::get_paper(conn, core::PaperRef::paper_id(pid))) throw RouteError(404, "Paper not found");
        core::service_call([&] {
            // OR IGNORE skips a row that would break a uniqueness constraint, and the answer is
            // still ok. The link is stored without an author position, as AUTHOR_INDEX is NULL.
            conn.execute("INSERT OR IGNORE INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) VALUES (?, ?, ?)",
                         pid, author_fk, nullptr);
        });
    });
    return ok_answer(true);
}

Json handle_unlink_author_paper(AppState& state, const std::string& id, const std::string& paper_id) {
    const int64_t author_fk = parse_int_segment(id);
    const int64_t pid = parse_int_segment(paper_id);
    run_db(state, [&](Connection& conn) {
        require_author(conn, author_fk);
        core::service_call([&] {
            // The given id names a single version; its source_id leads to all versions of the
            // work. A missing row and a NULL source_id both end in 404.
            const auto sid = conn.query_value<std::optional<std::string>>("SELECT source_id FROM papers WHERE paper_id = ?", pid)
                                 .value_or(std::nullopt);
            if (!sid) throw RouteError(404, "Paper not found");
            // If papers 8 and 9 share a source_id, unlinking 8 removes the author's link to 9 as
            // well. When no link exists nothing is deleted and the answer is still ok.
            conn.execute("DELETE FROM PAPER_TO_AUTHOR WHERE AUTHOR_FK = ?1 AND PAPER_ID IN (SELECT paper_id FROM papers "
                         "WHERE source_id = ?2)",
                         author_fk, *sid);
        });
    });
    return ok_answer(true);
}

}  // namespace norvex::server
