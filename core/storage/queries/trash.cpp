/*
 * Moves papers into and out of the trash, deletes them for good, lists what the trash holds and
 * unwinds failed PDF imports. A trashed paper keeps its rows: its root's STATUS becomes 'deleted'
 * and its papers_fts rows go, both in one transaction, and restoring reverses the two. Trashing
 * and purging only report PDF paths and leave the files to the caller. undo_pdf_import builds on
 * both of them and does remove files.
 */
#include "core/storage/queries/trash.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/error/service_error.hpp"
#include "core/formats/quoting.hpp"
#include "core/storage/queries/merge_lock.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/row_query.hpp"

namespace norvex::core {

using base::sql::Connection;

namespace {

// The highest version is chosen first and its path read afterwards. If version 2 has no PDF but
// version 1 does, the result is NULL, not version 1's path.
constexpr const char* kLatestPdfPath =
    "SELECT PDF_PATH FROM PAPER_META WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ? ORDER BY "
    "VERSION DESC LIMIT 1)";

// Index rows share their rowid with PAPER_ID and are found through PAPER and PAPER_ROOTS, so this
// must run while those rows still exist.
constexpr const char* kDropFtsRows =
    "DELETE FROM papers_fts WHERE rowid IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = (SELECT SOURCE_FK FROM "
    "PAPER_ROOTS WHERE SOURCE_ID = ?))";

}  // namespace

std::optional<std::string> latest_pdf_path(Connection& conn, std::string_view source_id) {
    // The outer optional is empty when no row matches, the inner one when PDF_PATH is NULL. Both
    // collapse to nullopt.
    return query_value<std::optional<std::string>>(conn, kLatestPdfPath, source_id).value_or(std::nullopt);
}

// An unknown id changes nothing and gives nullopt. STATUS is not checked, so trashing a paper
// twice renews its DELETED_AT.
std::optional<std::string> trash_paper(Connection& conn, std::string_view source_id) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        auto path = latest_pdf_path(conn, source_id);
        conn.execute(kDropFtsRows, source_id);
        conn.execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted', DELETED_AT = datetime('now'), UPDATED_AT = "
                     "datetime('now') WHERE SOURCE_ID = ?",
                     source_id);
        tx.commit();
        return path;
    });
}

// Works on a paper of any status; require_trashed_root is the separate check for callers that may
// purge only from the trash.
std::vector<std::string> purge_paper(Connection& conn, std::string_view source_id) {
    return service_call([&] {
        base::sql::Transaction tx(conn);
        std::vector<std::string> paths;
        {
            // The paths have to be collected before the delete below, which takes the PAPER_META
            // rows with it.
            auto& st = conn.cached(
                "SELECT m.PDF_PATH FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID WHERE p.SOURCE_ID = ? "
                "ORDER BY p.VERSION DESC");
            std::set<std::string, std::less<>> seen;
            base::sql::each_row(st.bind_all(source_id), [&](const base::sql::Row& row) {
                // Versions can share a file or have none. Paths '/a', '/a' and '' for versions 3,
                // 2 and 1 give just '/a'. The set takes its own copy before the string is moved
                // out.
                auto path = row.get_opt_text(0);
                if (path && !path->empty() && seen.insert(*path).second) paths.push_back(std::move(*path));
            });
        }
        // Once the root is gone the subquery would match nothing and the index rows would be left
        // behind.
        conn.execute(kDropFtsRows, source_id);
        conn.execute("DELETE FROM PAPER_ROOTS WHERE SOURCE_ID = ?", source_id);
        tx.commit();
        return paths;
    });
}

// nullopt means either that the reference matched no paper or that the trashed paper has no PDF
// path; the caller cannot tell which.
std::optional<std::string> trash_paper_ref(Connection& conn, const PaperRef& ref) {
    const auto source_id = resolve_paper_ref(conn, ref);
    if (!source_id) return std::nullopt;
    return trash_paper(conn, *source_id);
}

void require_trashed_root(Connection& conn, std::string_view source_id) {
    const bool trashed =
        query_value<int64_t>(conn, "SELECT 1 FROM PAPER_ROOTS WHERE SOURCE_ID = ? AND STATUS = 'deleted'", source_id)
            .has_value();
    // A paper that is active and one that does not exist give the same error.
    if (!trashed) {
        throw ServiceError(ServiceError::NotFound, fmt::format("Paper {} not found in trash", quote_literal(source_id)));
    }
}

