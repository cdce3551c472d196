/*
 * Checks that saving a search stores one current search state and also counts the typed terms in a
 * history, and that loading and suggesting read these back. The fixture points NORVEX_DATA_DIR at
 * the test's own directory, so a user_settings.json written there steers the saves that follow.
 * Tests build a request with body(), save it on the fixture's connection and then look at the
 * tables with SQL or through the load and suggest calls.
 */
#include "core/storage/queries/search_state.hpp"

#include <cstdlib>
#include <fstream>

#include "core/error/service_error.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using base::Json;
using testing::StoreTest;

class SearchStateTest : public StoreTest {
protected:
    void SetUp() override {
        // The base goes first: dir() reads the temporary directory that it creates.
        StoreTest::SetUp();
        ::setenv("NORVEX_DATA_DIR", dir().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NORVEX_DATA_DIR");
        StoreTest::TearDown();
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a save can read it. Each call replaces what an earlier one wrote.
    void settings(const std::string& json) { std::ofstream(dir() / "user_settings.json") << json; }
    SearchStateBody body(std::vector<Json> clauses) {
        SearchStateBody b;
        b.clauses = std::move(clauses);
        b.source = "arxiv";
        b.max_results = 25;
        b.results = {Json{{"id", "x"}}, Json(3)};
        b.saved_ids = {"arxiv:1"};
        return b;
    }
    std::vector<std::string> history() {
        return texts("SELECT TERM || '=' || USE_COUNT FROM SEARCH_HISTORY ORDER BY TERM");
    }
};

TEST_F(SearchStateTest, RecordsTermsOfClauses) {
    // Values are trimmed, so " graph " and "graph" are one term counted twice in a single save.
    // The blank value, the number, the clause without a value and the bare string are passed over
    // without an error.
    save_search_state(c(), body({Json{{"value", " graph "}}, Json{{"field", "all"}, {"value", "graph"}},
                                 Json{{"value", "   "}}, Json{{"value", 42}}, Json{{"field", "x"}}, Json("bare")}));
    EXPECT_EQ(history(), std::vector<std::string>{"graph=2"});
    save_search_state(c(), body({Json{{"value", "Graph"}}}));
    EXPECT_EQ(history(), (std::vector<std::string>{"Graph=1", "graph=2"}));
    // Backdated to show that use count outranks recency: "graph" (2 uses, 2020) comes before
    // "Graph" (1 use, now), which beats "grab" (1 use, 2021) only by its date.
    c().exec("UPDATE SEARCH_HISTORY SET LAST_USED_AT = '2020-01-01 00:00:00' WHERE TERM = 'graph'");
    c().exec("INSERT INTO SEARCH_HISTORY (TERM, USE_COUNT, LAST_USED_AT) VALUES ('grab', 1, '2021-01-01 00:00:00'), ('g_aph', 9, '2021-01-01 00:00:00'), ('other', 50, '2021-01-01 00:00:00')");
    EXPECT_EQ(suggest_search_terms(c(), " gr", 10), (std::vector<std::string>{"graph", "Graph", "grab"}));
    EXPECT_EQ(suggest_search_terms(c(), "g_a", 10), (std::vector<std::string>{"g_aph", "graph", "Graph", "grab"}));
    EXPECT_EQ(suggest_search_terms(c(), "gr", 1), std::vector<std::string>{"graph"});
    EXPECT_TRUE(suggest_search_terms(c(), " \t ", 10).empty());
}

TEST_F(SearchStateTest, HistorySettings) {
    struct Case {
        const char* settings;
        std::vector<std::string> want;
    };
    // A value of the wrong kind ("no", -1, 1.5) leaves the default in force, which records all
    // three terms. A maximum of 0 keeps none.
    const Case cases[] = {
        {R"({"search_history_enabled": false})", {}},
        {R"({"search_history_enabled": "no"})", {"a=1", "b=1", "c=1"}},
        {R"({"search_history_max": 0})", {}},
        {R"({"search_history_max": 2})", {"b=1", "c=1"}},
        {R"({"search_history_max": -1})", {"a=1", "b=1", "c=1"}},
        {R"({"search_history_max": 1.5})", {"a=1", "b=1", "c=1"}},
    };
    for (const auto& cs : cases) {
        c().exec("DELETE FROM SEARCH_HISTORY");
        settings(cs.settings);
        // Distinct timestamps so the prune keeps the terms recorded last.
        for (const char* term : {"a", "b", "c"}) {
            // When "c" is saved, "a" is two minutes old and "b" one, so a maximum of 2 drops "a".
            save_search_state(c(), body({Json{{"value", term}}}));
            c().execute("UPDATE SEARCH_HISTORY SET LAST_USED_AT = datetime(LAST_USED_AT, '-' || ? || ' minutes')",
                        int64_t{1});
        }
        EXPECT_EQ(history(), cs.want) << cs.settings;
        EXPECT_EQ(count("SELECT COUNT(*) FROM SEARCH_STATE"), 1);
    }
    // A settings file that is valid JSON but no object makes the save fail, unlike a single bad
    // value.
    settings("[]");
    EXPECT_THROW(save_search_state(c(), body({})), ServiceError);
}

TEST_F(SearchStateTest, SaveAndLoadRoundTrip) {
    EXPECT_FALSE(load_search_state(c()));
    auto b = body({Json{{"value", "q"}, {"field", "title"}}});
    save_search_state(c(), b);
    auto state = load_search_state(c());
    ASSERT_TRUE(state);
    EXPECT_EQ(text("SELECT CLAUSES_JSON FROM SEARCH_STATE"), R"([{"value":"q","field":"title"}])");
    std::vector<std::string> keys;
    for (const auto& [k, v] : state->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"clauses", "source", "max_results", "results", "saved_ids", "sort_prefs",
                                              "updated_at"}));
    EXPECT_EQ((*state)["clauses"], Json(b.clauses));
    EXPECT_EQ((*state)["results"], Json(b.results));
    EXPECT_EQ((*state)["saved_ids"], Json(b.saved_ids));
    EXPECT_TRUE((*state)["sort_prefs"].is_null());
    EXPECT_EQ((*state)["max_results"], 25);

    b.sort_prefs = Json{{"by", "date"}};
    b.source = "openalex";
    save_search_state(c(), b);
    state = load_search_state(c());
    EXPECT_EQ((*state)["sort_prefs"], *b.sort_prefs);
    EXPECT_EQ((*state)["source"], "openalex");

    // Cut-off JSON in the row loads as no state instead of throwing, and the row itself stays.
    c().exec("UPDATE SEARCH_STATE SET RESULTS_JSON = '[1,'");
    EXPECT_FALSE(load_search_state(c()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM SEARCH_STATE"), 1);
}

}  // namespace
}  // namespace norvex::core
