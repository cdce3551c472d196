#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/export/bibtex_reader.hpp"

namespace norvex::core {

// Stores the records of a parsed BibTeX text (all or nothing) and links them to the project
// when one is given; returns the source ids in file order, each once. The project is checked
// first; then a parse error (the reader's bounds included) is BadRequest with the reader's text
// and stores nothing; a failed link is PaperLink, the papers staying stored. The text is parsed
// by the caller beforehand (parse_bibtex needs no connection), so a large file is never read
// while the library is locked.
std::vector<std::string> import_parsed_bibtex(base::sql::Connection& conn, const BibtexParse& parsed,
                                              std::optional<int64_t> project_fk);

// Parses and stores in one go, for callers that hold no lock.
std::vector<std::string> import_bibtex(base::sql::Connection& conn, std::string_view text,
                                       std::optional<int64_t> project_fk);

}  // namespace norvex::core