RestoredPaper restore_paper(Connection& conn, const PaperRef& ref) {
    const auto source_id = resolve_paper_ref(conn, ref);
    if (!source_id) return {};
    const auto root = get_paper_root(conn, *source_id);
    RestoredPaper out;
    service_call([&] {
        base::sql::Transaction tx(conn);
        out.pdf_path = latest_pdf_path(conn, *source_id);
        conn.execute("UPDATE PAPER_ROOTS SET STATUS = 'active', DELETED_AT = NULL, UPDATED_AT = datetime('now') WHERE "
                     "SOURCE_ID = ?",
                     *source_id);
        // Puts back the index rows that trash_paper dropped, in the same transaction as the
        // status, so the paper is not active yet unsearchable.
        resync_paper_fts(conn, *source_id);
        tx.commit();
    });
    // Trashing leaves the project links in place, so they are only read here, not rebuilt.
    if (root) out.project_fks = project_fks_of_paper(conn, root->source_fk);
    return out;
}

TrashListing list_trash(Connection& conn) {
    TrashListing listing;
    service_call([&] {
        auto& st = conn.cached("SELECT * FROM deleted_papers ORDER BY deleted_at DESC");
        base::sql::StatementScope scope(st.bind_all());
        while (st.step()) {
            const auto row = st.row();
            TrashedPaper p;
            if (auto authors = row.get_opt_text("authors")) p.authors = parse_json_string_list(*authors);
            if (auto published = row.get_opt_text("published")) p.published = parse_sql_date(*published);
            p.source_fk = row.get_i64("source_fk");
            p.source_id = row.get_text("source_id");
            if (auto deleted = row.get_opt_text("deleted_at")) p.deleted_at = parse_sql_timestamp(*deleted);
            p.title = row.get_text("title");
            p.pdf_path = row.get_opt_text("pdf_path");
            p.had_pdf = row.get_i64("had_pdf") != 0;
            listing.papers.push_back(std::move(p));
        }
    });
    // The keys are gathered first so that one call fetches the memberships of all papers. A paper
    // in no project keeps its empty list.
    std::vector<int64_t> fks;
    fks.reserve(listing.papers.size());
    for (const auto& p : listing.papers) fks.push_back(p.source_fk);
    auto memberships = project_fks_by_source_fks(conn, fks);
    for (auto& p : listing.papers) {
        if (auto it = memberships.find(p.source_fk); it != memberships.end()) p.project_fks = it->second;
    }

    auto projects = select_project_rows(conn, status_filter_clause("deleted"));
    // Dates 2023, none and 2024 come out as 2024, 2023, none. Two projects without a date compare
    // as equal, and the stable sort keeps them in query order.
    std::stable_sort(projects.begin(), projects.end(), [](const ProjectRow& a, const ProjectRow& b) {
        if (a.archived_at && b.archived_at) return *a.archived_at > *b.archived_at;
        return a.archived_at.has_value() && !b.archived_at.has_value();
    });
    // Tags must be attached before the next call, which builds the answers from these rows.
    attach_project_tags(conn, projects);
    auto answers = resolve_project_papers(conn, projects);
    for (size_t i = 0; i < answers.size(); ++i) {
        // Answers and projects are paired by index, so both must stay in the same order.
        listing.projects.push_back({std::move(answers[i]), projects[i].archived_at});
    }
    return listing;
}

void undo_pdf_import(Connection& conn, const std::filesystem::path& temp_file, const ImportUndo& undo) {
    std::error_code ec;
    std::filesystem::remove(temp_file, ec);
    // A revived paper existed before the import, so it goes back to the trash with its older
    // versions instead of being purged.
    if (undo.revived_root && undo.source_id) {
        try {
            trash_paper(conn, *undo.source_id);
        } catch (const std::exception&) {
        }
    } else if (undo.created_root && undo.source_id) {
        // Held from reading the row until the purge is done, so that other code taking this lock
        // cannot record a PDF in between.
        std::lock_guard lock(paper_merge_lock());
        try {
            const auto row = query_paper_rows(conn, *undo.source_id, undo.version);
            // A version whose PDF was recorded completed its import; it stays with its file.
            if (row && !row->pdf_path) {
                if (undo.pdf_path) delete_pdf_file(*undo.pdf_path);
                purge_paper(conn, *undo.source_id);
            }
        } catch (const std::exception&) {
        }
    }
    // Covers revived papers and papers that were already active. For a created root the branch
    // above has decided about the file, and a completed import must keep it.
    if (undo.size_recorded && !undo.created_root && undo.pdf_path) delete_pdf_file(*undo.pdf_path);
}

}  // namespace norvex::core
