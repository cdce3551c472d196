#pragma once

// The home page's library figures, the category list, and the stored PDF files: their list
// with sizes on disk, deleting one paper's PDFs, and where one version's PDF lies.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/stats.
Json handle_get_stats(AppState& state);
// GET /api/categories.
Json handle_list_categories(AppState& state);
// GET /api/pdfs: the 200 largest stored files.
Json handle_list_pdfs(AppState& state);
// DELETE /api/pdfs/{source_id}.
Json handle_delete_pdf(AppState& state, const std::string& sid);
// GET /api/papers/{source_id}/pdf-path: query "version".
Json handle_get_pdf_path(AppState& state, const std::string& sid, const QueryMap& query);

}  // namespace norvex::server
