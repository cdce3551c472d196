#pragma once

// The database side of the upload routes: a PDF attached to a paper already in the library, and
// the project check an import makes before anything is extracted or fetched.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// PUT /api/papers/{source_id}/pdf after the body was decoded. The paper is found by the
// canonical form of the id, and its stored source id names the file and the record, so a bare
// arXiv id reaches the same file as its "arxiv:" form. The file is replaced whole (written
// beside it and renamed), so a failed write never leaves a broken PDF recorded. A PDF that would
// take the stored PDFs past `storage_limit` bytes is refused (413) before anything is written.
Json db_upload_pdf(AppState& state, std::string_view source_id, std::string_view pdf_bytes, uint64_t storage_limit);

// ProjectNotFound or ProjectDeleted for a project an import cannot go into; nothing without one.
void db_check_import_project(AppState& state, std::optional<int64_t> project_id);

}  // namespace norvex::server
