#pragma once

// Moving papers in and out: a BibTeX file into the library, a project to a text format on this
// machine's disk.

#include <optional>
#include <string>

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

}  // namespace norvex::server
