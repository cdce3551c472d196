/*
 * Keeps the search page's last state in a single database row and its search terms in a history
 * table that feeds completions. The structured parts of the state are stored as JSON text and
 * parsed again on loading. Saving updates the history first, if the settings allow it, and then
 * replaces the state row, each in its own service_call. Loading turns that row back into one JSON
 * object or reports that there is none.
 */
#include "core/storage/queries/search_state.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

using base::Json;
using base::sql::Connection;

std::string to_json_text(const Json& value) {
    return service_call([&] { return base::to_compact(value); });
}

std::vector<std::string> suggest_search_terms(Connection& conn, std::string_view prefix, int64_t limit) {
    const auto trimmed = base::trim(prefix);
    // Without this, a blank prefix would become the pattern % and match the whole history.
    if (trimmed.empty()) return {};
    return service_call([&] {
        auto& st = conn.cached(
            "SELECT TERM FROM SEARCH_HISTORY WHERE TERM LIKE ?1 COLLATE NOCASE ORDER BY USE_COUNT DESC, LAST_USED_AT "
            "DESC LIMIT ?2");
        return base::sql::all_rows(st.bind_all(std::string(trimmed) + "%", limit),
                                   [](const base::sql::Row& row) { return row.get_text(0); });
    });
}

std::optional<Json> load_search_state(Connection& conn) {
    return service_call([&]() -> std::optional<Json> {
        auto& st = conn.cached(
            "SELECT CLAUSES_JSON, SOURCE, MAX_RESULTS, RESULTS_JSON, SAVED_IDS_JSON, SORT_JSON, UPDATED_AT FROM "
            "SEARCH_STATE WHERE ID = 1");
        struct Stored {
            std::string clauses, source;
            int64_t max_results;
            std::string results, saved_ids;
            std::optional<std::string> sort;
            std::string updated_at;
        };
        // Copies the columns out by position, so the order here must follow the SELECT list. Only
        // the sort column may be NULL.
        const auto stored = base::sql::first_row(st.bind_all(), [](const base::sql::Row& row) {
            return Stored{row.get_text(0), row.get_text(1), row.get_i64(2),     row.get_text(3),
                          row.get_text(4), row.get_opt_text(5), row.get_text(6)};
        });
        if (!stored) return std::nullopt;
        const auto& [clauses, source, max_results, results, saved_ids, sort, updated_at] = *stored;
        Json state = Json::object();
        // Catches only JSON errors. A failing statement lies outside this block and is left to
        // service_call.
        try {
            state["clauses"] = base::parse_json(clauses);
            state["source"] = source;
            state["max_results"] = max_results;
            state["results"] = base::parse_json(results);
            state["saved_ids"] = base::parse_json(saved_ids);
            // The key is present even without stored preferences; its value is then JSON null.
            state["sort_prefs"] = sort ? base::parse_json(*sort) : Json(nullptr);
            state["updated_at"] = updated_at;
        } catch (const base::JsonError&) {
            // A damaged saved state is as good as none; the page starts fresh and the next save
            // overwrites it.
            return std::nullopt;
        }
        return state;
    });
}

void save_search_state(Connection& conn, const SearchStateBody& body) {
    const Settings settings = load_settings();
    const Json* enabled = settings.get("search_history_enabled");
    // Only a boolean false turns the history off. A missing setting or one of another type, such
    // as the text "false", leaves it on.
    if (!(enabled && enabled->is_boolean() && !enabled->get<bool>())) {
        int64_t history_max = 200;
        // A missing setting or one that does not read as an integer gives 200. In SQLite a limit
        // of 0 empties the history and a negative one prunes nothing.
        if (const Json* max = settings.get("search_history_max")) history_max = base::json_i64(*max).value_or(200);
        service_call([&] {
            for (const auto& clause : body.clauses) {
                // Clauses that are not objects, or have no text value or only a blank one, add
                // nothing to the history but are still saved with the state below.
                if (!clause.is_object()) continue;
                auto it = clause.find("value");
                if (it == clause.end() || !it->is_string()) continue;
                const auto term = base::trim(it->get_ref<const std::string&>());
                if (term.empty()) continue;
                // A known term gets its count raised and its time renewed. The same term in two
                // clauses of one save therefore counts twice.
                conn.execute(
                    "INSERT INTO SEARCH_HISTORY (TERM, USE_COUNT, LAST_USED_AT) VALUES (?1, 1, datetime('now')) ON "
                    "CONFLICT(TERM) DO UPDATE SET USE_COUNT    = USE_COUNT + 1, LAST_USED_AT = datetime('now')",
                    term);
                // Runs after each insert and keeps the newest terms. Times are in whole seconds,
                // so among terms used in the same second the more used ones stay first.
                conn.execute(
                    "DELETE FROM SEARCH_HISTORY WHERE HISTORY_ID NOT IN ( SELECT HISTORY_ID FROM SEARCH_HISTORY ORDER "
                    "BY LAST_USED_AT DESC, USE_COUNT DESC LIMIT ?1)",
                    history_max);
            }
        });
    }
    // All texts are built before the statement runs, so a value the writer refuses leaves the
    // stored state untouched, although the history step has already run.
    const auto clauses = to_json_text(Json(body.clauses));
    const auto results = to_json_text(Json(body.results));
    const auto saved_ids = to_json_text(Json(body.saved_ids));
    // Missing preferences are stored as NULL, not as JSON text, which is what load_search_state
    // tests for.
    const std::optional<std::string> sort = body.sort_prefs ? std::optional(to_json_text(*body.sort_prefs)) : std::nullopt;
    service_call([&] {
        // The ID is fixed at 1, so the first save inserts the row and each later one overwrites it
        // through the conflict clause.
        conn.execute(
            "INSERT INTO SEARCH_STATE (ID, CLAUSES_JSON, SOURCE, MAX_RESULTS, RESULTS_JSON, SAVED_IDS_JSON, SORT_JSON, "
            "UPDATED_AT) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) ON CONFLICT(ID) DO UPDATE SET "
            "CLAUSES_JSON   = excluded.CLAUSES_JSON, SOURCE         = excluded.SOURCE, MAX_RESULTS    = "
            "excluded.MAX_RESULTS, RESULTS_JSON   = excluded.RESULTS_JSON, SAVED_IDS_JSON = excluded.SAVED_IDS_JSON, "
            "SORT_JSON      = excluded.SORT_JSON, UPDATED_AT     = datetime('now')",
            clauses, body.source, body.max_results, results, saved_ids, sort);
    });
}

}  // namespace norvex::core
