#include "core/sources/crossref.hpp"

#include <fmt/format.h>

#include "base/char_refs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/endpoints.hpp"
#include "core/sources/http_policy.hpp"
#include "core/sources/openalex.hpp"

namespace norvex::core {
namespace {

using base::json_member;
using base::json_text_member;

// The first element of a non-empty array member when it is a text.
const std::string* first_text(const base::Json& v, const char* key) {
    const base::Json* m = json_member(v, key);
    if (m == nullptr || !m->is_array() || m->empty() || !(*m)[0].is_string()) return nullptr;
    return &(*m)[0].get_ref<const std::string&>();
}

base::Date today_utc() { return std::chrono::floor<std::chrono::days>(base::utc_now()); }

// The date of one of the work's date members ("published", "issued", …): its first
// "date-parts" entry as year, month and day, month and day 1 when missing. None when the
// member gives no year or no valid date.
std::optional<base::Date> member_date(const base::Json& work, const char* key) {
    const base::Json* member = json_member(work, key);
    const base::Json* parts = member ? json_member(*member, "date-parts") : nullptr;
    if (parts == nullptr || !parts->is_array() || parts->empty()) return std::nullopt;
    const base::Json& first = (*parts)[0];
    if (!first.is_array() || first.empty()) return std::nullopt;
    std::optional<int64_t> year = base::json_i64(first[0]);
    if (!year) return std::nullopt;
    auto part = [&](std::size_t i) -> uint32_t {
        if (first.size() <= i) return 1;
        std::optional<int64_t> v = base::json_i64(first[i]);
        return v ? static_cast<uint32_t>(static_cast<uint64_t>(*v)) : 1;
    };
    uint32_t month = part(1);
    uint32_t day = part(2);
    auto y32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*year)));
    if (y32 < -32767 || y32 > 32767 || month > 12 || day > 31) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y32}, std::chrono::month{month},
                                    std::chrono::day{day}};
    if (!ymd.ok()) return std::nullopt;
    return base::Date{ymd};
}

// Crossref leaves out "published" on many records (older ones, some publishers) and gives
// "issued" or the print and online dates instead; only a work that dates itself nowhere gets
// today's date.
base::Date published_date(const base::Json& work) {
    for (const char* key : {"published", "issued", "published-print", "published-online"}) {
        if (auto date = member_date(work, key)) return *date;
    }
    return today_utc();
}

// The JATS elements that stand on their own lines in an abstract. Everything else (italic,
// sub- and superscripts, formulas, links) is inline and joins its neighbours as written.
bool is_block_element(std::string_view name) {
    for (std::string_view block : {"abstract", "sec", "title", "p", "list", "list-item"}) {
        if (name == block) return true;
    }
    return false;
}

