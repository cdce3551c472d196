/*
 * Sends a lookup to the client of the named source and turns an empty Crossref answer into a
 * Validation error, so a caller gets either a record or an exception.
 */
#include "core/sources/work_lookup.hpp"

#include <fmt/format.h>

#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/arxiv_client.hpp"
#include "core/sources/crossref.hpp"
#include "core/sources/openalex.hpp"

namespace norvex::core {

SourcePaper fetch_work_by_id(std::string_view source, std::string_view source_id) {
    if (source == "arxiv") return arxiv_query_by_ids(source_id, data_dir());
    if (source == "openalex") return fetch_openalex_work(source_id);
    if (source == "crossref") {
        // Crossref is asked for the bare DOI: "doi:10.1/x" becomes "10.1/x". The prefix is matched
        // in lower case only.
        std::string_view doi = source_id;
        if (doi.substr(0, 4) == "doi:") doi.remove_prefix(4);
        if (std::optional<SourcePaper> p =
                crossref_lookup_doi(doi, read_env_setting("CROSSREF_MAILTO"))) {
            return std::move(*p);
        }
        // The message quotes the id as the caller gave it, prefix included.
        throw ServiceError(ServiceError::Validation,
                           fmt::format("CrossRef: no record found for DOI '{}'", source_id));
    }
    throw ServiceError(
        ServiceError::Validation,
        fmt::format("Unknown source '{}'. Use 'arxiv', 'crossref', or 'openalex'.", source));
}

}  // namespace norvex::core
