#pragma once

// The write routes of one paper (edit, merge, trash, leave every project), the check which ids
// are already saved, and the two cross-version reads of the paper page: its versions and the
// other papers that share its DOI.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// PUT /api/papers/sfk/{sfk}: body `RepairFields`; rewrites the latest version by hand.
Json handle_repair_paper(AppState& state, const std::string& sfk, const std::optional<Json>& body);
// POST /api/papers/sfk/{sfk}/merge: body `PaperMergeBody`; the path names the paper that stays.
Json handle_merge_papers(AppState& state, const std::string& sfk, const std::optional<Json>& body);
// DELETE /api/papers/{source_id}: moves the paper to the trash.
Json handle_delete_paper(AppState& state, const std::string& sid);
// DELETE /api/papers/sfk/{sfk}/projects.
Json handle_remove_paper_from_projects(AppState& state, const std::string& sfk);
// POST /api/papers/saved: body `PaperSavedBody`.
Json handle_check_saved_papers(AppState& state, const std::optional<Json>& body);
// GET /api/papers/sfk/{sfk}/versions.
Json handle_list_paper_versions(AppState& state, const std::string& sfk);
// GET /api/papers/sfk/{sfk}/doi-candidates.
Json handle_list_doi_candidates(AppState& state, const std::string& sfk);

}  // namespace norvex::server
