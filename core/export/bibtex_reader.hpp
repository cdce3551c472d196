#pragma once

// Our BibTeX/BibLaTeX reader and what the library makes of its entries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/formats/source_paper.hpp"

namespace norvex::core {

// One entry after abbreviations, concatenations and cross-references are resolved. Field names
// are lower case; values are the verbatim text (braces removed, line breaks folded to one
// space, TeX commands and math kept as written).
struct BibEntry {
    std::string type;  // lower case
    std::string key;
    std::vector<std::pair<std::string, std::string>> fields;  // in file order, one per name

    const std::string* field(std::string_view name) const;
};

struct BibPerson {
    std::string given, prefix, family, suffix;
};

// A file is outside input, and abbreviations and cross-references let a small one grow without
// end (an @string that doubles itself, children copying a large parent). What the reader
// produces is therefore bounded: one field's value, the fields of one entry, and everything it
// makes together (abbreviations, fields and fields copied through cross-references, counted with
// a small allowance per field) against the size of the text.
inline constexpr size_t kMaxBibFieldBytes = size_t{1} << 20;
inline constexpr size_t kMaxBibEntryFields = 1000;
inline constexpr size_t kBibExpansionFloor = size_t{16} << 20;
inline constexpr size_t kBibExpansionFactor = 4;
size_t bibtex_expansion_budget(size_t text_bytes);

// Entries in file order, or the first error as "<description>: <start>-<end>" (byte offsets).
// Between entries a "%" starts a comment that runs to the end of its line.
// Past the bounds above the descriptions are "field value larger than {} bytes", "entry with
// more than {} fields" and "text expands to more than {} bytes".
std::variant<std::vector<BibEntry>, std::string> parse_bibtex_entries(std::string_view text);

// The persons of a name list: split on "and" outside braces, each in one of the forms
// "First von Last", "von Last, First", "von Last, Jr, First" or "family=…, given=…".
std::vector<BibPerson> parse_bibtex_names(std::string_view list);

// A decimal integer with optional sign, or a Roman numeral from 1 to 4999 written all in upper
// or all in lower case.
std::optional<int64_t> parse_bibtex_integer(std::string_view text);

// The field's text trimmed of white space, its protective braces gone and, outside math, the
// escapes of TeX's special characters (\%, \&, \_, \textasciitilde{}, …; not \$) as the characters;
// none when absent or blank.
std::optional<std::string> bibtex_field_text(const BibEntry& entry, std::string_view name);

// The year of a BibLaTeX date ("2006", "2006-03-01", "2006-03/2007-01", "/2007" gives the end's
// year); none when it does not read as one.
std::optional<int64_t> bibtex_date_year(std::string_view text);

// The records of a file, or "BibTeX parse error: …" with nothing produced. An entry without a
// DOI is "local:" and its key, unless the key is already such an id (our export keys local
// papers by their ids).
using BibtexParse = std::variant<std::vector<SourcePaper>, std::string>;
BibtexParse parse_bibtex(std::string_view text);

}  // namespace norvex::core
