#pragma once

// Moving papers in and out: a BibTeX file into the library, a project to a text format on this
// machine's disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/export/writers.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// POST /api/papers/import/bibtex: body `ImportBibtexBody`.
Json handle_import_bibtex(AppState& state, const std::optional<Json>& body);

// GET /api/projects/{id}/export/{format}: query "dest_path", the format's writer chosen by the
// route row. Local origin only, since it writes a file named in the request.
Json handle_export_project_format(AppState& state, const RouteRequest& request, const std::string& id,
                                  core::ExportWriter writer);

// POST /api/projects/{id}/export: body `ProjectExportBody`; writes the project archive. Local
// origin only, like the text exports.
Json handle_export_project(AppState& state, const RouteRequest& request, const std::string& id,
                           const std::optional<Json>& body);

// POST /api/projects/import/preview: body `ImportPreviewBody`; what the archive holds.
Json handle_import_preview(AppState& state, const std::optional<Json>& body);

// POST /api/projects/import/commit: body `ImportCommitBody`; the archive as a new project.
Json handle_import_commit(AppState& state, const std::optional<Json>& body);

// The uploaded archive in a new file "norvex_import_<pid>_<ns>_<n>.nvproj" of the system's
// temporary folder, created exclusively; RouteError 500 when none can be made.
std::filesystem::path write_unique_temp_archive(std::string_view bytes);

// Removes from `dir` the uploaded archives that write_unique_temp_archive left when its process
// was killed before the request ended: files of that name, ours, whose process no longer runs
// (or is this one, which has made none yet when it starts). Returns how many went; a file that
// cannot be removed is left.
std::size_t remove_abandoned_temp_archives(const std::filesystem::path& dir);

}  // namespace norvex::server
