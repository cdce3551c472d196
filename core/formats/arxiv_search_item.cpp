/*
 * Turns a library paper into the flat record of an arXiv search answer and writes that record as
 * JSON. to_arxiv_search_item replaces a missing date, URL or category with "", so to_json needs no
 * null and sets the same keys for each paper.
 */
#include "core/formats/arxiv_search_item.hpp"

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/formats/identifiers.hpp"

namespace norvex::core {

namespace {

// The library stores a paper without a date as 0001-01-01.
constexpr base::Date kNoDate{std::chrono::year{1} / 1 / 1};

}  // namespace

ArxivSearchItem to_arxiv_search_item(const SourcePaper& paper) {
    ArxivSearchItem item;
    // Only this field loses the scheme: "arxiv:2401.12345" gives "2401.12345" here, while entry_id
    // keeps the full form.
    item.source_id = strip_id_scheme(paper.source_id);
    item.version = paper.version;
    item.title = paper.title;
    item.summary = paper.summary;
    item.authors = paper.authors;
    item.published = paper.published == kNoDate ? "" : base::format_date(paper.published);
    item.paper_url = paper.url.value_or("");
    item.primary_category = paper.category.value_or("");
    item.entry_id = paper.source_id;
    return item;
}

base::Json ArxivSearchItem::to_json() const {
    base::Json j = base::Json::object();
    j["source_id"] = source_id;
    j["version"] = version;
    j["title"] = title;
    j["summary"] = summary;
    j["authors"] = authors;
    j["published"] = published;
    j["paper_url"] = paper_url;
    j["primary_category"] = primary_category;
    j["entry_id"] = entry_id;
    return j;
}

}  // namespace norvex::core
