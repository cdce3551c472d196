/*
 * Changes papers already in the library and answers the lookups that go with such changes.
 * Handlers parse the path segment and body first, so malformed input is refused before the library
 * is locked. One run_db call then does all the database work of a request, which keeps a check and
 * the write that relies on it under the same lock. Some routes address a paper by its numeric
 * source key, others by its source id text. Helpers signal a missing paper by throwing from inside
 * the locked call.
 */
#include "server/handlers/paper_edits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/sql/sql.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/quoting.hpp"
#include "core/service/merge.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/repair.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/trash.hpp"
#include "core/storage/queries/versions.hpp"
#include "core/storage/rows.hpp"
#include "server/handlers/frame.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

// The error names the numeric key, since that is what the caller sent in the routes using this.
[[noreturn]] void paper_not_found(int64_t source_fk) {
    throw ServiceError(ServiceError::PaperNotFound, std::to_string(source_fk));
}

struct DoiCandidate {
    int64_t source_fk = 0;
    std::string source_id;
    std::string title;
    std::optional<std::string> source;
    std::optional<base::Date> published;
    std::string doi;
};

std::vector<DoiCandidate> db_doi_candidates(Connection& conn, int64_t source_fk) {
    // Checked first, because the query below returns no rows both for an unknown paper and for one
    // without matches.
    if (!core::source_id_for_fk(conn, source_fk)) paper_not_found(source_fk);
    return core::service_call([&] {
        // A self-join: a is the paper asked about, b another paper with its DOI. NOCASE ignores
        // the case of ASCII letters, so 10.1/AB matches 10.1/ab. Empty DOIs are ruled out, or all
        // papers with a blank DOI would match one another.
        auto& st = conn.cached(
            "SELECT b.source_fk, b.source_id, b.title, b.source, b.published, b.doi FROM latest_papers b, latest_papers "
            "a WHERE a.source_fk = ? AND b.source_fk != a.source_fk AND a.doi IS NOT NULL AND a.doi != '' AND b.doi = "
            "a.doi COLLATE NOCASE");
        base::sql::StatementScope scope(st.bind_all(source_fk));
        std::vector<DoiCandidate> out;
        while (st.step()) {
            const auto row = st.row();
            DoiCandidate c;
            c.source_fk = row.get_i64(0);
            c.source_id = row.get_text(1);
            c.title = row.get_text(2);
            c.source = row.get_opt_text(3);
            if (auto p = row.get_opt_text(4)) c.published = core::parse_sql_date(*p);
            // Cannot be null here: the join requires it to equal a DOI that is not null.
            c.doi = row.get_text(5);
            out.push_back(std::move(c));
        }
        return out;
    });
}

// Each entry trimmed, empty ones dropped, and an entry equal to an earlier one dropped.
std::vector<std::string> normalise_text_list(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string t(base::trim(item));
        // The comparison is exact and comes after trimming: " Ada", "Ada" and "ada" leave "Ada"
        // and "ada". Searching the output list instead of sorting keeps the order of first
        // appearance, which matters for authors.
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

[[noreturn]] void invalid(std::string message) {
    throw ServiceError(ServiceError::Validation, std::move(message));
}

// The checks run in this order, so the page reports the first field the user got wrong. The
// paper keeps its identifier: the form edits metadata, and a new identity comes from a merge.
core::SourcePaper repaired_record(const core::PaperRow& current, wire::RepairFields fields) {
    core::SourcePaper p;
    // Identifier and version come from the stored row, so nothing in the request can point the
    // edit at another paper or version.
    p.source_id = current.source_id;
    p.version = current.version;
    const auto published = base::parse_date(fields.published);
    if (!published) invalid(fmt::format("Invalid date {}; use YYYY-MM-DD", core::quote_literal(fields.published)));
    p.published = *published;
    p.title = std::string(base::trim(fields.title));
    if (p.title.empty()) invalid("title must not be blank");
    p.authors = normalise_text_list(fields.authors);
    if (p.authors.empty()) invalid("at least one author is required");
    // An absent DOI is allowed and leaves the record without one; a DOI that is present but empty
    // is refused.
    if (fields.doi && fields.doi->empty()) invalid("doi must have at least 1 character");
    p.doi = std::move(fields.doi);
    p.summary = std::string(base::trim(fields.summary));
    if (fields.tags) {
        auto tags = normalise_text_list(*fields.tags);
        // A list with nothing left after cleaning keeps p.tags unset, just as if no tags had been
        // sent; " " and "" together end that way.
        if (!tags.empty()) p.tags = std::move(tags);
    }
    p.category = std::move(fields.category);
    p.url = std::move(fields.url);
    return p;
}

Json merge_answer(const core::MergeOutcome& m) {
    Json out = Json::object();
    // The key strings are what clients read, so renaming a MergeOutcome field must not change its
    // key.
    out["winner_source_fk"] = m.winner_source_fk;
    out["winner_source_id"] = m.winner_source_id;
    out["merged_source_id"] = m.merged_source_id;
    out["notes_moved"] = m.notes_moved;
    out["annotations_moved"] = m.annotations_moved;
    out["memberships_moved"] = m.memberships_moved;
    out["memberships_collapsed"] = m.memberships_collapsed;
    out["reading_statuses_moved"] = m.reading_statuses_moved;
    out["versions_transplanted"] = m.versions_transplanted;
    out["versions_collapsed"] = m.versions_collapsed;
    out["tags_added"] = m.tags_added;
    out["pdfs_renamed"] = m.pdfs_renamed;
    out["pdfs_adopted"] = m.pdfs_adopted;
    out["pdfs_deleted"] = m.pdfs_deleted;
    out["pdfs_kept_external"] = m.pdfs_kept_external;
    out["pdfs_missing"] = m.pdfs_missing;
    return out;
}

}  // namespace

