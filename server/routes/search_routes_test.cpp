/*
 * Checks that a saved search state comes back as sent, and that saving it also feeds the history
 * of search terms. The tests post states through save(), then read them back over the state route,
 * look at the history table directly with uses(), or ask the history route for suggestions.
 * Settings that steer the history are written to the settings file before the save they should
 * affect.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "server/routes/env_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::SettingsApiTest;

class SearchRoutesTest : public SettingsApiTest {
protected:
    // An ASSERT that fails here ends only this helper, not the calling test, which then goes on
    // with the state unsaved.
    void save(const std::string& body) {
        auto r = call("POST", "/api/search/state", Json::parse(body));
        ASSERT_TRUE(r.ok()) << body << ": " << r.error().detail;
        EXPECT_EQ(r.value(), Json::object({{"ok", true}}));
    }
    // Reads the table itself, since the history route answers terms without their counts. A term
    // with no row gives 0, so 0 stands for never recorded as well as for pruned.
    int64_t uses(const std::string& term) {
        auto& st = db().cached("SELECT USE_COUNT FROM SEARCH_HISTORY WHERE TERM = ?");
        st.bind_all(term);
        const int64_t n = st.step() ? st.row().get_i64(0) : 0;
        // The cached statement is used again by the next call, so it is reset once the count has
        // been copied out.
        st.reset();
        return n;
    }
};

TEST_F(SearchRoutesTest, StateRoundTripWithDefaults) {
    EXPECT_EQ(ok("/api/search/state"), Json::parse(R"({"state":null})"));
    save("{}");
    Json state = ok("/api/search/state")["state"];
    ASSERT_TRUE(state.is_object());
    const std::string updated = state["updated_at"].get<std::string>();
    // The time of saving differs on each run, so it is taken out before the exact text, key order
    // included, is compared.
    state.erase("updated_at");
    EXPECT_EQ(state.dump(),
              R"({"clauses":[],"source":"arxiv","max_results":25,"results":[],"saved_ids":[],"sort_prefs":null})");
    EXPECT_EQ(updated.size(), 19u);  // SQLite's "YYYY-MM-DD HH:MM:SS"

    // Only the first two clauses hold a term, the same one after trimming; the blank value and the
    // clause without a value must not make the save fail.
    save(R"({"clauses":[{"value":" quantum "},{"value":"quantum"},{"value":"  "},{"field":"x"}],
             "source":"openalex","max_results":-3,"results":[1,"two"],"saved_ids":["a"],
             "sort_prefs":{"by":"date"}})");
    state = ok("/api/search/state")["state"];
    EXPECT_EQ(state["source"], "openalex");
    EXPECT_EQ(state["max_results"], -3);  // stored as sent
    EXPECT_EQ(state["results"], Json::parse(R"([1,"two"])"));
    EXPECT_EQ(state["sort_prefs"], Json::parse(R"({"by":"date"})"));
    EXPECT_EQ(uses("quantum"), 2);  // two clauses in one save

    // A number sent as text is refused, not converted.
    EXPECT_EQ(call("POST", "/api/search/state", Json::parse(R"({"max_results":"25"})")).error().status, 422);
}

TEST_F(SearchRoutesTest, HistoryOffWritesStateButNoTerms) {
    norvex::base::write_file_atomic(settings_file(), R"({"search_history_enabled": false})", 0600);
    save(R"({"clauses":[{"value":"graphs"}]})");
    EXPECT_EQ(uses("graphs"), 0);
    EXPECT_EQ(ok("/api/search/state")["state"]["clauses"], Json::parse(R"([{"value":"graphs"}])"));
}

TEST_F(SearchRoutesTest, HistoryKeepsOnlyTheNewestTerms) {
    norvex::base::write_file_atomic(settings_file(), R"({"search_history_max": 2})", 0600);
    save(R"({"clauses":[{"value":"alpha"}]})");
    save(R"({"clauses":[{"value":"beta"}]})");
    // Stored times have whole seconds, so saves in one test can tie. Backdating alpha settles
    // which of the three terms goes when gamma exceeds the limit of 2.
    db().execute("UPDATE SEARCH_HISTORY SET LAST_USED_AT = '2000-01-01 00:00:00' WHERE TERM = 'alpha'");
    save(R"({"clauses":[{"value":"gamma"}]})");
    EXPECT_EQ(uses("alpha"), 0);  // the least recently used went
    EXPECT_EQ(uses("beta"), 1);
    EXPECT_EQ(uses("gamma"), 1);
}

TEST_F(SearchRoutesTest, HistoryLimitsAndPrefixes) {
    save(R"({"clauses":[{"value":"Quantum"},{"value":"quasars"},{"value":"graphs"}]})");
    // Brings quasars to two uses against one for Quantum, which decides the order expected below.
    save(R"({"clauses":[{"value":"quasars"}]})");
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"limit=0", "422 limit must be an integer between 1 and 50"},
        {"limit=51", "422 limit must be an integer between 1 and 50"},
        {"limit=ten", "422 limit must be an integer between 1 and 50"},
        {"limit=", "422 limit must be an integer between 1 and 50"},
    };
    for (const auto& [q, expected] : refusals) EXPECT_EQ(refused("/api/search/history?prefix=qu&" + q), expected) << q;
    // Blanks count as no prefix and suggest nothing. Matching ignores case, so QU finds both
    // terms, and %2B1 decodes to +1, which is read as a limit of 1 and leaves only quasars.
    const std::vector<std::pair<std::string, Json>> answers = {
        {"", Json::array()},
        {"prefix=%20%20", Json::array()},
        {"prefix=qu", Json::array({"quasars", "Quantum"})},  // most used first
        {"prefix=QU&limit=%2B1", Json::array({"quasars"})},
        {"prefix=g&limit=50", Json::array({"graphs"})},
    };
    for (const auto& [q, expected] : answers) {
        EXPECT_EQ(ok("/api/search/history?" + q), Json::object({{"suggestions", expected}})) << q;
    }
}

}  // namespace
