/*
 * Turns a paper record into a JSON object in which an absent optional field is written as null and
 * not left out, so readers find the same keys in each record.
 */
#include "core/formats/source_paper.hpp"

#include "base/json.hpp"

namespace norvex::core {

base::Json SourcePaper::to_json() const {
    base::Json j = base::Json::object();
    j["source_id"] = source_id;
    j["version"] = version;
    j["title"] = title;
    j["authors"] = authors;
    j["published"] = base::format_date(published);
    j["updated"] = base::json_or_null(updated, base::format_date);
    j["summary"] = summary;
    j["category"] = base::json_or_null(category);
    j["categories"] = base::json_or_null(categories);
    j["doi"] = base::json_or_null(doi);
    j["journal_ref"] = base::json_or_null(journal_ref);
    j["comment"] = base::json_or_null(comment);
    j["url"] = base::json_or_null(url);
    j["tags"] = base::json_or_null(tags);
    j["source"] = base::json_or_null(source);
    // A missing ORCID inside the list becomes null, which keeps entries aligned with the authors:
    // none followed by X gives [null, X].
    if (author_orcids) {
        base::Json list = base::Json::array();
        for (const auto& o : *author_orcids) list.push_back(base::json_or_null(o));
        j["author_orcids"] = std::move(list);
    } else {
        j["author_orcids"] = nullptr;
    }
    return j;
}

}  // namespace norvex::core
