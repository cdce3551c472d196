/*
 * Answers a request for one paper's full text: it looks the paper up, then either reports what the
 * row already holds or fetches the source now. Failures of the lookup leave as RouteError.
 */
#include "server/routes/full_text_route.hpp"

#include "core/error/service_error.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "server/router/query.hpp"
#include "server/wire/answers.hpp"

namespace norvex::server {

Json post_paper_full_text(AppState& state, const std::string& source_id, const QueryMap& query,
                          const SourceDownloader& download) {
    std::optional<core::PaperRow> row;
    try {
        row = core::with_app_db(*state.db, [&](base::sql::Connection& conn) {
            return core::service_call([&] { return core::get_paper(conn, core::PaperRef::source_id(source_id)); });
        });
    } catch (const core::ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
    if (!row) throw RouteError::from_service_error(core::ServiceError(core::ServiceError::PaperNotFound, source_id));
    // With downloaded_source set and no "force", the answer comes from the row and download is not
    // used. A row without it is fetched whatever "force" says.
    core::FullTextRefresh outcome = row->downloaded_source && !query_param_bool(query, "force")
                                        ? core::already_indexed_refresh(*row)
                                        : fetch_full_text(state, *row, download);
    return wire::full_text_result_json(
        wire::FullTextAnswer{outcome.source_id, outcome.version, outcome.indexed, outcome.chars, outcome.reason});
}

}  // namespace norvex::server
