/*
 * Writes paper rows as a pretty-printed CSL-JSON array, one article item per row in the given
 * order, leaving out optional members that have no value instead of writing them as null.
 */
#include <chrono>

#include "base/json.hpp"
#include "core/export/writers.hpp"

namespace norvex::core {

namespace {

using export_detail::present;

// A year the calendar writes with a leading "-" does not read back as an unsigned number, so it
// falls back to 1900; month and day always read.
base::Json date_parts(base::Date d) {
    const std::chrono::year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    const int64_t year = y < 0 ? 1900 : y;
    // The nesting is the format's: a list of dates, each a list of year, month and day. March 15th
    // of the year -44 gives [[1900, 3, 15]].
    return base::Json::array({base::Json::array(
        {year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())})});
}

}  // namespace

std::string write_csl_json(const std::vector<PaperRow>& papers) {
    base::Json items = base::Json::array();
    for (const auto& p : papers) {
        base::Json item = base::Json::object();
        item["id"] = p.source_id;
        item["type"] = "article-journal";
        item["title"] = p.title;
        if (!p.authors.empty()) {
            base::Json names = base::Json::array();
            // A stored name is one display string, so it goes out whole as "literal" and not split
            // into family and given.
            for (const auto& a : p.authors) names.push_back(base::Json{{"literal", a}});
            item["author"] = std::move(names);
        }
        if (p.published) item["issued"] = base::Json{{"date-parts", date_parts(*p.published)}};
        if (present(p.doi)) item["DOI"] = *p.doi;
        if (present(p.url)) item["URL"] = *p.url;
        if (present(p.summary)) item["abstract"] = *p.summary;
        if (present(p.journal_ref)) item["container-title"] = *p.journal_ref;
        items.push_back(std::move(item));
    }
    try {
        return base::to_pretty(items);
    } catch (const std::exception&) {
        // If serialising throws, the caller still gets valid JSON, with no items.
        return "[]";
    }
}

}  // namespace norvex::core
