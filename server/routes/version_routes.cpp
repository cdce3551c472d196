// The version and ORCID groups. The check and the back-fill run here because they ask outside
// services between their database steps; each admits one run at a time in the process.

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/batch_lookups.hpp"
#include "core/sources/crossref.hpp"
#include "server/handlers/sources.hpp"
#include "server/handlers/versions.hpp"
#include "server/routes/groups.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {
namespace {

// Answers the version and ORCID routes, two of which run a whole job inside the request. Such a
// job checks its limit, takes its flag, reads candidates from the database, asks the outside
// services, then hands candidates and findings together to a second database step that writes
// them. Each job has its own flag, so a version check and an ORCID backfill can overlap, while a
// second run of the same job gets a 409.
std::atomic<bool> version_check_flag{false};
std::atomic<bool> orcid_backfill_flag{false};

// Holds an in-progress flag for one request and clears it however the request ends.
class SingleFlight {
public:
    // The exchange sets the flag and reads its old value in one step, so two requests cannot both
    // find it clear. A refused request throws from the constructor, so its destructor never runs
    // and the flag stays set for the run that holds it.
    SingleFlight(std::atomic<bool>& flag, const char* busy) : flag_(flag) {
        if (flag_.exchange(true)) throw RouteError(409, busy);
    }
    ~SingleFlight() { flag_.store(false); }
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Turns a core::ServiceError from `f` into a RouteError; other exceptions pass through.
// decltype(auto) keeps the exact return type of `f`, void included.
template <typename F>
decltype(auto) or_route_error(F&& f) {
    try {
        return f();
    } catch (const core::ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
}

Json check_versions(const RouteCall& c) {
    int64_t limit = wire::VersionsCheckBody::read_optional(c.body()).limit;
    or_route_error([&] { return core::validate_version_check_limit(limit); });
    SingleFlight flight(version_check_flag, "version check already in progress");
    auto candidates = or_route_error([&] { return db_version_check_candidates(c.state, limit); });
    std::vector<core::SourcePaper> fetched;
    if (!candidates.empty()) {
        std::vector<std::string> ids;
        for (const auto& cand : candidates) ids.push_back(cand.source_id);
        fetched = or_route_error([&] { return core::arxiv_query_many(ids); });
    }
    auto applied = or_route_error([&] { return db_record_version_checks(c.state, candidates, fetched); });
    wire::VersionCheckAnswer answer;
    answer.checked = candidates.size();
    for (auto& a : applied) answer.new_versions.push_back({a.source_fk, std::move(a.source_id), std::move(a.title), a.version});
    return answer.to_json();
}

Json backfill_orcids(const RouteCall& c) {
    int64_t limit = wire::OrcidBackfillBody::read_optional(c.body()).limit;
    or_route_error([&] { return core::validate_version_check_limit(limit); });
    SingleFlight flight(orcid_backfill_flag, "an ORCID backfill is already in progress");
    auto candidates = or_route_error([&] { return db_orcid_backfill_candidates(c.state, limit); });
    // A set, so three candidates with the same DOI cost one lookup per service, while `checked`
    // still counts 3.
    std::set<std::string> dois;
    for (const auto& cand : candidates) dois.insert(cand.doi);
    std::map<std::string, std::vector<core::SourcePaper>> papers;
    int64_t errored = 0;
    for (const auto& doi : dois) {
        std::vector<core::SourcePaper> found;
        bool failed = false;
        // A Crossref failure does not end the pass: OpenAlex is still asked about the same DOI,
        // and what it finds is kept.
        try {
            if (auto p = core::crossref_lookup_doi(doi, core::read_env_setting("CROSSREF_MAILTO"))) found.push_back(*p);
        } catch (const core::ServiceError&) {
            failed = true;
        }
        try {
            found.push_back(core::openalex_lookup_doi(doi, core::read_env_setting("OPENALEX_MAILTO")));
        } catch (const core::ServiceError& e) {
            // OpenAlex reports an unknown DOI by throwing; that is an answer, so it does not count
            // as a failure.
            if (e.kind() != core::ServiceError::OpenAlexNotFound) failed = true;
        }
        // Counted once per DOI: if both services fail, `errored` grows by 1, not 2.
        if (failed) ++errored;
        papers[doi] = std::move(found);
    }
    auto updated = or_route_error([&] { return db_backfill_author_orcids(c.state, candidates, papers); });
    wire::OrcidBackfillAnswer answer;
    answer.checked = candidates.size();
    for (auto& u : updated) answer.updated.push_back({u.author_fk, std::move(u.full_name), std::move(u.doi)});
    answer.errored = errored;
    return answer.to_json();
}

}  // namespace

std::span<const Route> version_routes() {
    // Static, so the array the returned span points into outlives this call.
    static const Route kRoutes[] = {
        {"GET", "/api/versions/new", [](const RouteCall& c) { return handle_list_new_versions(c.state); }},
        {"POST", "/api/versions/ack", [](const RouteCall& c) { return handle_ack_new_version(c.state, c.body()); }},
        {"POST", "/api/versions/check", check_versions},
    };
    return kRoutes;
}

std::span<const Route> orcid_routes() {
    static const Route kRoutes[] = {
        {"POST", "/api/orcid/backfill", backfill_orcids},
    };
    return kRoutes;
}

}  // namespace norvex::server
