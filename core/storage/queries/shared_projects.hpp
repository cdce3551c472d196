#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/sql.hpp"
#include "base/time.hpp"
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

// What a shared-project document holds of one stored paper version.
struct SharedPaperFields {
    std::string source_id;
    int64_t version = 0;
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::vector<std::optional<std::string>>> author_orcids;
    std::string summary;  // an empty one matches a stored NULL
    // Outer none: leave the stored date as it is; inner none: no date.
    std::optional<std::optional<base::Date>> published;
};

// Writes title, authors, summary and date over the stored version (the paper's latest when
// that version is not stored), in one transaction, when any of them differs; returns whether
// it wrote. A paper with no stored version changes nothing.
bool update_paper_fields(base::sql::Connection& conn, const SharedPaperFields& fields);

}  // namespace norvex::core
