// The metadata-source group: look papers up at arXiv, Crossref, OpenAlex and the DOI
// resolvers, and store what was found when asked. The fetches run here, outside the library
// lock; only the storing goes through the database steps.

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "core/formats/identifiers.hpp"
#include "core/sources/doi_resolve.hpp"
#include "core/sources/source_search.hpp"
#include "core/sources/work_lookup.hpp"
#include "server/handlers/sources.hpp"
#include "server/routes/groups.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {
namespace {

using core::ServiceError;
using core::SourcePaper;

// The emptiness check looks at the raw length only, so a value of blanks passes and reaches
// the source as an empty text.
std::string required_text(const std::string& raw, std::string_view field) {
    // Only a raw length of zero is refused here. Three blanks pass and come out as an empty text,
    // which the DOI resolver then refuses with its own 400.
    if (raw.empty()) throw RouteError(422, std::string(field) + " must not be empty");
    return std::string(base::trim(raw));
}

// The value is checked while still signed and 64 bits wide, so -1 or a huge number is refused
// instead of wrapping round. Once it is within 1 to 100 the cast cannot lose anything.
uint32_t checked_max_results(int64_t max_results) {
    if (max_results < 1 || max_results > 100) throw RouteError(422, "max_results must be between 1 and 100");
    return static_cast<uint32_t>(max_results);
}

// Unlike a fetch by id, a failed search is not sorted by kind here: each ServiceError goes through
// the one upstream conversion. Other exceptions pass through untouched.
std::vector<SourcePaper> search_or_502(std::string_view source, const std::string& query, std::string_view sort,
                                       uint32_t max_results) {
    try {
        return core::search_sources(source, query, sort, max_results);
    } catch (const ServiceError& e) {
        throw upstream_error_answer(e);
    }
}

// Gives one item per paper in the order the source ranked them.
std::vector<wire::SearchResult> search_results(const std::vector<SourcePaper>& papers) {
    std::vector<wire::SearchResult> out;
    out.reserve(papers.size());
    for (const SourcePaper& p : papers) out.push_back(core::to_arxiv_search_item(p));
    return out;
}

// Returns what the database step reports as stored; callers that answer an id take it from there
// and not from the request.
core::StoredVersion store_paper(AppState& state, const SourcePaper& paper) {
    try {
        return db_insert_paper(state, paper);
    } catch (const ServiceError& e) {
        throw RouteError::from_service_error(e);
    }
}

// A fetch by id answers its own not-found (and, for OpenAlex, refused-id) kinds with their
// carried message; every other failure is the service's problem, 502.
SourcePaper fetch_or_answer(std::string_view source, const std::string& id) {
    try {
        return core::fetch_work_by_id(source, id);
    } catch (const ServiceError& e) {
        // The known kinds pass on their bare message, such as "Paper 'W404' not found on
        // OpenAlex." as a 404. A new kind that nobody adds here falls to the default and becomes a
        // 502.
        switch (e.kind()) {
            case ServiceError::ArxivNotFound:
            case ServiceError::OpenAlexNotFound: throw RouteError(404, e.message());
            case ServiceError::OpenAlexInput: throw RouteError(400, e.message());
            default: throw RouteError(502, e.display());
        }
    }
}

// Looks up only and stores nothing. A ServiceError from the resolver is not caught here, so it
// leaves the handler with its kind intact.
Json doi_resolve(const RouteCall& c) {
    auto body = wire::DoiResolveBody::read(c.body());
    std::string doi = required_text(body.doi, "doi");
    return wire::DoiResolveAnswer{core::source_resolve_doi(doi)}.to_json();
}

Json doi_save(const RouteCall& c) {
    auto body = wire::DoiSaveBody::read(c.body());
    std::string doi = required_text(body.doi, "doi");
    // The lookup has to succeed before anything is stored, so a failed one leaves the library as
    // it was.
    SourcePaper paper = core::source_resolve_doi(doi);
    store_paper(c.state, paper);
    // The paper is moved only now because storing still reads it. The answer carries the resolved
    // paper with its id prefix kept, such as doi:10.1000/crossref.demo.
    return wire::DoiSaveAnswer{std::move(paper)}.to_json();
}

Json openalex_save(const RouteCall& c) {
    auto body = wire::OpenAlexSaveBody::read(c.body());
    std::string id = required_text(body.source_id, "source_id");
    SourcePaper paper = fetch_or_answer("openalex", id);
    // The answer uses the id as stored, without its prefix: openalex:W2741809807 is answered as
    // W2741809807.
    core::StoredVersion stored = store_paper(c.state, paper);
    return wire::SourceSaveAnswer{core::strip_id_scheme(stored.source_id)}.to_json();
}

// The hits of a source search with which of them the library holds (after saving them all
// when `save` is set).
Json source_search_answer(const RouteCall& c, std::string_view source, const std::string& query, std::string_view sort,
                          uint32_t max_results, bool save) {
    // Runs before the search, so a sort the source does not offer costs no request to the service.
    check_search_sort(source, sort);
    std::vector<SourcePaper> papers = search_or_502(source, query, sort, max_results);
    wire::SourceSearchAnswer answer;
    // With save set, this stores the hits before it reports ids, so the new papers count as held
    // too.
    answer.saved_source_ids = db_search_results_step(c.state, papers, save);
    answer.results = search_results(papers);
    return answer.to_json();
}

Json openalex_search(const RouteCall& c) {
    auto body = wire::OpenAlexSearchBody::read(c.body());
    std::string query = required_text(body.query, "query");
    uint32_t max_results = checked_max_results(body.max_results);
    // The fixed false means that hits are compared with the library but not added to it.
    return source_search_answer(c, "openalex", query, body.sort, max_results, false);
}

Json crossref_search(const RouteCall& c) {
    auto body = wire::CrossrefSearchBody::read(c.body());
    std::string query = required_text(body.query, "query");
    uint32_t max_results = checked_max_results(body.max_results);
    // Goes to the source directly and skips the library step, which is why this answer has no
    // saved ids. The body carries no sort, so relevance is fixed here.
    std::vector<SourcePaper> papers = search_or_502("crossref", query, "relevance", max_results);
    return wire::CrossrefSearchAnswer{search_results(papers)}.to_json();
}

Json arxiv_fetch(const RouteCall& c) {
    auto body = wire::ArxivFetchBody::read(c.body());
    std::string id = required_text(body.source_id, "source_id");
    SourcePaper paper = fetch_or_answer("arxiv", id);
    wire::ArxivFetchAnswer answer;
    // Starts with the id as fetched; when saving, the next line replaces it with the id the
    // library stored.
    answer.source_id = core::strip_id_scheme(paper.source_id);
    if (body.save) answer.source_id = core::strip_id_scheme(store_paper(c.state, paper).source_id);
    answer.paper = core::to_arxiv_search_item(paper);
    // Echoing the request is accurate, because a failed store has already thrown before this
    // point.
    answer.saved = body.save;
    return answer.to_json();
}

Json arxiv_search(const RouteCall& c) {
    auto body = wire::ArxivSearchBody::read(c.body());
    std::string query = required_text(body.query, "query");
    uint32_t max_results = checked_max_results(body.max_results);
    // The only search that lets the request decide whether the hits are stored.
    return source_search_answer(c, "arxiv", query, body.sort, max_results, body.save);
}

}  // namespace

std::span<const Route> source_routes() {
    // Static, so that the span handed out keeps pointing at a live array.
    static const Route kRoutes[] = {
        {"POST", "/api/doi/save", doi_save},
        {"POST", "/api/doi/resolve", doi_resolve},
        {"POST", "/api/openalex/save", openalex_save},
        {"POST", "/api/openalex/search", openalex_search},
        {"POST", "/api/crossref/search", crossref_search},
        {"POST", "/api/arxiv/fetch", arxiv_fetch},
        {"POST", "/api/arxiv/search", arxiv_search},
    };
    return kRoutes;
}

}  // namespace norvex::server
