/*
 * Carries a set of source endpoints and HTTP routing through a JSON file and, on request, puts
 * them in force for the process. Writer and reader walk the same field list, so what one writes
 * the other can read. The environment variable NORVEX_DEV_SOURCES names the file to apply.
 */
#include "tools/sources_fixtures/dev_routing.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "base/json.hpp"

namespace norvex::tools {
namespace {

// Every endpoint field by name, so the file and the struct cannot drift apart silently.
template <typename F>
void each_field(core::SourceEndpoints& e, F&& f) {
    // These names are the JSON keys in both directions. A field added here becomes required, so
    // files written earlier no longer load.
    f("arxiv_site_domain", e.arxiv_site_domain);
    f("arxiv_labs_host", e.arxiv_labs_host);
    f("arxiv_export_host", e.arxiv_export_host);
    f("arxiv_help_page", e.arxiv_help_page);
    f("crossref_host", e.crossref_host);
    f("crossref_base", e.crossref_base);
    f("openalex_host", e.openalex_host);
    f("openalex_base", e.openalex_base);
    f("semantic_scholar_host", e.semantic_scholar_host);
    f("semantic_scholar_base", e.semantic_scholar_base);
    f("semantic_scholar_site", e.semantic_scholar_site);
    f("doi_resolver", e.doi_resolver);
    f("orcid_https_prefix", e.orcid_https_prefix);
    f("orcid_http_prefix", e.orcid_http_prefix);
    f("pdf_mirror_host", e.pdf_mirror_host);
    f("pdf_mirror_base", e.pdf_mirror_base);
}

}  // namespace

std::string dev_routing_to_json(const DevRouting& r) {
    base::Json j = base::Json::object();
    base::Json endpoints = base::Json::object();
    // A copy, because each_field takes a mutable reference and `r` is const.
    core::SourceEndpoints e = r.endpoints;
    each_field(e, [&](const char* name, std::string& value) { endpoints[name] = value; });
    j["endpoints"] = std::move(endpoints);
    j["ca_pem"] = r.routing.ca_pem;
    j["connect_to"] = r.routing.connect_to;
    return base::to_pretty(j);
}

DevRouting dev_routing_from_json(const std::string& text) {
    base::Json j = base::parse_json(text);
    DevRouting r;
    const base::Json& endpoints = j.at("endpoints");
    each_field(r.endpoints, [&](const char* name, std::string& value) {
        // at() throws on a missing key, so a partial file is refused instead of mixing in default
        // endpoints.
        value = endpoints.at(name).get<std::string>();
    });
    r.routing.ca_pem = j.at("ca_pem").get<std::string>();
    r.routing.connect_to = j.at("connect_to").get<std::vector<std::string>>();
    return r;
}

bool apply_dev_source_routing_from_env() {
    const char* file = std::getenv("NORVEX_DEV_SOURCES");
    if (file == nullptr || *file == '\0') return false;
    // Parsed in full before either setting is changed, so a bad file throws and leaves both as
    // they were.
    DevRouting r = dev_routing_from_json(base::read_file(file));
    core::set_source_endpoints(r.endpoints);
    base::http::set_routing(r.routing);
    return true;
}

}  // namespace norvex::tools
