#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::core {

// Stores every entry of a BibTeX text (all or nothing) and links them to the project when one
// is given; returns the source ids in file order, each once. A parse error is BadRequest with
// the reader's text and stores nothing; a failed link is PaperLink, the papers staying stored.
std::vector<std::string> import_bibtex(base::sql::Connection& conn, std::string_view text,
                                       std::optional<int64_t> project_fk);

}  // namespace norvex::core
