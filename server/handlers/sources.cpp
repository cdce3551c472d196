/*
 * Guards and database steps for searches against outside paper sources. A search's sort word is
 * checked first, a failed search becomes a 502, and fetched results go through
 * db_search_results_step, which may store them and answers which ones the library holds. The
 * functions that take AppState each wrap their work in one run_db call. The search step also turns
 * ServiceError into RouteError itself, while the paper and ORCID steps let it pass to their
 * caller.
 */
#include "server/handlers/sources.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/formats/identifiers.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/version_checks.hpp"
#include "server/handlers/frame.hpp"

namespace norvex::server {

using base::sql::Connection;

namespace {

constexpr std::array<std::string_view, 4> kArxivSorts = {"relevance", "newest", "oldest", "lastUpdated"};
constexpr std::array<std::string_view, 4> kOpenAlexSorts = {"relevance", "newest", "oldest", "citations"};

// decltype(auto) hands back exactly what the callable returns. Exceptions other than ServiceError
// pass through unchanged.
template <typename F>
decltype(auto) as_route_error(F&& f) {
    try {
        return f();
    } catch (const core::ServiceError& e) {
        throw core::RouteError::from_service_error(e);
    }
}

}  // namespace

void check_search_sort(std::string_view source, std::string_view sort) {
    // A null pointer stands for a source without a fixed list. For example, "citations" passes for
    // "openalex" but gives 422 for "arxiv".
    const std::array<std::string_view, 4>* allowed = source == "arxiv"      ? &kArxivSorts
                                                     : source == "openalex" ? &kOpenAlexSorts
                                                                            : nullptr;
    if (allowed == nullptr) return;
    if (std::find(allowed->begin(), allowed->end(), sort) == allowed->end()) {
        throw core::RouteError(422, fmt::format("Invalid sort value: \"{}\"", sort));
    }
}

core::RouteError upstream_error_answer(const core::ServiceError& e) { return core::RouteError(502, e.display()); }

std::vector<std::string> db_mark_search_results(Connection& conn, const std::vector<core::SourcePaper>& results,
                                                bool save) {
    // Saving has to come before the lookup below, so that papers stored by this very call are
    // reported as saved too.
    if (save) core::save_papers_batch(conn, results);
    std::vector<std::string> ids;
    ids.reserve(results.size());
    for (const core::SourcePaper& p : results) ids.push_back(p.source_id);
    std::vector<std::string> saved = core::saved_source_ids(conn, ids);
    // The lookup is given the ids as they stand in the results; the prefix is cut only from what
    // it returns.
    for (std::string& id : saved) id = core::strip_id_scheme(id);
    return saved;
}

std::vector<std::string> db_search_results_step(AppState& state, const std::vector<core::SourcePaper>& results,
                                                bool save) {
    if (results.empty()) return {};
    return as_route_error(
        [&] { return run_db(state, [&](Connection& conn) { return db_mark_search_results(conn, results, save); }); });
}

core::StoredVersion db_insert_paper(AppState& state, const core::SourcePaper& paper) {
    return run_db(state, [&](Connection& conn) { return core::insert_paper(conn, paper); });
}

std::vector<core::OrcidCandidate> db_orcid_backfill_candidates(AppState& state, int64_t limit) {
    return run_db(state, [&](Connection& conn) { return core::orcid_backfill_candidates(conn, limit); });
}

std::vector<core::OrcidCandidate> db_backfill_author_orcids(
    AppState& state, const std::vector<core::OrcidCandidate>& candidates,
    const std::map<std::string, std::vector<core::SourcePaper>>& lookups) {
    return run_db(state, [&](Connection& conn) { return core::backfill_author_orcid(conn, candidates, lookups); });
}

}  // namespace norvex::server
