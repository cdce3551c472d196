/*
 * Lists, purges and restores trashed papers and projects. Restoring requires the item to be in the
 * trash, while a purge with the force flag skips that check. Purges change the database first and
 * clean up outside it afterwards, project history or PDF files, so a failed cleanup never brings
 * rows back. The handlers build their JSON after run_db has returned.
 */
#include "server/handlers/trash.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sql/sql.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/project_records.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/trash.hpp"
#include "server/handlers/frame.hpp"
#include "server/journal/journal.hpp"
#include "server/router/query.hpp"
#include "server/wire/answers.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

// Absent dates and PDF paths are written as null, so every paper object has the same keys.
Json trash_listing_json(const core::TrashListing& listing) {
    Json papers = Json::array();
    for (const auto& p : listing.papers) {
        Json j = Json::object();
        j["source_fk"] = p.source_fk;
        j["source_id"] = p.source_id;
        j["title"] = p.title;
        j["authors"] = p.authors;
        j["published"] = base::json_or_null(p.published, base::format_date);
        j["deleted_at"] = base::json_or_null(p.deleted_at, core::timestamp_json_text);
        j["pdf_path"] = base::json_or_null(p.pdf_path);
        j["had_pdf"] = p.had_pdf;
        j["project_fks"] = p.project_fks;
        papers.push_back(std::move(j));
    }
    Json projects = Json::array();
    for (const auto& p : listing.projects) {
        Json j = wire::to_project_answer(p.project).to_json();
        // Projects have no deletion time of their own here: archived_at is sent under the key that
        // papers use, added to the usual project answer.
        j["deleted_at"] = base::json_or_null(p.archived_at, core::timestamp_json_text);
        projects.push_back(std::move(j));
    }
    Json out = Json::object();
    out["papers"] = std::move(papers);
    out["projects"] = std::move(projects);
    return out;
}

// Links to papers and tags are deleted, but notes and annotations survive with their project
// reference cleared. The project row goes last, once these tables no longer refer to it, and the
// transaction makes it all or nothing.
void purge_project_rows(Connection& conn, int64_t project_fk) {
    core::service_call([&] {
        base::sql::Transaction tx(conn);
        conn.execute("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1", project_fk);
        conn.execute("DELETE FROM PROJECT_TO_TAG WHERE PROJECT_FK = ?1", project_fk);
        conn.execute("UPDATE NOTE SET PROJECT_FK = NULL WHERE PROJECT_FK = ?1", project_fk);
        conn.execute("UPDATE ANNOTATION SET PROJECT_FK = NULL WHERE PROJECT_FK = ?1", project_fk);
        conn.execute("DELETE FROM PROJECT WHERE PROJECT_FK = ?1", project_fk);
        tx.commit();
    });
}

// The purged versions' files would otherwise stay in the PDF folder, unreferenced but still
// counted against the storage limit. Runs under the library lock, so a new import of the same
// paper cannot have written a file of the same name in between.
void remove_purged_files(const AppState& state, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        // The try sits inside the loop so that one file that cannot be removed does not keep the
        // remaining ones from being tried.
        try {
            core::remove_managed_pdf(state.pdf_dir, path);
        } catch (const ServiceError& e) {
            // The purge itself is committed; a file that would not go is reported, not undone.
            base::log_line("[norvex] purged paper's PDF not removed: " + e.display());
        }
    }
}

}  // namespace

bool trash_force_flag(const QueryMap& query) {
    return query_param_bool(query, "force");
}

Json handle_list_trash(AppState& state) {
    auto listing = run_db(state, [](Connection& conn) { return core::list_trash(conn); });
    return trash_listing_json(listing);
}

Json handle_purge_trashed_project(AppState& state, const std::string& id, const QueryMap& query) {
    const int64_t project_fk = parse_int_segment(id);
    const bool force = trash_force_flag(query);
    run_db(state, [&](Connection& conn) {
        // With force the project only has to exist, so an active one can be purged as well;
        // without it, it must be in the trash.
        if (force) {
            if (!core::project_exists(conn, project_fk)) throw ServiceError::project_not_found(project_fk);
        } else {
            core::require_trashed_project(conn, project_fk);
        }
        purge_project_rows(conn, project_fk);
    });
    // Runs after the rows are gone, so a purge that fails above leaves the history in place. The
    // connection is unused; run_db is entered for the library lock.
    run_db(state, [&](Connection&) { remove_project_history(project_fk); });
    Json out = Json::object();
    out["ok"] = true;
    out["hard_deleted_project_id"] = project_fk;
    return out;
}

Json handle_purge_trashed_paper(AppState& state, const std::string& sid, const QueryMap& query) {
    const bool force = trash_force_flag(query);
    run_db(state, [&](Connection& conn) {
        if (force) {
            core::find_paper_by_source_id(conn, sid);
        } else {
            core::require_trashed_root(conn, sid);
        }
        const auto stored = core::resolve_paper_ref(conn, core::PaperRef::source_id(sid));
        // With nothing stored under this id there is nothing to purge, and the request is still
        // answered as ok.
        if (!stored) return;
        // purge_paper runs first, as the argument, and returns the file paths; files are therefore
        // touched only once the purge has succeeded.
        remove_purged_files(state, core::purge_paper(conn, *stored));
    });
    Json out = Json::object();
    out["ok"] = true;
    out["hard_deleted"] = sid;
    return out;
}

Json handle_restore_trashed_project(AppState& state, const std::string& id) {
    const int64_t project_fk = parse_int_segment(id);
    run_db(state, [&](Connection& conn) {
        // The trash check comes before the status change in the same run_db call, so a project
        // that is not in the trash is refused before its status is written.
        core::require_trashed_project(conn, project_fk);
        core::set_project_status(conn, project_fk, core::ProjectStatus::Active);
    });
    Json out = Json::object();
    out["ok"] = true;
    out["restored_project_id"] = project_fk;
    return out;
}

Json handle_restore_trashed_paper(AppState& state, const std::string& sid) {
    const auto restored = run_db(state, [&](Connection& conn) {
        core::require_trashed_root(conn, sid);
        return core::restore_paper(conn, core::PaperRef::source_id(sid));
    });
    Json out = Json::object();
    out["ok"] = true;
    out["restored"] = sid;
    // The path and project ids come from the restore's own result, so the caller learns what the
    // paper has after its return.
    out["pdf_path"] = base::json_or_null(restored.pdf_path);
    out["project_fks"] = restored.project_fks;
    return out;
}

}  // namespace norvex::server
