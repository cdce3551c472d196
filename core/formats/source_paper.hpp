#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace norvex::core {

// The paper record every metadata source, the PDF import and the BibTeX reader produce, and
// the one the library stores. Field order is the order of the JSON form.
struct SourcePaper {
    std::string source_id;  // with its origin prefix ("arxiv:", "doi:", "openalex:", "local:")
    int64_t version = 1;
    std::string title;
    std::vector<std::string> authors;  // full names in author order
    base::Date published{};
    std::optional<base::Date> updated;
    std::string summary;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> doi;
    std::optional<std::string> journal_ref;
    std::optional<std::string> comment;
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> source;  // the provider that produced the record
    // One entry per author position; none as a whole when the source gave no ORCID at all.
    std::optional<std::vector<std::optional<std::string>>> author_orcids;

    // Every key present, in field order; dates as "%Y-%m-%d", absent values as null.
    base::Json to_json() const;

    bool operator==(const SourcePaper&) const = default;
};

}  // namespace norvex::core
