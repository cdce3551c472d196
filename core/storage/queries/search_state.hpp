#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sql/sql.hpp"

namespace norvex::core {

// The search page's state as it is saved.
struct SearchStateBody {
    std::vector<base::Json> clauses;  // objects; a clause may carry a "value" text
    std::string source;
    int64_t max_results = 0;
    std::vector<base::Json> results;
    std::vector<std::string> saved_ids;
    std::optional<base::Json> sort_prefs;  // an object
};

// Completions for a prefix from the search history, most used and most recent first; the
// prefix is a LIKE prefix compared without ASCII case.
std::vector<std::string> suggest_search_terms(base::sql::Connection& conn, std::string_view prefix, int64_t limit);

// The saved state as {clauses, source, max_results, results, saved_ids, sort_prefs,
// updated_at}; none when nothing was saved or a stored JSON text does not parse.
std::optional<base::Json> load_search_state(base::sql::Connection& conn);

// Records the clauses' search terms in the history (unless search_history_enabled is false,
// pruned to search_history_max) and replaces the saved state.
void save_search_state(base::sql::Connection& conn, const SearchStateBody& body);

// Compact JSON; a value the writer refuses is Internal.
std::string to_json_text(const base::Json& value);

}  // namespace norvex::core
