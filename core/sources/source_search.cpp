/*
 * Runs one paper search at the service named by the caller and returns the hits as SourcePaper
 * records. search_sources picks the function for the source; each one turns the shared sort key
 * into the service's own terms, sends a single request for the first page, checks the status and
 * only then parses the body. Bad sort keys are refused before a request goes out. OpenAlex
 * failures carry their own error kinds, OpenAlexInput and OpenAlexHttp, while the other two use
 * Validation and Upstream.
 */
#include "core/sources/source_search.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/url.hpp"
#include "core/sources/arxiv_atom.hpp"
#include "core/sources/arxiv_client.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/crossref.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"
#include "core/sources/openalex.hpp"

namespace norvex::core {
namespace {

// arXiv takes the sort as two parameters, a field and a direction, so each key sets both: "oldest"
// becomes submittedDate with ascending. The query is passed on unchanged, which lets callers use
// arXiv's field syntax, as in "ti:strings AND au:x".
std::vector<SourcePaper> search_arxiv(std::string_view query, std::string_view sort,
                                      uint32_t max_results) {
    std::filesystem::path dir = data_dir();
    std::string by;
    std::string order;
    if (sort == "relevance") {
        by = "relevance", order = "descending";
    } else if (sort == "newest") {
        by = "submittedDate", order = "descending";
    } else if (sort == "oldest") {
        by = "submittedDate", order = "ascending";
    } else if (sort == "lastUpdated") {
        by = "lastUpdatedDate", order = "descending";
    } else {
        throw ServiceError(ServiceError::Validation,
                           fmt::format("unknown sort {}", base::debug_quote(sort)));
    }
    std::string url = base::http::append_query(source_endpoints().arxiv_export_base() + "/api/query",
                                               {{"search_query", std::string(query)},
                                                {"start", "0"},
                                                {"max_results", std::to_string(max_results)},
                                                {"sortBy", by},
                                                {"sortOrder", order}});
    base::http::Response r = arxiv_get(url, dir);
    // A failing service may answer an empty feed, which must not read as "no hits".
    if (r.status() < 200 || r.status() > 299) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("arXiv search failed: HTTP {}", r.status()));
    }
    return parse_arxiv_atom(read_arxiv_body(r));
}

// The sort key is checked before the query, so an unknown key throws even when the query is blank.
std::vector<SourcePaper> search_openalex(std::string_view query, std::string_view sort,
                                         uint32_t max_results) {
    std::string contact = read_env_setting("OPENALEX_MAILTO");
    std::string mapped;
    if (sort == "relevance") {
        mapped = "relevance_score:desc";
    } else if (sort == "newest") {
        mapped = "publication_date:desc";
    } else if (sort == "oldest") {
        mapped = "publication_date:asc";
    } else if (sort == "citations") {
        mapped = "cited_by_count:desc";
    } else {
        throw ServiceError(ServiceError::OpenAlexInput, fmt::format("unknown sort '{}'", sort));
    }
    // Runs of white space collapse to one space and the ends are trimmed, so "  graph \t  neural"
    // is sent as "graph neural".
    std::string words;
    for (std::string_view w : base::split_white_space(query)) {
        if (!words.empty()) words += ' ';
        words.append(w);
    }
    // A blank query has no hits by definition here and costs no request.
    if (words.empty()) return {};

    // One copy supplies both the base URL and the host handed to paced_get, so the two belong to
    // the same configuration.
    SourceEndpoints e = source_endpoints();
    std::string url = fmt::format("{}/works", e.openalex_base);
    std::string reason;
    // The base comes from configuration, so it is checked before the parameters are added; a bad
    // one is reported as an input error with the parser's reason.
    if (!parse_url(url, &reason)) {
        throw ServiceError(ServiceError::OpenAlexInput,
                           fmt::format("bad OpenAlex search URL: {}", reason));
    }
    url = base::http::append_query(url, {{"search", words},
                                         {"per_page", std::to_string(max_results)},
                                         {"select", kOpenAlexSelect},
                                         {"sort", mapped}});
    base::http::Response r =
        paced_get(url, {e.openalex_host}, {{"User-Agent", default_user_agent(contact)}});
    if (r.status() < 200 || r.status() > 299) {
        throw ServiceError(ServiceError::OpenAlexHttp,
                           fmt::format("OpenAlex search failed: HTTP {}", r.status()));
    }
    base::Json answer;
    // Reading the body and parsing it share this block, so a broken transfer and malformed JSON
    // both surface as OpenAlexHttp.
    try {
        answer = base::parse_json(r.read_all());
    } catch (const std::exception& err) {
        throw ServiceError(ServiceError::OpenAlexHttp,
                           fmt::format("OpenAlex search failed: {}", err.what()));
    }
    return openalex_results_to_papers(answer);
}

// The sort key goes to crossref_search_works, which builds the whole URL, so the mapping for this
// service is not in this function.
std::vector<SourcePaper> search_crossref(std::string_view query, std::string_view sort,
                                         uint32_t max_results) {
    std::string contact = read_env_setting("CROSSREF_MAILTO");
    std::string url = crossref_search_works(query, max_results, sort);
    base::http::Response r = paced_get(url, {source_endpoints().crossref_host},
                                       {{"User-Agent", default_user_agent(contact)}});
    // Stricter than the other two searches: a 2xx status other than 200 counts as a failure here.
    if (r.status() != 200) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("CrossRef search failed: HTTP {}", r.status()));
    }
    std::string body;
    // Only the transfer is guarded. The parser runs outside the block, and a body that is not
    // JSON, such as "<html>", gives an empty list, not an error.
    try {
        body = r.read_all();
    } catch (const base::http::HttpError& err) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("CrossRef search failed: {}", err.what()));
    }
    return parse_crossref_search_response(body);
}

}  // namespace

// Names are compared exactly, so "ArXiv" is unknown. A new source needs a branch here and its name
// in the message below.
std::vector<SourcePaper> search_sources(std::string_view source, std::string_view query,
                                        std::string_view sort, uint32_t max_results) {
    if (source == "arxiv") return search_arxiv(query, sort, max_results);
    if (source == "openalex") return search_openalex(query, sort, max_results);
    if (source == "crossref") return search_crossref(query, sort, max_results);
    throw ServiceError(
        ServiceError::Validation,
        fmt::format("Unknown source '{}'. Use 'arxiv', 'crossref', or 'openalex'.", source));
}

}  // namespace norvex::core
