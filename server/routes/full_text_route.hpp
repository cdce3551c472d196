#pragma once

// POST /api/papers/{source_id}/full-text: fetches the paper's TeX source now, whatever the
// background worker is doing. Query "force" re-fetches a source already indexed.

#include <string>

#include "base/json.hpp"
#include "server/fulltext/full_text_worker.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

Json post_paper_full_text(AppState& state, const std::string& source_id, const QueryMap& query,
                          const SourceDownloader& download);

}  // namespace norvex::server
