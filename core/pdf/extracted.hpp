#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace norvex::core {

// What the PDF metadata worker extracts from a file; every field may be missing.
struct Extracted {
    std::optional<std::string> title;
    std::optional<std::string> authors;  // the whole author list as one text
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;  // without scheme, version suffix kept
    std::optional<int32_t> year;

    // {"title", "authors", "doi", "arxiv_id", "year"}, absent values as null.
    base::Json to_json() const;

    bool operator==(const Extracted&) const = default;
};

// Reads the PDF metadata worker's answer: one object (keys in any order, missing or null keys
// absent, unknown keys ignored, a known key given twice refused) or an array of the five values
// in field order, with only white space around it. The four texts must be JSON strings and
// "year" a JSON integer within 32 bits. Anything else gives nullopt: nothing was extracted.
std::optional<Extracted> parse_extracted_json(std::string_view text);

}  // namespace norvex::core
