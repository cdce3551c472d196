#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One entry of an arXiv search answer.
struct ArxivSearchItem {
    std::string source_id;  // without scheme
    int64_t version = 0;
    std::string title;
    std::string summary;
    std::vector<std::string> authors;
    std::string published;  // "%Y-%m-%d", or "" for a paper without a date
    std::string paper_url;
    std::string primary_category;
    std::string entry_id;  // the source id as given, scheme included

    base::Json to_json() const;
};

ArxivSearchItem to_arxiv_search_item(const SourcePaper& paper);

}  // namespace norvex::core
