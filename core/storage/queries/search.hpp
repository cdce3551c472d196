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

// The statements of search_library: the two ranked hit lists (?1 the MATCH expression, ?2
// the limit) and the literal note search (?1 like_contains_pattern of the query, ?2 the limit).
inline constexpr const char* RANKED_PAPER_HITS_SQL =
    "WITH p AS MATERIALIZED (SELECT source_id, bm25(papers_fts) AS score FROM papers_fts WHERE papers_fts MATCH ?1) "
    "SELECT source_id, min(score) FROM p GROUP BY source_id ORDER BY 2 LIMIT ?2";

inline constexpr const char* RANKED_NOTE_HITS_SQL =
    "WITH n AS MATERIALIZED (SELECT source_fk, bm25(notes_fts) AS score FROM notes_fts WHERE notes_fts MATCH ?1) "
    "SELECT r.SOURCE_ID, min(n.score) FROM n JOIN PAPER_ROOTS r ON r.SOURCE_FK = n.source_fk WHERE r.STATUS = "
    "'active' GROUP BY r.SOURCE_ID ORDER BY 2 LIMIT ?2";

inline constexpr const char* NOTE_TEXT_LIKE_SQL =
    "SELECT n.SOURCE_FK FROM NOTE n JOIN PAPER_ROOTS r ON r.SOURCE_FK = n.SOURCE_FK WHERE r.STATUS = 'active' AND "
    "(n.TITLE LIKE ?1 ESCAPE '\\' OR n.NOTE LIKE ?1 ESCAPE '\\') GROUP BY n.SOURCE_FK ORDER BY MAX(n.UPDATED_AT) "
    "DESC LIMIT ?2";

// NOTE_TEXT_LIKE_SQL over the notes the notes index names for ?3, a MATCH expression that
// every note containing the query literally matches (note_index_expression).
inline constexpr const char* NOTE_TEXT_LIKE_IN_INDEX_HITS_SQL =
    "SELECT n.SOURCE_FK FROM NOTE n JOIN PAPER_ROOTS r ON r.SOURCE_FK = n.SOURCE_FK WHERE n.NOTE_SK IN (SELECT "
    "rowid FROM notes_fts WHERE notes_fts MATCH ?3) AND r.STATUS = 'active' AND (n.TITLE LIKE ?1 ESCAPE '\\' OR "
    "n.NOTE LIKE ?1 ESCAPE '\\') GROUP BY n.SOURCE_FK ORDER BY MAX(n.UPDATED_AT) DESC LIMIT ?2";

// A MATCH expression for the notes index that every note holding `query` literally (as
// NOTE_TEXT_LIKE_SQL matches it) matches, or none where the index cannot tell. The index
// splits words at every ASCII character but letters and digits, so a stretch of the query
// between two such characters is whole words in any text holding the query, and the stretch
// after the last one begins a word; the stretch before the first may end any word and tells
// nothing (a query of one word is therefore left to the scan).
std::optional<std::string> note_index_expression(std::string_view query);

// The query as a LIKE pattern that matches it literally anywhere (backslash escapes).
std::string like_contains_pattern(std::string_view query);

// At most `limit` active papers matching the query, best bm25 score over full text and notes
// first, topped up with papers whose notes contain the query literally; no paper twice.
std::vector<PaperRow> search_library(base::sql::Connection& conn, std::string_view query, size_t limit);

// Latest versions of the active roots among `source_fks`, newest published first (undated
// last), then highest paper_id.
std::vector<PaperRow> query_paper_rows_in(base::sql::Connection& conn, const std::vector<int64_t>& source_fks);

std::vector<PaperRow> list_papers_with_pdf(base::sql::Connection& conn);

}  // namespace norvex::core