Json handle_repair_paper(AppState& state, const std::string& sfk, const std::optional<Json>& body) {
    const int64_t source_fk = parse_int_segment(sfk);
    auto fields = wire::RepairFields::read(body);
    // The answer is read back under the same lock, so it shows this repair and no later change.
    return run_db(state, [&](Connection& conn) {
        const auto ref = core::PaperRef::source_fk(source_fk);
        const auto current = core::get_paper(conn, ref);
        if (!current) paper_not_found(source_fk);
        // The fields are captured by reference and moved out here, so this lambda can run only
        // once; a second run would build the record from emptied fields.
        core::repair_paper_identity(conn, {source_fk, repaired_record(*current, std::move(fields)), "repair"});
        const auto repaired = core::get_paper(conn, ref);
        // The paper was found earlier under this same lock, so its absence now is a server error
        // and not a 404.
        if (!repaired) throw RouteError(500, "Repair failed");
        return repaired->to_json();
    });
}

Json handle_merge_papers(AppState& state, const std::string& sfk, const std::optional<Json>& body) {
    const int64_t winner = parse_int_segment(sfk);
    const auto b = wire::PaperMergeBody::read(body);
    const auto outcome = run_db(state, [&](Connection& conn) {
        // The paper in the path is the winner and the body names the loser. Swapping the two
        // references would swap which paper survives.
        return core::merge_papers(conn, state.pdf_dir, core::PaperRef::source_fk(winner),
                                  core::PaperRef::source_fk(b.loser_source_fk));
    });
    return merge_answer(outcome);
}

Json handle_delete_paper(AppState& state, const std::string& sid) {
    run_db(state, [&](Connection& conn) {
        const auto ref = core::PaperRef::source_id(sid);
        // The lookup makes an unknown id an error instead of a reported deletion. Both steps share
        // one lock, so the paper cannot vanish between them.
        if (!core::get_paper(conn, ref)) throw ServiceError(ServiceError::PaperNotFound, sid);
        core::trash_paper_ref(conn, ref);
    });
    Json out = Json::object();
    out["deleted"] = sid;
    return out;
}

Json handle_remove_paper_from_projects(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    auto projects = run_db(state, [&](Connection& conn) { return core::remove_paper_from_all_projects(conn, source_fk); });
    Json out = Json::object();
    out["ok"] = true;
    out["removed_from_projects"] = std::move(projects);
    return out;
}

Json handle_check_saved_papers(AppState& state, const std::optional<Json>& body) {
    const auto b = wire::PaperSavedBody::read(body);
    auto saved = run_db(state, [&](Connection& conn) { return core::saved_source_ids(conn, b.source_ids); });
    Json out = Json::object();
    out["saved_source_ids"] = std::move(saved);
    return out;
}

Json handle_list_paper_versions(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    auto versions = run_db(state, [&](Connection& conn) {
        auto v = core::list_paper_versions(conn, core::PaperRef::source_fk(source_fk));
        // An empty version list is treated as a missing paper, which also guarantees that back()
        // below has an element to return.
        if (!v || v->versions.empty()) paper_not_found(source_fk);
        // The explicit move avoids copying the list: *v is not a plain local variable, so it would
        // not be moved on its own.
        return std::move(*v);
    });
    Json entries = Json::array();
    for (const auto& v : versions.versions) {
        Json e = Json::object();
        e["version"] = v.version;
        // A missing date is written as null, so the key is present in each entry.
        e["published"] = base::json_or_null(v.published, base::format_date);
        e["updated"] = base::json_or_null(v.updated, base::format_date);
        e["has_pdf"] = v.has_pdf;
        entries.push_back(std::move(e));
    }
    Json out = Json::object();
    out["source_id"] = versions.source_id;
    // The last entry is taken as the latest, so this relies on the list arriving in ascending
    // version order.
    out["latest_version"] = versions.versions.back().version;
    out["versions"] = std::move(entries);
    return out;
}

Json handle_list_doi_candidates(AppState& state, const std::string& sfk) {
    const int64_t source_fk = parse_int_segment(sfk);
    // An empty result is a normal answer: the paper exists but has no DOI, or no other paper
    // shares it.
    const auto candidates = run_db(state, [&](Connection& conn) { return db_doi_candidates(conn, source_fk); });
    Json list = Json::array();
    for (const auto& c : candidates) {
        Json j = Json::object();
        j["source_fk"] = c.source_fk;
        j["source_id"] = c.source_id;
        j["title"] = c.title;
        j["source"] = base::json_or_null(c.source);
        j["published"] = base::json_or_null(c.published, base::format_date);
        j["doi"] = c.doi;
        list.push_back(std::move(j));
    }
    Json out = Json::object();
    out["candidates"] = std::move(list);
    return out;
}

}  // namespace norvex::server
