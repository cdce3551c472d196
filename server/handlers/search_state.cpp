/*
 * Stores and reloads the search page's state and suggests earlier search terms. A saved body is
 * copied from its wire type into the storage type of the same name, so a new field must be added
 * to both and to the copy between them.
 */
#include "server/handlers/search_state.hpp"

#include "core/storage/queries/search_state.hpp"
#include "server/handlers/frame.hpp"
#include "server/handlers/ok_answer.hpp"
#include "server/router/query.hpp"
#include "server/wire/answers.hpp"
#include "server/wire/bodies.hpp"

namespace norvex::server {

using base::sql::Connection;

Json handle_save_search_state(AppState& state, const std::optional<Json>& body) {
    auto b = wire::SearchStateBody::read(body);
    core::SearchStateBody saved;
    // Large parts are moved out of the request body, so b must not be read for them after this
    // block.
    saved.clauses = std::move(b.clauses);
    saved.source = std::move(b.source);
    saved.max_results = b.max_results;
    saved.results = std::move(b.results);
    saved.saved_ids = std::move(b.saved_ids);
    saved.sort_prefs = std::move(b.sort_prefs);
    run_db(state, [&](Connection& conn) { core::save_search_state(conn, saved); });
    return ok_answer(true);
}

Json handle_get_search_state(AppState& state) {
    wire::SearchStateAnswer answer;
    answer.state = run_db(state, [](Connection& conn) { return core::load_search_state(conn); });
    return answer.to_json();
}

Json handle_search_history(AppState& state, const QueryMap& query) {
    int64_t limit = 10;
    if (const std::string* text = query_param(query, "limit")) {
        auto v = parse_i64_text(*text);
        // Refused, not clamped: 50 passes, while 0, 51 and text that is no integer give a 422. The
        // test for an empty v comes first so that *v is not read without a value.
        if (!v || *v < 1 || *v > 50) throw RouteError(422, "limit must be an integer between 1 and 50");
        limit = *v;
    }
    const std::string* prefix = query_param(query, "prefix");
    auto terms = run_db(state, [&](Connection& conn) {
        // A missing prefix is no error; it is passed on as an empty view.
        return core::suggest_search_terms(conn, prefix != nullptr ? std::string_view(*prefix) : std::string_view(),
                                          limit);
    });
    Json out = Json::object();
    out["suggestions"] = std::move(terms);
    return out;
}

}  // namespace norvex::server
