/*
 * Turns query and path text into typed values, runs one run_db call for the storage work and sends
 * the rows out as JSON. Parsing comes first, so a non-integer project or a too short search is
 * refused before the database is reached. Limits and offsets outside their range are pulled into
 * it instead of being refused. The list and the search end in the same page JSON.
 */
#include "server/handlers/papers.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "base/text.hpp"
#include "core/error/route_error.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/full_text.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/search.hpp"
#include "core/storage/rows.hpp"
#include "server/handlers/frame.hpp"
#include "server/wire/answers.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;
using core::ServiceError;

constexpr int64_t kDefaultPageSize = 200;
constexpr int64_t kMaxPageSize = 5000;
constexpr int64_t kDefaultSearchLimit = 50;
constexpr int64_t kMaxSearchLimit = 100;
constexpr size_t kMinQueryChars = 3;

// A given value is clamped to 1..max: with max 5000, 0 becomes 1 and 9000 becomes 5000. The
// fallback is used only when query_param_i64 yields no value.
int64_t clamped_limit(const QueryMap& query, int64_t fallback, int64_t max) {
    const auto v = query_param_i64(query, "limit");
    return v ? std::clamp<int64_t>(*v, 1, max) : fallback;
}

bool is_param(const QueryMap& query, std::string_view key, std::string_view value) {
    const std::string* v = query_param(query, key);
    return v != nullptr && *v == value;
}

// next_code_point moves pos forward itself, so the loop header advances only the count. "né" is
// three bytes in UTF-8 but counts as 2.
size_t code_points(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) base::next_code_point(text, pos);
    return n;
}

}  // namespace

Json handle_list_papers(AppState& state, const QueryMap& query) {
    const int64_t limit = clamped_limit(query, kDefaultPageSize, kMaxPageSize);
    const int64_t offset = std::max<int64_t>(query_param_i64(query, "offset").value_or(0), 0);
    core::PaperSort sort = core::PaperSort::Published;
    if (is_param(query, "sort", "added")) sort = core::PaperSort::Added;
    if (is_param(query, "sort", "title")) sort = core::PaperSort::Title;
    // The default direction depends on the sort, so it is set after the sort is settled: titles
    // ascend, dates descend. An explicit dir then overrides it; unknown words for sort or dir
    // leave the defaults standing.
    bool descending = sort != core::PaperSort::Title;
    if (is_param(query, "dir", "asc")) descending = false;
    if (is_param(query, "dir", "desc")) descending = true;
    std::optional<int64_t> project;
    if (const std::string* p = query_param(query, "project")) {
        project = parse_i64_text(*p);
        // Refused instead of ignored, because dropping the filter would list papers of other
        // projects as if they matched.
        if (!project) throw RouteError(422, "project must be an integer");
    }
    const auto rows = run_db(state, [&](Connection& conn) {
        return core::list_latest_papers(conn, limit, offset, project, sort, descending);
    });
    return wire::papers_page_json(rows);
}

Json handle_get_paper(AppState& state, const std::string& sid) {
    auto row = run_db(state, [&](Connection& conn) { return core::get_paper(conn, core::PaperRef::source_id(sid)); });
    if (!row) throw ServiceError(ServiceError::PaperNotFound, sid);
    return row->to_json();
}

Json handle_get_paper_by_sfk(AppState& state, const std::string& sfk, const QueryMap& query) {
    const int64_t source_fk = parse_int_segment(sfk);
    const auto version = query_version(query);
    // The paper JSON is written under the lock here, as one step with the lookup.
    return run_db(state, [&](Connection& conn) {
        if (auto row = core::query_paper_row_by_fk(conn, source_fk, version)) return row->to_json();
        // Only a miss needs to know which of the two it was.
        if (!version || !core::source_id_for_fk(conn, source_fk)) {
            throw ServiceError(ServiceError::PaperNotFound, std::to_string(source_fk));
        }
        // Reached only when a version was asked for and source_fk has a source id, so the paper is
        // known and just that version is missing.
        throw RouteError(404, "Version " + std::to_string(*version) + " not stored");
    });
}

Json handle_search_papers(AppState& state, const QueryMap& query) {
    const std::string* q = query_param(query, "q");
    // The view points into the query map, which outlives the run_db call below. A missing q
    // becomes an empty view and fails the length check like any short text.
    const std::string_view text = base::trim(q != nullptr ? std::string_view(*q) : std::string_view());
    if (code_points(text) < kMinQueryChars) {
        throw RouteError(422, "Query must contain at least 3 non-whitespace characters");
    }
    const int64_t limit = clamped_limit(query, kDefaultSearchLimit, kMaxSearchLimit);
    const auto rows = run_db(state, [&](Connection& conn) {
        // The limit is at least 1 after clamping, so the cast cannot wrap a negative number.
        return core::search_library(conn, text, static_cast<size_t>(limit));
    });
    return wire::papers_page_json(rows);
}

Json handle_list_full_text_pending(AppState& state) {
    const int64_t pending = run_db(state, [](Connection& conn) { return core::count_full_text_pending(conn); });
    Json out = Json::object();
    out["pending"] = pending;
    return out;
}

}  // namespace norvex::server
