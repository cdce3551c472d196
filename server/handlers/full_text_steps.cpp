/*
 * Feeds full-text fetching from the library: a query fills a queue of source ids, candidates are
 * popped from it one at a time, and an extracted text is stored under the library lock. The queue
 * holds ids alone, so each row is read afresh when its turn comes and may have changed since it
 * was queued. Service errors while reading are logged, not thrown.
 */
#include "server/handlers/full_text_steps.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/error/service_error.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"

namespace norvex::server {

void full_text_work_list(base::sql::Connection& conn, FullTextQueue& queue) {
    try {
        auto ids = core::service_call([&] {
            return conn.query_values<std::string>(
                fmt::format("SELECT source_id {} ORDER BY published ASC, source_id ASC", core::FULL_TEXT_PENDING_CLAUSE));
        });
        // Reached only after the whole query has succeeded, so a failure adds no partial list. Ids
        // already queued are not filtered out.
        queue.insert(queue.end(), ids.begin(), ids.end());
    } catch (const core::ServiceError& e) {
        base::logf("[full-text] work list unavailable: {}", e.display());
    }
}

std::optional<core::PaperRow> next_full_text_candidate(base::sql::Connection& conn, FullTextQueue& queue,
                                                       const FullTextRetryMap& retries,
                                                       std::chrono::steady_clock::time_point now) {
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (auto it = retries.find(id); it != retries.end()) {
            // A parked or not yet due id is dropped, not put back, so it must be queued again to
            // get another turn. An id without a retry entry is due at once.
            if (!it->second.next_attempt || *it->second.next_attempt > now) continue;
        }
        std::optional<core::PaperRow> row;
        try {
            row = core::service_call([&] { return core::get_paper(conn, core::PaperRef::source_id(id)); });
        } catch (const core::ServiceError& e) {
            base::logf("[full-text] {} unreadable: {}", id, e.display());
            continue;
        }
        if (!row || row->downloaded_source) continue;
        return row;
    }
    return std::nullopt;
}

core::FullTextRefresh db_store_full_text(core::AppState& state, const core::FullTextUpdate& update) {
    return core::with_app_db(*state.db, [&](base::sql::Connection& conn) { return core::refresh_full_text(conn, update); });
}

}  // namespace norvex::server
