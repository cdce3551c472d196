#include "core/sources/openalex.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/url.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"

namespace norvex::core {
namespace {

using base::json_member;
using base::json_text_member;

std::string rebuild_abstract(const base::Json* index) {
    if (index == nullptr || !index->is_object()) return {};
    std::vector<std::pair<int64_t, std::string_view>> words;
    for (auto it = index->begin(); it != index->end(); ++it) {
        if (!it.value().is_array()) continue;
        for (const base::Json& pos : it.value()) {
            if (std::optional<int64_t> p = base::json_i64(pos)) {
                words.emplace_back(*p, it.key());
            }
        }
    }
    std::sort(words.begin(), words.end());
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out.append(words[i].second);
    }
    return out;
}

bool is_work_id(std::string_view id) {
    return id.size() > 1 && id[0] == 'W' &&
           std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> normalize_orcid(std::string_view text) {
    SourceEndpoints e = source_endpoints();
    std::string_view t = base::trim(text);
    if (t.substr(0, e.orcid_https_prefix.size()) == e.orcid_https_prefix) {
        t.remove_prefix(e.orcid_https_prefix.size());
    } else if (t.substr(0, e.orcid_http_prefix.size()) == e.orcid_http_prefix) {
        t.remove_prefix(e.orcid_http_prefix.size());
    }
    t = t.substr(0, t.find_first_of("?#"));
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    std::string id;
    for (char c : t) id += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (id.size() != 19) return std::nullopt;
    for (std::size_t i = 0; i < 19; ++i) {
        char c = id[i];
        bool ok = (i == 4 || i == 9 || i == 14) ? c == '-'
                  : i == 18                     ? ((c >= '0' && c <= '9') || c == 'X')
                                                : (c >= '0' && c <= '9');
        if (!ok) return std::nullopt;
    }
    return id;
}

std::optional<std::pair<std::string, std::optional<std::string>>> openalex_authorship(
    const base::Json& authorship) {
    const base::Json* author = json_member(authorship, "author");
    if (author == nullptr || !author->is_object()) return std::nullopt;
    const std::string* name = json_text_member(*author, "display_name");
    if (name == nullptr || name->empty()) return std::nullopt;
    std::optional<std::string> orcid;
    if (const std::string* o = json_text_member(*author, "orcid")) orcid = normalize_orcid(*o);
    return std::make_pair(*name, std::move(orcid));
}

SourcePaper openalex_work_to_paper(const base::Json& work) {
    const std::string* id = json_text_member(work, "id");
    std::string short_id;
    if (id != nullptr) {
        std::size_t slash = id->rfind('/');
        short_id = slash == std::string::npos ? *id : id->substr(slash + 1);
    }
    if (short_id.empty()) {
        throw ServiceError(ServiceError::OpenAlexInput,
                           "OpenAlex work has no valid ID: " + base::to_compact(work));
    }
    SourcePaper p;
    p.source_id = "openalex:" + short_id;
    p.version = 1;

    if (const base::Json* list = json_member(work, "authorships"); list != nullptr && list->is_array()) {
        std::vector<std::optional<std::string>> orcids;
        for (const base::Json& a : *list) {
            if (auto pair = openalex_authorship(a)) {
                p.authors.push_back(std::move(pair->first));
                orcids.push_back(std::move(pair->second));
            }
        }
        if (!p.authors.empty()) p.author_orcids = std::move(orcids);
    }

    p.published = base::Date{std::chrono::year{1} / 1 / 1};
    if (const std::string* d = json_text_member(work, "publication_date")) {
        if (std::optional<base::Date> date = base::parse_date(*d)) p.published = *date;
    }

    if (const base::Json* topic = json_member(work, "primary_topic"); topic && topic->is_object()) {
        if (const base::Json* sub = json_member(*topic, "subfield"); sub && sub->is_object()) {
            if (const std::string* name = json_text_member(*sub, "display_name")) p.category = *name;
        }
    }

    // OpenAlex writes DOIs as resolver addresses; the library keeps the bare DOI, as every other
    // source does, so that one paper saved from two services carries one DOI.
    std::string doi;
    if (const std::string* d = json_text_member(work, "doi")) doi = strip_doi_url(*d);
    if (!doi.empty()) {
        p.url = source_endpoints().doi_resolver + doi;
        p.doi = std::move(doi);
    } else {
        p.url = *id;
    }

    p.summary = rebuild_abstract(json_member(work, "abstract_inverted_index"));
    if (const std::string* title = json_text_member(work, "title")) p.title = *title;
    p.source = "openalex";
    return p;
}

std::vector<SourcePaper> openalex_results_to_papers(const base::Json& answer) {
    std::vector<SourcePaper> out;
    const base::Json* results = json_member(answer, "results");
    if (results == nullptr || !results->is_array()) return out;
    for (const base::Json& work : *results) {
        try {
            out.push_back(openalex_work_to_paper(work));
        } catch (const ServiceError&) {
            // A work without an id cannot be told apart from the others; leave it out.
        }
    }
    return out;
}

SourcePaper fetch_openalex_work(std::string_view source_id) {
    std::string contact = read_env_setting("OPENALEX_MAILTO");
    std::string_view id = source_id;
    if (id.substr(0, 9) == "openalex:") id.remove_prefix(9);
    auto empty_id = [&] {
        return ServiceError(ServiceError::OpenAlexInput,
                            fmt::format("source_id '{}' resolves to an empty work ID.", source_id));
    };
    if (id.empty()) throw empty_id();
    if ((id.size() >= 7 && id.substr(0, 7) == "http://") ||
        (id.size() >= 8 && id.substr(0, 8) == "https://")) {
        id = id.substr(id.rfind('/') + 1);
        if (id.empty()) throw empty_id();
    }
    if (!is_work_id(id)) {
        throw ServiceError(
            ServiceError::OpenAlexInput,
            fmt::format("Invalid OpenAlex work ID '{}': expected 'W' followed by digits.", id));
    }
    SourceEndpoints e = source_endpoints();
    std::string url = fmt::format("{}/works/{}", e.openalex_base, id);
    std::string reason;
    if (!parse_url(url, &reason)) {
        throw ServiceError(ServiceError::OpenAlexInput,
                           fmt::format("bad OpenAlex work URL: {}", reason));
    }
    url = base::http::append_query(url, {{"select", kOpenAlexSelect}});
    base::http::Response r =
        paced_get(url, {e.openalex_host}, {{"User-Agent", default_user_agent(contact)}});
    int status = r.status();
    if (status == 404) {
        throw ServiceError(ServiceError::OpenAlexNotFound,
                           fmt::format("Paper '{}' not found on OpenAlex.", source_id));
    }
    if (status < 200 || status > 299) {
        throw ServiceError(ServiceError::OpenAlexHttp,
                           fmt::format("OpenAlex returned HTTP {} for '{}'.", status, source_id));
    }
    base::Json work;
    try {
        work = base::parse_json(r.read_all());
    } catch (const std::exception& err) {
        throw ServiceError(ServiceError::OpenAlexHttp,
                           fmt::format("OpenAlex fetch failed for '{}': {}", source_id, err.what()));
    }
    return openalex_work_to_paper(work);
}

}  // namespace norvex::core
