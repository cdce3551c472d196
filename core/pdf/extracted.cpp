/*
 * Turns the PDF metadata worker's JSON answer into an Extracted record, and a record back into
 * JSON. While the text is parsed, a callback watches for repeated keys; the finished value is then
 * read by key or by position. The readers throw Refused at the first bad value, and
 * parse_extracted_json turns that and parse errors into nullopt, so a half-filled record does not
 * get out.
 */
#include "core/pdf/extracted.hpp"

#include <array>
#include <set>

#include "base/json.hpp"

namespace norvex::core {

namespace {

// The array form depends on this count: parse_extracted_json accepts an array only when its length
// equals it, then reads indexes 0 to 4.
constexpr std::array<std::string_view, 5> kExtractedKeys = {"title", "authors", "doi",
                                                             "arxiv_id", "year"};

struct Refused {};

// Reads one of the five values; a present value of the wrong type refuses the whole answer.
void read_text(const base::Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return;
    if (!v.is_string()) throw Refused{};
    out = v.get<std::string>();
}

void read_year(const base::Json& v, std::optional<int32_t>& out) {
    if (v.is_null()) return;
    std::optional<int64_t> i = base::json_i64(v);
    // The range is tested on 64 bits before the cast: 2147483648 is one past INT32_MAX and is
    // refused instead of wrapping to a negative year.
    if (!i || *i < INT32_MIN || *i > INT32_MAX) throw Refused{};
    out = static_cast<int32_t>(*i);
}

}  // namespace

base::Json Extracted::to_json() const {
    base::Json j = base::Json::object();
    j["title"] = base::json_or_null(title);
    j["authors"] = base::json_or_null(authors);
    j["doi"] = base::json_or_null(doi);
    j["arxiv_id"] = base::json_or_null(arxiv_id);
    j["year"] = base::json_or_null(year);
    return j;
}

std::optional<Extracted> parse_extracted_json(std::string_view text) {
    std::set<std::string> seen;
    base::Json::parser_callback_t refuse_repeats = [&](int depth, base::Json::parse_event_t event,
                                                 base::Json& parsed) {
        // Depth 1 is a key of the outermost object; a "title" in a nested object may repeat. The
        // check has to run during parsing, since the finished object keeps one value per key.
        if (event == base::Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            bool known = false;
            for (std::string_view k : kExtractedKeys) known = known || k == key;
            if (known && !seen.insert(key).second) throw Refused{};
        }
        return true;
    };
    try {
        base::Json v = base::Json::parse(text.begin(), text.end(), refuse_repeats);
        Extracted out;
        if (v.is_object()) {
            if (auto it = v.find("title"); it != v.end()) read_text(*it, out.title);
            if (auto it = v.find("authors"); it != v.end()) read_text(*it, out.authors);
            if (auto it = v.find("doi"); it != v.end()) read_text(*it, out.doi);
            if (auto it = v.find("arxiv_id"); it != v.end()) read_text(*it, out.arxiv_id);
            if (auto it = v.find("year"); it != v.end()) read_year(*it, out.year);
            return out;
        }
        if (v.is_array() && v.size() == kExtractedKeys.size()) {
            read_text(v[0], out.title);
            read_text(v[1], out.authors);
            read_text(v[2], out.doi);
            read_text(v[3], out.arxiv_id);
            read_year(v[4], out.year);
            return out;
        }
        return std::nullopt;
    } catch (const Refused&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace norvex::core
