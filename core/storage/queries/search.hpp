#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sql/sql.hpp"
#include "core/storage/rows.hpp"

namespace norvex::core {

// An FTS5 MATCH expression from a free-text query: every word or "phrase" becomes a quoted
// term (a trailing * makes it a prefix term), bare OR / AND / NOT stay operators where they
// can join two terms, and terms without a letter or digit are dropped. None when nothing is
// left.
std::optional<std::string> fts_match_expression(std::string_view query);

// Token-list steps of fts_match_expression.
void push_fts_term(std::vector<std::string>& tokens, std::string_view term, bool prefix);
bool is_fts_operator(std::string_view token);

// (source_id, bm25 score) rows of one ranked statement taking ?1 the expression and ?2 the
// limit; a statement FTS5 refuses gives fewer or no hits rather than an error.
std::vector<std::pair<std::string, double>> ranked_fts_hits(base::sql::Connection& conn, std::string_view sql,
                                                            std::string_view expression, int64_t limit);

// At most `limit` active papers matching the query, best bm25 score over full text and notes
// first, topped up with papers whose notes contain the query literally; no paper twice.
std::vector<PaperRow> search_library(base::sql::Connection& conn, std::string_view query, size_t limit);

// Latest versions of the active roots among `source_fks`, newest published first (undated
// last), then highest paper_id.
std::vector<PaperRow> query_paper_rows_in(base::sql::Connection& conn, const std::vector<int64_t>& source_fks);

std::vector<PaperRow> list_papers_with_pdf(base::sql::Connection& conn);

}  // namespace norvex::core
