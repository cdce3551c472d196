#pragma once

// A paper's reading status across the reading lists that hold it, its notes and its PDF
// annotations.

#include <string>

#include "base/json.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// PUT /api/reading-status/{source_id}: body `ReadingStatusPutBody`.
Json handle_put_reading_status(AppState& state, const std::string& sid, const std::optional<Json>& body);
// GET /api/reading-status.
Json handle_list_reading_statuses(AppState& state);

// GET /api/notes: query "source_id" (required), "project_id", "all_projects".
Json handle_list_notes(AppState& state, const QueryMap& query);
// GET /api/notes/{id}.
Json handle_get_note(AppState& state, const std::string& id);
// POST /api/notes: body `NoteCreateBody`.
Json handle_create_note(AppState& state, const std::optional<Json>& body);
// PATCH /api/notes/{id}: body `NoteUpdateBody`.
Json handle_update_note(AppState& state, const std::string& id, const std::optional<Json>& body);
// DELETE /api/notes/{id}: an editor project's note takes its vault folder with it.
Json handle_delete_note(AppState& state, const std::string& id);

// GET /api/annotations: query "source_id" (required), "project_id", "all_projects".
Json handle_list_annotations(AppState& state, const QueryMap& query);
// POST /api/annotations: body `AnnotationCreateBody`.
Json handle_create_annotation(AppState& state, const std::optional<Json>& body);
// PATCH /api/annotations/{id}: body `AnnotationUpdateBody`.
Json handle_update_annotation(AppState& state, const std::string& id, const std::optional<Json>& body);
// DELETE /api/annotations/{id}.
Json handle_delete_annotation(AppState& state, const std::string& id);

}  // namespace norvex::server
