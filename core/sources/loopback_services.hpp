#pragma once

// The metadata services as the loopback stand-ins serve them: every endpoint on a ".test" name
// of its own, and the host names one loopback HTTPS server answers for. Shared by the fixture
// server of the developer tools and the tests of the metadata sources, so the two cannot drift
// apart. Header only, and never called by shipped code.

#include <string>
#include <vector>

#include "core/sources/endpoints.hpp"

namespace norvex::core {

inline SourceEndpoints loopback_endpoints() {
    SourceEndpoints e;
    e.arxiv_site_domain = "arxiv.test";
    e.arxiv_labs_host = "labs.arxiv.test";
    e.arxiv_export_host = "export.arxiv.test";
    e.arxiv_help_page = "https://info.arxiv.test/help/";
    e.crossref_host = "api.crossref.test";
    e.crossref_base = "https://api.crossref.test";
    e.openalex_host = "api.openalex.test";
    e.openalex_base = "https://api.openalex.test";
    e.semantic_scholar_host = "api.s2.test";
    e.semantic_scholar_base = "https://api.s2.test";
    e.semantic_scholar_site = "https://www.s2.test";
    e.doi_resolver = "https://doi.test/";
    e.pdf_mirror_host = "mirror.test";
    e.pdf_mirror_base = "https://mirror.test/arxiv-dataset/arxiv/";
    return e;
}

// The hosts of loopback_endpoints() that are called over HTTPS.
inline std::vector<std::string> loopback_service_hosts() {
    return {"arxiv.test",        "export.arxiv.test", "labs.arxiv.test", "api.crossref.test",
            "api.openalex.test", "api.s2.test",       "mirror.test"};
}

}  // namespace norvex::core
