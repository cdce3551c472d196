#pragma once

// The text export formats of a project. Each writer is a pure function of the rows it is given
// (in the caller's order) and never fails.

#include <optional>
#include <string>
#include <vector>

#include "core/storage/rows.hpp"

namespace norvex::core {

namespace export_detail {
// A field the writers put out: set and not empty.
inline bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace export_detail

using ExportWriter = std::string (*)(const std::vector<PaperRow>& papers);

// A JSON array of CSL items, two-space indented, no trailing newline; "[]" for no papers.
std::string write_csl_json(const std::vector<PaperRow>& papers);

// One article entry per paper, separated by one empty line; the empty text for no papers.
// Citation keys are made safe and unique, and unbalanced braces are written as TeX commands, so
// the file always reads back. The authors go in as "Last, First and …" and the text fields
// with TeX's special characters escaped, so the file typesets under BibTeX and Biber.
std::string write_bibtex(const std::vector<PaperRow>& papers);

// One note: front matter with the paper count and the tag set, then a section per paper.
std::string write_markdown(const std::vector<PaperRow>& papers);

}  // namespace norvex::core
