#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/queries/authors.hpp"

namespace norvex::core {

// A stored arXiv paper to ask about, with the highest version stored.
struct VersionCandidate {
    int64_t source_fk = 0;
    std::string source_id;
    int64_t max_version = 0;
};

// A flagged paper: a check stored `new_version` and the user has not acknowledged it.
struct NewVersionRow {
    int64_t source_fk = 0;
    std::string source_id;
    std::string title;
    int64_t new_version = 0;
};

// A newer version that a check run stored.
struct AppliedVersion {
    std::string source_id;
    std::string title;
    int64_t source_fk = 0;
    int64_t version = 0;
};

inline constexpr int64_t kMaxVersionCheckBatch = 100;

std::vector<NewVersionRow> collect_version_check_rows(base::sql::Statement& st);

// Active arXiv papers, never checked ones first (by key), then the longest unchecked; the
// limit is clamped to 1..=100.
std::vector<VersionCandidate> version_check_candidates(base::sql::Connection& conn, int64_t limit);

// Stamps the check time; a new version replaces the flag, none keeps a pending one.
void record_version_check(base::sql::Connection& conn, int64_t source_fk, std::optional<int64_t> new_version);

// At most 100 flags of active papers, most recently checked first.
std::vector<NewVersionRow> list_new_versions(base::sql::Connection& conn);

// NotFound "no new version flagged for this paper" when nothing is pending.
void acknowledge_new_version(base::sql::Connection& conn, int64_t source_fk);

// Authors without ORCID, each once, with the DOI of one of their papers, in random order.
std::vector<OrcidCandidate> orcid_backfill_candidates(base::sql::Connection& conn, int64_t limit);

// The end of a check run: stores every newer version arXiv reported (flagging it) and stamps
// the others. Never fails; a paper whose handling fails is passed over.
std::vector<AppliedVersion> apply_version_checks(base::sql::Connection& conn,
                                                 const std::vector<VersionCandidate>& candidates,
                                                 const std::vector<SourcePaper>& fetched);

// The batch size when it lies in 1..=100, else Validation "limit must be between 1 and 100".
int64_t validate_version_check_limit(int64_t limit);

}  // namespace norvex::core
