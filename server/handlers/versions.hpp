#pragma once

// Newer arXiv versions of library papers: the flagged works, their acknowledgement, and the
// database steps of the check route around its arXiv query.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "core/storage/queries/version_checks.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/versions/new.
Json handle_list_new_versions(AppState& state);
// POST /api/versions/ack: body VersionsAckBody.
Json handle_ack_new_version(AppState& state, const std::optional<Json>& body);

std::vector<core::VersionCandidate> db_version_check_candidates(AppState& state, int64_t limit);
// Never fails for one candidate; only the library lock itself can fail.
std::vector<core::AppliedVersion> db_record_version_checks(AppState& state,
                                                           const std::vector<core::VersionCandidate>& candidates,
                                                           const std::vector<core::SourcePaper>& fetched);

}  // namespace norvex::server
