#pragma once

// Where the outside services of the metadata sources live. One place for every host name and
// base address, so that tests and developer tools can point all of them at loopback servers.

#include <string>
#include <vector>

namespace norvex::core {

struct SourceEndpoints {
    std::string arxiv_site_domain = "arxiv.org";
    std::string arxiv_labs_host = "ar5iv.labs.arxiv.org";
    std::string arxiv_export_host = "export.arxiv.org";
    std::string arxiv_help_page = "https://info.arxiv.org/help/";
    std::string crossref_host = "api.crossref.org";
    std::string crossref_base = "https://api.crossref.org";
    std::string openalex_host = "api.openalex.org";
    std::string openalex_base = "https://api.openalex.org";
    std::string semantic_scholar_host = "api.semanticscholar.org";
    std::string semantic_scholar_base = "https://api.semanticscholar.org";
    std::string semantic_scholar_site = "https://www.semanticscholar.org";
    std::string doi_resolver = "https://doi.org/";
    std::string orcid_https_prefix = "https://orcid.org/";
    std::string orcid_http_prefix = "http://orcid.org/";
    // The public cloud-storage copy of the arXiv dataset that serves versioned PDFs.
    std::string pdf_mirror_host = "storage.googleapis.com";
    std::string pdf_mirror_base = "https://storage.googleapis.com/arxiv-dataset/arxiv/";

    // Base of the export API: https and the export host.
    std::string arxiv_export_base() const { return "https://" + arxiv_export_host; }
};

// The endpoints in force, read on every request.
SourceEndpoints source_endpoints();

// Replaces them for the whole process (tests and developer tools).
void set_source_endpoints(const SourceEndpoints& endpoints);

// The arXiv site domain, its HTML-rendering host and its export API host, in this order.
std::vector<std::string> arxiv_hosts();

}  // namespace norvex::core
