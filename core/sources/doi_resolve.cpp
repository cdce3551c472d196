/*
 * Turns a typed DOI into one paper record by asking sources in a fixed order: arXiv if the DOI has
 * its prefix, then Semantic Scholar, then Crossref. The first usable record ends the walk. A
 * source that fails or has no record passes the turn on, except that an arXiv rate limit ends the
 * resolution at once. A Semantic Scholar answer can also name an arXiv id, and arXiv's record is
 * then preferred.
 */
#include "core/sources/doi_resolve.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"
#include "core/sources/arxiv_client.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/crossref.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"

namespace norvex::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Unlike std::isalpha, this does not depend on the locale and is defined for negative char values,
// which UTF-8 bytes can give.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

ServiceError rate_limited() {
    return ServiceError(ServiceError::BadRequest,
                        "arXiv rate limit reached. Please wait ~60 s and try again.");
}

// The arXiv record, or none when arXiv could not give it for a reason other than its rate
// limit (which ends the resolution).
std::optional<SourcePaper> ask_arxiv(const std::string& id, const std::filesystem::path& data_dir) {
    try {
        return arxiv_query_by_ids(id, data_dir);
    } catch (const ServiceError& e) {
        // This test must come before the general "none", or a rate limit would look like a missing
        // paper and the next source would be asked.
        if (is_rate_limit_error(e)) throw rate_limited();
        return std::nullopt;
    }
}

// Goes from the most exact date to the least: the full date, then 1 January of the year, then
// today. A date that does not parse falls through to the year.
base::Date s2_published(const base::Json& answer) {
    if (const std::string* text = base::json_text_member(answer, "publicationDate"); text && !text->empty()) {
        if (std::optional<base::Date> d = base::parse_date(*text)) return *d;
    }
    if (const base::Json* y = base::json_member(answer, "year")) {
        // std::chrono::year holds -32767 to 32767, so the range is checked before the cast.
        if (std::optional<int64_t> year = base::json_i64(*y);
            year && *year >= INT32_MIN && *year <= INT32_MAX && *year >= -32767 &&
            *year <= 32767) {
            return base::Date{std::chrono::year{static_cast<int>(*year)} / 1 / 1};
        }
    }
    return std::chrono::floor<std::chrono::days>(base::utc_now());
}

SourcePaper s2_paper(const base::Json& answer, const std::string& doi) {
    const SourceEndpoints e = source_endpoints();
    SourcePaper p;
    p.source_id = "doi:" + doi;
    p.version = 1;
    // Throws if the title is not a string; resolve_doi checks that before calling.
    p.title = answer["title"].get<std::string>();
    if (const base::Json* a = base::json_member(answer, "authors"); a && a->is_array()) {
        for (const base::Json& author : *a) {
            if (const std::string* name = base::json_text_member(author, "name"); name && !name->empty()) {
                p.authors.push_back(*name);
            }
        }
    }
    p.published = s2_published(answer);
    if (const std::string* abstract = base::json_text_member(answer, "abstract")) p.summary = *abstract;
    if (const std::string* venue = base::json_text_member(answer, "venue"); venue && !venue->empty()) {
        p.category = *venue;
    }
    p.doi = doi;
    if (const std::string* url = base::json_text_member(answer, "url"); url && !url->empty()) {
        p.url = *url;
    } else {
        // The link is built from the paper id when the answer has no usable one: "abc" gives
        // "/paper/abc" on the site.
        const std::string* id = base::json_text_member(answer, "paperId");
        p.url = e.semantic_scholar_site + "/paper/" + (id != nullptr ? *id : std::string());
    }
    p.source = "semanticscholar";
    return p;
}

