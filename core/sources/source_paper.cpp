/*
 * Turns a SourcePaper into a JSON object with a fixed set of keys. An optional field without a
 * value is written as null, not left out, so a reader finds each key in each paper.
 */
#include "core/sources/source_paper.hpp"

#include "base/json.hpp"

namespace norvex::core {

namespace {

template <typename T>
base::Json opt(const std::optional<T>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}

base::Json opt_date(const std::optional<base::Date>& d) {
    return d ? base::Json(base::format_date(*d)) : base::Json(nullptr);
}

}  // namespace

base::Json SourcePaper::to_json() const {
    base::Json j = base::Json::object();
    j["source_id"] = source_id;
    j["version"] = version;
    j["title"] = title;
    j["authors"] = authors;
    j["published"] = base::format_date(published);
    j["updated"] = opt_date(updated);
    j["summary"] = summary;
    j["category"] = opt(category);
    j["categories"] = opt(categories);
    j["doi"] = opt(doi);
    j["journal_ref"] = opt(journal_ref);
    j["comment"] = opt(comment);
    j["url"] = opt(url);
    j["tags"] = opt(tags);
    j["source"] = opt(source);
    // A null here means there is no list at all. A null inside the array stands for one missing
    // entry and keeps the later ones in place.
    if (author_orcids) {
        base::Json list = base::Json::array();
        for (const auto& o : *author_orcids) list.push_back(opt(o));
        j["author_orcids"] = std::move(list);
    } else {
        j["author_orcids"] = nullptr;
    }
    return j;
}

}  // namespace norvex::core