// The element name of a tag's inside ("jats:p class='x'", "/jats:title", "br/"), without its
// namespace prefix; empty for something that is no element name (" b ").
std::string_view tag_name(std::string_view inside) {
    if (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
    std::size_t end = 0;
    while (end < inside.size() && inside[end] != ' ' && inside[end] != '\t' && inside[end] != '\n' &&
           inside[end] != '\r' && inside[end] != '/') {
        ++end;
    }
    std::string_view name = inside.substr(0, end);
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

// The inline elements publishers put into titles (italics, bold, sub- and superscripts, small
// capitals, spans); names with a namespace prefix ("jats:italic", "mml:mi") are all markup.
bool is_inline_element(std::string_view name) {
    for (std::string_view inline_name : {"i", "b", "u", "em", "strong", "sub", "sup", "scp", "sc", "small", "span",
                                         "tt", "font", "italic", "bold", "br"}) {
        if (base::ascii_iequals(name, inline_name)) return true;
    }
    return false;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }
bool is_tag_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the inside of "<…>" is an element tag: "/"?, a name (prefix allowed), then nothing,
// "/", or attributes (something with "="). "a <b and c> d" is text that happens to hold angle
// brackets, not a tag.
bool is_element_tag(std::string_view inside) {
    if (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
    if (inside.empty() || !is_name_start(inside.front())) return false;
    std::size_t end = 1;
    bool prefixed = false;
    while (end < inside.size() && (is_name_char(inside[end]) || inside[end] == ':')) {
        if (inside[end] == ':') prefixed = true;
        ++end;
    }
    const std::string_view name = inside.substr(0, end);
    if (!prefixed && !is_inline_element(name)) return false;
    std::string_view rest = inside.substr(end);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return true;
    return is_tag_blank(rest.front()) && rest.find('=') != std::string_view::npos;
}

}  // namespace

std::string crossref_title_text(std::string_view raw) {
    // Tags go before references are decoded, so an escaped "&lt;i&gt;" stays visible text.
    std::string text;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t lt = raw.find('<', pos);
        if (lt == std::string_view::npos) {
            text.append(raw.substr(pos));
            break;
        }
        text.append(raw.substr(pos, lt - pos));
        const std::size_t gt = raw.find('>', lt + 1);
        const std::string_view inside =
            gt == std::string_view::npos ? std::string_view() : raw.substr(lt + 1, gt - lt - 1);
        if (gt != std::string_view::npos && inside.find('<') == std::string_view::npos && is_element_tag(inside)) {
            // A line break element separates words; every other inline element sits inside one.
            if (base::ascii_iequals(tag_name(inside), "br")) text += ' ';
            pos = gt + 1;
        } else {
            text += '<';
            pos = lt + 1;
        }
    }
    const std::string decoded = base::decode_character_references(text);
    std::string out;
    for (std::string_view word : base::split_white_space(decoded)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

std::string strip_markup(std::string_view text) {
    // Each block is kept apart with the element that opened it, so that a leading "Abstract"
    // heading can be recognised as a heading and not as a paragraph that says "Abstract".
    struct Block {
        std::string_view opened_by;
        std::string text;
    };
    std::vector<Block> blocks(1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) {
            blocks.back().text.append(text.substr(pos));
            break;
        }
        blocks.back().text.append(text.substr(pos, lt - pos));
        std::size_t gt = text.find('>', lt + 1);
        if (gt != std::string_view::npos && gt != lt + 1) {
            const std::string_view inside = text.substr(lt + 1, gt - lt - 1);
            const std::string_view name = tag_name(inside);
            if (is_block_element(name)) {
                const bool opening = inside.front() != '/' && inside.back() != '/';
                blocks.push_back({opening ? name : std::string_view(), {}});
            }
            pos = gt + 1;
        } else {
            blocks.back().text += '<';
            pos = lt + 1;
        }
    }
    std::string out;
    bool first = true;
    for (const Block& block : blocks) {
        const std::string_view t = base::trim(block.text);
        if (t.empty()) continue;
        if (first && block.opened_by == "title" && base::ascii_iequals(t, "abstract")) {
            first = false;
            continue;
        }
        first = false;
        if (!out.empty()) out += '\n';
        out.append(t);
    }
    return out;
}

SourcePaper crossref_work_to_paper(const base::Json& work, std::string_view doi_arg) {
    std::string doi(doi_arg);
    if (doi.empty()) {
        if (const std::string* d = json_text_member(work, "DOI")) doi = *d;
    }
    SourcePaper p;
    p.version = 1;
    if (!doi.empty()) p.source_id = "doi:" + doi;
    if (const std::string* t = first_text(work, "title")) p.title = crossref_title_text(*t);

    if (const base::Json* list = json_member(work, "author");
        list != nullptr && list->is_array() && !list->empty()) {
        std::vector<std::optional<std::string>> orcids;
        for (const base::Json& a : *list) {
            const std::string* given = json_text_member(a, "given");
            const std::string* family = json_text_member(a, "family");
            std::string joined = (given ? *given : "") + " " + (family ? *family : "");
            std::string name(base::trim(joined));
            if (name.empty()) continue;
            // "Jr.", "III": part of how the person is cited, never a name on its own.
            if (const std::string* suffix = json_text_member(a, "suffix")) {
                if (std::string_view s = base::trim(*suffix); !s.empty()) name.append(" ").append(s);
            }
            p.authors.push_back(std::move(name));
            const std::string* orcid = json_text_member(a, "ORCID");
            orcids.push_back(orcid ? normalize_orcid(*orcid) : std::nullopt);
        }
        if (!p.authors.empty()) p.author_orcids = std::move(orcids);
    }

    p.published = published_date(work);
    const std::string* abstract = json_text_member(work, "abstract");
    p.summary = std::string(
        base::trim(base::decode_character_references(strip_markup(abstract ? *abstract : ""))));
    if (const std::string* c = first_text(work, "container-title"); c && !c->empty()) {
        p.category = *c;
    }
    if (!doi.empty()) p.doi = doi;
    if (const std::string* u = json_text_member(work, "URL"); u && !u->empty()) {
        p.url = *u;
    } else if (!doi.empty()) {
        p.url = source_endpoints().doi_resolver + doi;
    }
    p.source = "crossref";
    return p;
}

std::optional<SourcePaper> crossref_item_to_paper(const base::Json& item) {
    if (!item.is_object()) return std::nullopt;
    const base::Json* title = json_member(item, "title");
    if (title == nullptr || !title->is_array() || title->empty()) return std::nullopt;
    const std::string* doi = json_text_member(item, "DOI");
    if (doi == nullptr || doi->empty()) return std::nullopt;
    return crossref_work_to_paper(item, *doi);
}

std::string crossref_search_works(std::string_view query, uint32_t rows, std::string_view sort) {
    std::string by;
    std::string order;
    if (sort == "relevance") {
        by = "score", order = "desc";
    } else if (sort == "citations") {
        by = "is-referenced-by-count", order = "desc";
    } else if (sort == "newest") {
        by = "published", order = "desc";
    } else if (sort == "oldest") {
        by = "published", order = "asc";
    } else {
        throw ServiceError(ServiceError::Validation,
                           "CrossRef: unknown sort '" + std::string(sort) + "'");
    }
    return base::http::append_query(source_endpoints().crossref_base + "/works",
                                    {{"query.title", std::string(query)},
                                     {"rows", std::to_string(rows)},
                                     {"sort", by},
                                     {"order", order}});
}

std::vector<SourcePaper> parse_crossref_search_response(std::string_view body) {
    std::vector<SourcePaper> out;
    base::Json v;
    try {
        v = base::parse_json(body);
    } catch (const std::exception&) {
        return out;
    }
    const base::Json* message = json_member(v, "message");
    const base::Json* items = message ? json_member(*message, "items") : nullptr;
    if (items == nullptr || !items->is_array()) return out;
    for (const base::Json& item : *items) {
        if (auto p = crossref_item_to_paper(item)) out.push_back(std::move(*p));
    }
    return out;
}

std::optional<SourcePaper> crossref_lookup_doi(std::string_view doi, std::string_view contact) {
    SourceEndpoints e = source_endpoints();
    // The DOI is data in the path: "?", "#" or "../" in it must not change the request.
    std::string url = e.crossref_base + "/works/" + base::http::encode_path_data(doi);
    base::http::Response r =
        paced_get(url, {e.crossref_host}, {{"User-Agent", default_user_agent(contact)}});
    if (r.status() == 404) return std::nullopt;
    if (r.status() != 200) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("CrossRef DOI lookup failed: HTTP {}", r.status()));
    }
    std::string body;
    try {
        body = r.read_all();
    } catch (const base::http::HttpError& err) {
        throw ServiceError(ServiceError::Upstream,
                           fmt::format("CrossRef DOI lookup failed: {}", err.what()));
    }
    base::Json v;
    try {
        v = base::parse_json(body);
    } catch (const std::exception&) {
        throw ServiceError(ServiceError::Upstream,
                           "CrossRef DOI lookup failed: invalid response body");
    }
    const base::Json* message = json_member(v, "message");
    if (message == nullptr || !message->is_object()) return std::nullopt;
    const base::Json* title = json_member(*message, "title");
    if (title == nullptr || !title->is_array() || title->empty()) return std::nullopt;
    return crossref_work_to_paper(*message, doi);
}

}  // namespace norvex::core