// The Semantic Scholar answer for the DOI when it is an object with a "title"; none otherwise.
std::optional<base::Json> ask_semantic_scholar(const std::string& doi) {
    const SourceEndpoints e = source_endpoints();
    std::string url = e.semantic_scholar_base + "/graph/v1/paper/DOI:" +
                      base::http::encode_path_data(doi) +
                      "?fields=title,authors,year,abstract,externalIds,venue,publicationDate,url";
    // A failed connection, another status and a malformed body all come out as none, which lets
    // the resolution go on to Crossref.
    try {
        base::http::Response r = fetch_url(url, {e.semantic_scholar_host});
        if (r.status() != 200) return std::nullopt;
        base::Json v = base::parse_json(r.read_all());
        // A null title passes here, because the answer may still hold an arXiv id.
        if (!v.is_object() || !v.contains("title")) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> arxiv_id_from_doi_suffix(std::string_view rest) {
    if (rest.size() >= 9 && is_digit(rest[0]) && is_digit(rest[1]) && is_digit(rest[2]) &&
        is_digit(rest[3]) && rest[4] == '.' && is_digit(rest[5]) && is_digit(rest[6]) &&
        is_digit(rest[7]) && is_digit(rest[8])) {
        // A tenth character is taken only if it is a digit, so "2301.1234.x" gives "2301.1234" and
        // "2301.123456" gives "2301.12345".
        std::size_t len = rest.size() >= 10 && is_digit(rest[9]) ? 10 : 9;
        return std::string(rest.substr(0, len));
    }
    std::size_t i = 0;
    while (i < rest.size() && (is_letter(rest[i]) || rest[i] == '-')) ++i;
    // Needs at least one letter or hyphen and then a slash, which rules out "/9901001" and "foo".
    if (i == 0 || i >= rest.size() || rest[i] != '/') return std::nullopt;
    std::size_t digits = i + 1;
    std::size_t j = digits;
    while (j < rest.size() && is_digit(rest[j])) ++j;
    // Digits must follow the slash: "hep-th/" gives none, "hep-th/9901001v1" gives
    // "hep-th/9901001".
    if (j == digits) return std::nullopt;
    return std::string(rest.substr(0, j));
}

SourcePaper resolve_doi(std::string_view doi_text, const std::filesystem::path& data_dir,
                        std::string_view crossref_mailto) {
    std::string doi = strip_doi_url(doi_text);
    if (doi.empty()) throw ServiceError(ServiceError::BadRequest, "Please enter a DOI.");

    constexpr std::string_view kArxivPrefix = "10.48550/arxiv.";
    // The position is found in a lower-case copy but applied to doi itself, so lowering must keep
    // the length. The id keeps its own letter case.
    if (std::size_t at = base::ascii_lower(doi).find(kArxivPrefix); at != std::string::npos) {
        if (std::optional<std::string> id =
                arxiv_id_from_doi_suffix(std::string_view(doi).substr(at + kArxivPrefix.size()))) {
            if (std::optional<SourcePaper> p = ask_arxiv(*id, data_dir)) return std::move(*p);
        }
    }

    if (std::optional<base::Json> answer = ask_semantic_scholar(doi)) {
        auto ids = answer->find("externalIds");
        if (ids != answer->end() && ids->is_object()) {
            auto arxiv = ids->find("ArXiv");
            if (arxiv != ids->end() && arxiv->is_string()) {
                // If arXiv has no record for this id, the Semantic Scholar answer is still used
                // below.
                if (std::optional<SourcePaper> p = ask_arxiv(arxiv->get<std::string>(), data_dir)) {
                    return std::move(*p);
                }
            }
        }
        // Guards s2_paper; an answer without a text title leaves the DOI to Crossref.
        if ((*answer)["title"].is_string()) return s2_paper(*answer, doi);
    }

    try {
        if (std::optional<SourcePaper> p = crossref_lookup_doi(doi, crossref_mailto)) {
            return std::move(*p);
        }
    } catch (const ServiceError&) {
        // Crossref failing reads the same as Crossref not knowing the DOI.
    }
    throw ServiceError(ServiceError::BadRequest,
                       "Could not resolve this DOI.\n"
                       "• Check the DOI is correct\n"
                       "• The paper may not be indexed by Semantic Scholar or CrossRef\n"
                       "• arXiv-hosted papers use DOIs starting with 10.48550/arXiv.");
}

SourcePaper source_resolve_doi(std::string_view doi) {
    // The settings are read on each call, while resolve_doi takes them as arguments so that tests
    // can pass their own.
    return resolve_doi(doi, data_dir(), read_env_setting("CROSSREF_MAILTO"));
}

}  // namespace norvex::core
