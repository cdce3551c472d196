#pragma once

// The library side of the full-text worker and of the manual full-text fetch: which papers
// still need their TeX source, which of them is due, and storing an extracted text.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/sql/sql.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/queries/full_text.hpp"
#include "core/storage/rows.hpp"

namespace norvex::server {

using FullTextQueue = std::deque<std::string>;

struct FullTextRetry {
    // None: parked, not tried again while the process runs.
    std::optional<std::chrono::steady_clock::time_point> next_attempt;
    uint32_t attempts = 0;
};
using FullTextRetryMap = std::unordered_map<std::string, FullTextRetry>;

// Appends the pending arXiv papers, oldest publication first; a failure is logged and leaves
// the queue as it was.
void full_text_work_list(base::sql::Connection& conn, FullTextQueue& queue);

// Pops ids until one is due and still pending; none when the queue runs dry.
std::optional<core::PaperRow> next_full_text_candidate(base::sql::Connection& conn, FullTextQueue& queue,
                                                       const FullTextRetryMap& retries,
                                                       std::chrono::steady_clock::time_point now);

// refresh_full_text under the library lock.
core::FullTextRefresh db_store_full_text(core::AppState& state, const core::FullTextUpdate& update);

}  // namespace norvex::server
