/*
 * Attaches an uploaded PDF to a library paper and checks the project an import wants to go into.
 * Both functions do their database work inside one run_db call and report a refusal by throwing.
 * An upload finds the paper, checks the bytes and the target path, writes the file and only then
 * marks it in the database, so a record is made only for a file that was written.
 */
#include "server/handlers/uploads.hpp"

#include <system_error>

#include "base/files.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"

namespace fs = std::filesystem;

namespace norvex::server {

using core::RouteError;
using core::ServiceError;

Json db_upload_pdf(AppState& state, std::string_view source_id, std::string_view pdf_bytes, uint64_t storage_limit) {
    const fs::path pdf_dir = state.pdf_dir;
    run_db(state, [&](base::sql::Connection& conn) {
        std::optional<core::PaperRow> paper;
        try {
            paper = core::get_paper(conn, core::PaperRef::source_id(std::string(source_id)));
        } catch (const ServiceError& e) {
            throw RouteError::from_service_error(e);
        }
        if (!paper) throw RouteError::from_service_error(ServiceError(ServiceError::PaperNotFound, std::string(source_id)));
        if (pdf_bytes.size() < 4 || !pdf_bytes.starts_with("%PDF")) throw RouteError(400, "Not a valid PDF");

        const fs::path file = pdf_dir / core::pdf_file_name(paper->source_id, paper->version);
        // A file name holding a path separator would give the file another parent than pdf_dir;
        // such an id is refused before the limit check and any write.
        if (file.parent_path() != pdf_dir) throw RouteError(400, "Invalid source_id");
        try {
            core::check_pdf_save_limit(pdf_dir, pdf_bytes.size(), storage_limit);
        } catch (const ServiceError& e) {
            throw RouteError::from_service_error(e);
        }
        try {
            // The folder is made only once the limit check has passed, so a refused upload does
            // not create it.
            base::create_dirs(pdf_dir, 0777);
        } catch (const std::system_error& e) {
            throw RouteError(500, pdf_dir.string() + ": " + e.code().message());
        }
        try {
            base::write_file_atomic(file, pdf_bytes);
        } catch (const std::system_error& e) {
            throw RouteError(500, file.string() + ": " + e.code().message());
        }
        // Reached only when the write succeeded, so a failed write reports no size.
        core::record_pdf_size(file, pdf_bytes.size());
        try {
            core::mark_pdf_saved(conn, {file.string(), paper->source_id, paper->version});
        } catch (const ServiceError& e) {
            // A file the database did not mark is removed before the 500 goes out.
            core::delete_pdf_file(file);
            throw RouteError(500, e.display());
        }
    });
    return ok_answer(true);
}

void db_check_import_project(AppState& state, std::optional<int64_t> project_id) {
    if (!project_id) return;
    run_db(state, [&](base::sql::Connection& conn) { core::require_active_project(conn, *project_id); });
}

}  // namespace norvex::server
