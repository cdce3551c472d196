#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/formats/source_paper.hpp"

namespace norvex::core {

// Store operations of the bridge between shared-project documents and the library.

// Which of the ids name a root in the trash, each once; looked up 900 at a time.
std::vector<std::string> deleted_source_ids(base::sql::Connection& conn, const std::vector<std::string>& ids);

// Replaces the tag list of every version of the paper and its tag links, in one transaction.
void set_paper_tags(base::sql::Connection& conn, std::string_view source_id, const std::vector<std::string>& labels);

// insert_paper for a record whose publication date may be unknown: without one the new
// version is stored with no date (an existing version is never changed).
void insert_paper_maybe_undated(base::sql::Connection& conn, const SourcePaper& paper, bool dated);

}  // namespace norvex::core
