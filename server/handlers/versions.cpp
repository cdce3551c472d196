/*
 * Lists the papers flagged with a newer version, acknowledges a flag, and supplies the two
 * database steps of a version check. Each function makes a single with_app_db call of its own: the
 * check reads its candidates in one and records the fetched papers in another, so neither call
 * spans the fetch between them.
 */
#include "server/handlers/versions.hpp"

#include "server/handlers/ok_answer.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

Json handle_list_new_versions(AppState& state) {
    auto rows = core::with_app_db(*state.db, [](base::sql::Connection& c) { return core::list_new_versions(c); });
    wire::NewVersionsAnswer answer;
    // The strings are moved out of the rows, which are not read again.
    for (auto& r : rows) answer.new_versions.push_back({r.source_fk, std::move(r.source_id), std::move(r.title), r.new_version});
    return answer.to_json();
}

Json handle_ack_new_version(AppState& state, const std::optional<Json>& body) {
    // The body is read first, so one that fails to read changes nothing in the library.
    auto b = wire::VersionsAckBody::read(body);
    core::with_app_db(*state.db, [&](base::sql::Connection& c) { core::acknowledge_new_version(c, b.source_fk); });
    return ok_answer(true);
}

std::vector<core::VersionCandidate> db_version_check_candidates(AppState& state, int64_t limit) {
    return core::with_app_db(*state.db,
                             [&](base::sql::Connection& c) { return core::version_check_candidates(c, limit); });
}

std::vector<core::AppliedVersion> db_record_version_checks(AppState& state,
                                                           const std::vector<core::VersionCandidate>& candidates,
                                                           const std::vector<core::SourcePaper>& fetched) {
    return core::with_app_db(*state.db, [&](base::sql::Connection& c) {
        return core::apply_version_checks(c, candidates, fetched);
    });
}

}  // namespace norvex::server
