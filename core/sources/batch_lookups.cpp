/*
 * Answers two kinds of lookup: many arXiv ids in a single export API request, and one DOI at
 * OpenAlex. Both build a URL, fetch it through a client that spaces requests, turn a status
 * outside 2xx into a ServiceError and hand the body to the parser of that source. An empty id list
 * ends before any request.
 */
#include "core/sources/batch_lookups.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/http/http.hpp"
#include "base/json.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/url.hpp"
#include "core/sources/arxiv_atom.hpp"
#include "core/sources/arxiv_client.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"
#include "core/sources/openalex.hpp"

namespace norvex::core {

std::vector<SourcePaper> arxiv_query_many(const std::vector<std::string>& source_ids) {
    std::optional<std::string> list = arxiv_id_list(source_ids);
    if (!list) return {};
    // Counted from the joined list, not from `source_ids`, because empty ids are dropped and the
    // list is capped. Two commas mean three ids.
    size_t count = static_cast<size_t>(std::count(list->begin(), list->end(), ',')) + 1;
    std::string url = base::http::append_query(source_endpoints().arxiv_export_base() + "/api/query",
                                               {{"id_list", *list}, {"max_results", std::to_string(count)}});
    base::http::Response response = arxiv_get(url, data_dir());
    if (response.status() < 200 || response.status() > 299) {
        throw ServiceError(ServiceError::Upstream, fmt::format("arXiv version query failed: HTTP {}", response.status()));
    }
    return parse_arxiv_atom(read_arxiv_body(response));
}

SourcePaper openalex_lookup_doi(std::string_view doi, std::string_view contact) {
    SourceEndpoints e = source_endpoints();
    std::string url = fmt::format("{}/works", e.openalex_base);
    std::string reason;
    // Only the configured base address is checked here; the DOI is added afterwards as an encoded
    // query value, so it cannot cause this error.
    if (!parse_url(url, &reason)) {
        throw ServiceError(ServiceError::OpenAlexInput, fmt::format("bad OpenAlex DOI filter URL: {}", reason));
    }
    url = base::http::append_query(
        url, {{"filter", fmt::format("doi:{}", doi)}, {"select", kOpenAlexSelect}, {"per_page", "1"}});
    base::http::Response r = paced_get(url, {e.openalex_host}, {{"User-Agent", default_user_agent(contact)}});
    if (r.status() < 200 || r.status() > 299) {
        throw ServiceError(ServiceError::OpenAlexHttp, fmt::format("OpenAlex DOI lookup failed: HTTP {}", r.status()));
    }
    base::Json answer;
    // Covers reading as well as parsing, so a connection lost midway and a body that is not JSON
    // end in the same kind of error.
    try {
        answer = base::parse_json(r.read_all());
    } catch (const std::exception& err) {
        throw ServiceError(ServiceError::OpenAlexHttp, fmt::format("OpenAlex DOI lookup failed: {}", err.what()));
    }
    // A body that is no object, a missing "results", one that is not an array and an empty one all
    // end as not found. The check also guarantees that element 0 exists below.
    const base::Json* results = answer.is_object() && answer.contains("results") ? &answer["results"] : nullptr;
    if (!results || !results->is_array() || results->empty()) {
        throw ServiceError(ServiceError::OpenAlexNotFound, fmt::format("No OpenAlex work found for DOI '{}'", doi));
    }
    return openalex_work_to_paper((*results)[0]);
}

}  // namespace norvex::core
