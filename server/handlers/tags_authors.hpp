#pragma once

// Tags (listing, one tag's page, creating, deleting everywhere, and a paper's tags) and authors
// (listing, one author's page, editing, deleting, linking to paper versions, and merging
// duplicates into one).

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/tags.
Json handle_list_tags(AppState& state);
// GET /api/tags/{label}.
Json handle_get_tag(AppState& state, const std::string& label);
// POST /api/tags: body `TagCreateBody`.
Json handle_create_tag(AppState& state, const std::optional<Json>& body);
// DELETE /api/tags/{tag_id}: the tag leaves every paper version and project in one transaction.
Json handle_delete_tag(AppState& state, const std::string& id);
// POST /api/papers/{source_id}/tags: body `PaperTagsBody`.
Json handle_add_paper_tags(AppState& state, const std::string& sid, const std::optional<Json>& body);
// DELETE /api/papers/{source_id}/tags: body `PaperTagsBody`.
Json handle_remove_paper_tags(AppState& state, const std::string& sid, const std::optional<Json>& body);

// GET /api/authors: query "exclude_single".
Json handle_list_authors(AppState& state, const QueryMap& query);
// GET /api/authors/{id}.
Json handle_get_author(AppState& state, const std::string& id);
// GET /api/authors/{id}/merge-candidates.
Json handle_author_merge_candidates(AppState& state, const std::string& id);
// POST /api/authors/{id}/merge: body `AuthorMergeBody`.
Json handle_merge_authors(AppState& state, const std::string& id, const std::optional<Json>& body);
// PATCH /api/authors/{id}: body `AuthorUpdateBody`.
Json handle_update_author(AppState& state, const std::string& id, const std::optional<Json>& body);
// DELETE /api/authors/{id}.
Json handle_delete_author(AppState& state, const std::string& id);
// POST /api/authors/{id}/papers/{paper_id}.
Json handle_link_author_paper(AppState& state, const std::string& id, const std::string& paper_id);
// DELETE /api/authors/{id}/papers/{paper_id}: from every version of that work.
Json handle_unlink_author_paper(AppState& state, const std::string& id, const std::string& paper_id);

}  // namespace norvex::server
