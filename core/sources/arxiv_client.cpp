/*
 * Fetches from the arXiv export host and turns one lookup into a paper record. arxiv_query_by_ids
 * strips and checks the id, fetches through arxiv_get, checks the status, then decodes the body
 * with read_arxiv_body and hands it to the feed parser. The kind of the ServiceError tells the
 * caller a bad id, a failing service and an unknown paper apart.
 */
#include "core/sources/arxiv_client.hpp"

#include <fmt/format.h>

#include "core/formats/identifiers.hpp"
#include "core/sources/arxiv_atom.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/endpoints.hpp"
#include "core/formats/text_encoding.hpp"

namespace norvex::core {

base::http::Response arxiv_get(const std::string& url,
                               const std::optional<std::filesystem::path>& data_dir,
                               const GetLimits& limits) {
    // Done outside the retry loop, so a URL that cannot be moved to the export host fails at once.
    std::string target = with_arxiv_export_host(url);
    if (target.rfind("http://", 0) == 0) target = "https://" + target.substr(7);
    std::vector<std::string> hosts = arxiv_hosts();
    std::optional<ServiceError> failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return get_with_policy(target, hosts, {}, data_dir, limits);
        } catch (const ServiceError& e) {
            if (e.kind() == ServiceError::ArxivUaBlocked ||
                e.kind() == ServiceError::ArxivRatelimit) {
                throw;
            }
            failure = e;
        }
    }
    // Reached after two caught errors, so failure is set; it holds the second one.
    throw *failure;
}

std::string read_arxiv_body(base::http::Response& response) {
    std::optional<std::string> charset = charset_of_content_type(response.header("Content-Type"));
    std::string bytes;
    try {
        bytes = response.read_all();
    } catch (const base::http::HttpError& e) {
        // This happens after arxiv_get has returned, so a body that breaks off is not fetched
        // again.
        throw ServiceError(ServiceError::Upstream, fmt::format("arXiv read body: {}", e.what()));
    }
    return decode_text(bytes, charset);
}

SourcePaper arxiv_query_by_ids(std::string_view source_id,
                               const std::optional<std::filesystem::path>& data_dir) {
    std::string id = strip_id_scheme(source_id);
    // Checked first, so that no query with an empty id_list is sent.
    if (id.empty()) {
        throw ServiceError(ServiceError::Validation,
                           fmt::format("source_id '{}' resolves to an empty arXiv ID.", source_id));
    }
    std::string url = base::http::append_query(source_endpoints().arxiv_export_base() + "/api/query",
                                               {{"id_list", id}});
    base::http::Response response = arxiv_get(url, data_dir);
    // A failing service often answers an empty feed; that must not read as "not on arXiv".
    if (response.status() < 200 || response.status() > 299) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("arXiv lookup of '{}' failed: HTTP {}", source_id,
                                       response.status()));
    }
    std::vector<SourcePaper> papers = parse_arxiv_atom(read_arxiv_body(response));
    if (papers.empty()) {
        throw ServiceError(ServiceError::ArxivNotFound,
                           fmt::format("Paper '{}' not found on arXiv.", source_id));
    }
    // The query names one paper, so the first entry is taken as the answer and further ones are
    // ignored.
    return std::move(papers.front());
}

}  // namespace norvex::core
