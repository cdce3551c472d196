/*
 * Exercises the feed filter on hand-built JSON entries and the feed store on the database of the
 * StoreTest fixture. The filter tests compile rules into a FeedFilterContext and ask for a verdict
 * per entry. The store tests send FeedEntry values through feed_cache_rows into
 * cache_feed_entries, then read the outcome back with SQL or annotate_and_filter. Age is simulated
 * by rewriting timestamp columns, so these tests name tables and columns directly and must follow
 * the schema.
 */
#include "core/feeds/feed_store.hpp"

#include <gmock/gmock.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/feeds/feed_filter.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using ::testing::ElementsAre;

// The id and version keys are set even when the arguments are absent; json_or_null then supplies
// the value, which stands for an entry without an arXiv identity.
base::Json entry(const std::string& title, const std::string& summary, std::vector<std::string> authors,
                 std::optional<std::string> arxiv = std::nullopt, std::optional<int64_t> version = std::nullopt) {
    base::Json j = base::Json::object();
    j["title"] = title;
    j["link"] = "";
    j["authors"] = authors;
    j["summary"] = summary;
    j["published"] = "";
    j["arxiv_id"] = base::json_or_null(arxiv);
    j["version"] = base::json_or_null(version);
    return j;
}

// Built directly instead of through create_feed_rule, so no stored row stands behind the leading
// 0.
FeedRule rule(FeedRuleField f, const char* keywords, FeedRuleAction a, bool enabled = true) {
    return FeedRule{0, f, keywords, a, enabled};
}

TEST(FeedFilter, RuleMatrix) {
    using F = FeedRuleField;
    using A = FeedRuleAction;
    const auto quantum = entry("Quantum Computing with AI agents", "we use ML", {});
    const auto quantum_no_ml = entry("Quantum Computing with AI agents", "nothing", {});
    const auto bio = entry("AI for biology", "", {});
    // "graph" occurs inside "Paragraphs", which lets the substring case show that keywords need
    // not be whole words.
    const auto paragraphs = entry("Paragraphs of text", "", {});
    const auto both = entry("x", "", {"Ann Smith", "Bob Jones"});
    const auto ann = entry("x", "", {"Ann Smith"});
    const auto survey = entry("x", "a survey", {"A. Smith", "B. Jones"});
    struct Case {
        const char* what;
        std::vector<FeedRule> rules;
        base::Json entry;
        bool shown;
    };
    // A deny rule hides an entry only when each of its keywords is found: "AI,quantum computing"
    // hides the quantum title but not "AI for biology". One matching allow rule outweighs the
    // denies, so "ML" in the summary brings the quantum entry back. Author keywords may be met by
    // different people, "smith" by Ann Smith and "jones" by Bob Jones.
    const std::vector<Case> cases = {
        {"no rules", {}, quantum, true},
        {"deny both keywords, case aside", {rule(F::Title, "AI,quantum computing", A::Deny)}, quantum_no_ml, false},
        {"deny needs every keyword", {rule(F::Title, "AI,quantum computing", A::Deny)}, bio, true},
        {"allow rescues",
         {rule(F::Title, "AI,quantum computing", A::Deny), rule(F::Summary, "ML", A::Allow)},
         quantum,
         true},
        {"only allow rules show all", {rule(F::Title, "zzz", A::Allow)}, bio, true},
        {"two denies, one allow",
         {rule(F::Title, "AI", A::Deny), rule(F::Title, "biology", A::Deny), rule(F::Title, "for", A::Allow)},
         bio,
         true},
        {"blank keywords ignored", {rule(F::Title, " , ,", A::Deny)}, bio, true},
        {"disabled deny ignored", {rule(F::Title, "AI", A::Deny, false)}, bio, true},
        {"substring match", {rule(F::Title, "graph", A::Deny)}, paragraphs, false},
        {"authors joined", {rule(F::Author, "smith, jones", A::Deny)}, both, false},
        {"authors need both", {rule(F::Author, "smith, jones", A::Deny)}, ann, true},
        {"author deny, summary allow",
         {rule(F::Author, "smith", A::Deny), rule(F::Summary, "survey", A::Allow)},
         survey,
         true},
    };
    for (const auto& c : cases) {
        // A fresh context per case leaves the dismissal sets empty, so the rules alone decide.
        FeedFilterContext ctx;
        ctx.rules = compile_feed_rules(c.rules);
        EXPECT_EQ(feed_entry_passes_filter(ctx, c.entry), c.shown) << c.what;
    }
}

TEST(FeedFilter, DismissalsAndIdentity) {
    FeedFilterContext ctx;
    ctx.dismissed_works.insert("arxiv:1111.11111");
    ctx.dismissed_versions.insert({"arxiv:2222.22222", 2});
    // A dismissed work is hidden in any version, here 7, while the dismissal of version 2 below
    // leaves version 3 visible.
    EXPECT_FALSE(feed_entry_passes_filter(ctx, entry("a", "", {}, "1111.11111", 7)));
    EXPECT_FALSE(feed_entry_passes_filter(ctx, entry("a", "", {}, "2222.22222", 2)));
    EXPECT_TRUE(feed_entry_passes_filter(ctx, entry("a", "", {}, "2222.22222", 3)));
    EXPECT_TRUE(feed_entry_passes_filter(ctx, entry("a", "", {})));
    auto fractional = entry("a", "", {}, "2222.22222");
    // 2.0 is a JSON floating-point number, not an integer, so the identity carries no version and
    // the dismissal of version 2 does not match.
    fractional["version"] = 2.0;
    EXPECT_TRUE(feed_entry_passes_filter(ctx, fractional));
    EXPECT_EQ(feed_entry_identity(fractional).version, std::nullopt);
    auto single_author = entry("a", "", {});
    // Authors given as a plain string instead of an array are not searched, so the "smith" rule
    // finds nothing to deny.
    single_author["authors"] = "Smith";
    ctx.rules = compile_feed_rules({rule(FeedRuleField::Author, "smith", FeedRuleAction::Deny)});
    EXPECT_TRUE(feed_entry_passes_filter(ctx, single_author));
}

TEST(FeedStore, RetentionSetting) {
    struct Case {
        const char* json;
        int64_t days;
    };
    // Only a JSON integer above zero counts: the string "7" and the number 7.5 fall back to 30
    // just as 0 and -5 do.
    const Case cases[] = {{"{}", 30},
                          {R"({"rss_cache_retention_days": 0})", 30},
                          {R"({"rss_cache_retention_days": -5})", 30},
                          {R"({"rss_cache_retention_days": "7"})", 30},
                          {R"({"rss_cache_retention_days": 7.5})", 30},
                          {R"({"rss_cache_retention_days": 7})", 7}};
    for (const auto& c : cases) EXPECT_EQ(rss_cache_retention_days(Settings(base::parse_json(c.json))), c.days) << c.json;
}

class FeedStoreTest : public testing::StoreTest {
protected:
    // Uses the real conversion, so the dedup keys and the stored JSON are the ones feed_cache_rows
    // produces.
    std::vector<FeedCacheRow> rows(const std::vector<FeedEntry>& entries) { return feed_cache_rows(entries); }
    static FeedEntry arxiv_entry(const std::string& id, int64_t v, const std::string& title) {
        FeedEntry e;
        e.title = title;
        e.link = "https://arxiv.org/abs/" + id + "v" + std::to_string(v);
        e.arxiv_id = id;
        e.version = v;
        return e;
    }
};

TEST_F(FeedStoreTest, CacheKeepsFirstCopyAndAgesOut) {
    const std::string url = "https://f/rss";
    // Versions 1 and 2 of one paper get separate dedup keys, ending in v1 and v2, so both rows are
    // stored. The next call repeats v1 with another title and must change neither the count nor
    // the JSON.
    cache_feed_entries(c(), url, rows({arxiv_entry("2401.00001", 1, "first"), arxiv_entry("2401.00001", 2, "v2")}), 30);
    cache_feed_entries(c(), url, rows({arxiv_entry("2401.00001", 1, "changed")}), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_CACHE_ENTRY"), 2);
    EXPECT_THAT(*text("SELECT ENTRY_JSON FROM RSS_CACHE_ENTRY WHERE DEDUP_KEY = 'arxiv:2401.00001v1'"),
                ::testing::HasSubstr("first"));
    // A row older than the retention goes right after the insert that found it already cached.
    c().exec("UPDATE RSS_CACHE_ENTRY SET FETCHED_AT = datetime('now', '-31 days') WHERE DEDUP_KEY LIKE '%v1'");
    cache_feed_entries(c(), url, rows({arxiv_entry("2401.00001", 1, "again")}), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_CACHE_ENTRY"), 1);
    // The old v1 row was removed by the previous call, so this one inserts it anew beside v2.
    cache_feed_entries(c(), url, rows({arxiv_entry("2401.00001", 1, "again")}), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_CACHE_ENTRY"), 2);
}

TEST_F(FeedStoreTest, DismissalsAndPruneRetention) {
    EXPECT_THROW(dismiss_feed_entry(c(), "  ", 1, false), ServiceError);
    dismiss_feed_entry(c(), "2401.00001", 2, false);
    // Repeating a version dismissal is allowed and leaves a single row.
    dismiss_feed_entry(c(), "2401.00001", 2, false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER WHERE REMOVAL_TYPE = 'VER'"), 1);
    // A permanent dismissal is recorded on the paper's row in RSS_PAPER_ROOTS and leaves the
    // earlier version dismissal in place.
    dismiss_feed_entry(c(), "2401.00001", 0, true);
    EXPECT_EQ(*text("SELECT REMOVAL_TYPE FROM RSS_PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2401.00001'"), "DOI");
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER WHERE REMOVAL_TYPE = 'VER'"), 1);

    // Ages, in hours, of a version dismissal and of a permanent one, and whether they survive.
    struct Case {
        int64_t days;
        int version_age_hours;
        bool version_kept;
        int permanent_age_days;
        bool permanent_kept;
    };
    // Ages stay at least an hour away from the limit, so the time between the update and the prune
    // cannot tip a case. In the last row `days` sets both limits: 1000 days are 24000 hours, so
    // 23000 hours survive, and 999 days lie within max(730, 1000).
    const Case cases[] = {
        {1, 47, true, 700, true},   // at least 48 hours, at least 730 days
        {1, 49, false, 731, false},
        {7, 167, true, 729, true},  // 7 days: 168 hours; permanent still 730 days
        {7, 169, false, 731, false},
        {1000, 23000, true, 999, true},
    };
    for (const auto& k : cases) {
        // The same two ids serve in each case, so the roots of the previous one have to go first.
        c().exec("DELETE FROM RSS_PAPER_ROOTS");
        dismiss_feed_entry(c(), "1", 1, false);
        dismiss_feed_entry(c(), "2", 0, true);
        c().execute("UPDATE RSS_PAPER SET REMOVED_AT = datetime('now', ?1)", "-" + std::to_string(k.version_age_hours) + " hours");
        // Ages just the permanently dismissed paper here; the version dismissal was aged through
        // its own row in RSS_PAPER.
        c().execute("UPDATE RSS_PAPER_ROOTS SET REMOVED_AT = datetime('now', ?1) WHERE SOURCE_ID = 'arxiv:2'",
                    "-" + std::to_string(k.permanent_age_days) + " days");
        prune_dismissed(c(), k.days);
        EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER WHERE SOURCE_ID = 'arxiv:1'"), k.version_kept ? 1 : 0) << k.days;
        EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2'"), k.permanent_kept ? 1 : 0)
            << k.days;
    }
}

TEST_F(FeedStoreTest, RulesCrud) {
    EXPECT_THROW(create_feed_rule(c(), FeedRuleField::Title, "   ", FeedRuleAction::Deny), ServiceError);
    int64_t id = create_feed_rule(c(), FeedRuleField::Title, " a, b ", FeedRuleAction::Deny);
    auto rules = list_feed_rules(c());
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].keywords, " a, b ");
    delete_feed_rule(c(), id);
    // Caught by hand because both the kind and the message are checked; FAIL covers a second
    // delete that does not throw.
    try {
        delete_feed_rule(c(), id);
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::NotFound);
        EXPECT_EQ(e.message(), "no such rule");
    }
}

TEST_F(FeedStoreTest, AnnotateFiltersMarksSeenAndNamesSaved) {
    const std::string url = "https://f/rss";
    std::vector<FeedEntry> entries;
    // The ids run from 2401.10000 to 2401.10249. With the plain entry that makes 251 rows, above
    // the 200 shown but below the read limit of 500.
    for (int i = 0; i < 250; ++i) entries.push_back(arxiv_entry("2401." + std::to_string(10000 + i), 1, "t"));
    FeedEntry plain;
    plain.title = "no arxiv";
    plain.link = "https://blog/x";
    entries.push_back(plain);
    cache_feed_entries(c(), url, rows(entries), 30);
    // Dismisses the newest arXiv entry, so the list should run from the plain entry to 2401.10248
    // and on down to 2401.10050.
    dismiss_feed_entry(c(), "2401.10249", 1, false);

    SourcePaper saved;
    saved.source_id = "arxiv:2401.10248";
    saved.title = "in the library";
    saved.version = 1;
    saved.published = *base::parse_date("2024-01-01");
    insert_paper(c(), saved);

    AnnotatedFeed got = annotate_and_filter(c(), url, 30);
    EXPECT_FALSE(got.nothing_cached);
    ASSERT_EQ(got.entries.size(), 200u);
    // Newest first: without publication dates, the last inserted row leads.
    EXPECT_EQ(got.entries[0]["title"], "no arxiv");
    EXPECT_EQ(got.entries[1]["arxiv_id"], "2401.10248");
    EXPECT_THAT(got.saved_arxiv_ids, ElementsAre("2401.10248"));
    // 199 and not 200, because the plain entry has no arXiv id to record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER WHERE REMOVAL_TYPE = 'NOT'"), 199);

    EXPECT_TRUE(annotate_and_filter(c(), "https://other", 30).nothing_cached);
}

TEST_F(FeedStoreTest, FiltersEvenWhenItsTransactionCannotStart) {
    const std::string url = "https://f/rss";
    cache_feed_entries(c(), url, rows({arxiv_entry("2401.00001", 1, "hidden"), arxiv_entry("2401.00002", 1, "shown")}),
                       30);
    dismiss_feed_entry(c(), "2401.00001", 0, true);
    // Both rules match the title "shown", so the entry would vanish if the deny rule were applied
    // without the allow rule.
    create_feed_rule(c(), FeedRuleField::Title, "shown", FeedRuleAction::Deny);
    create_feed_rule(c(), FeedRuleField::Title, "sho", FeedRuleAction::Allow);

    // Another connection holds the write lock, so this one cannot begin its transaction.
    auto other = open_db(db_file());
    // SQLite takes the write lock at BEGIN IMMEDIATE, before anything is written, while other
    // connections can still read.
    other.exec("BEGIN IMMEDIATE");
    // Makes a locked database fail at once; the lock is not released until the ROLLBACK below, so
    // waiting would be pointless.
    c().exec("PRAGMA busy_timeout = 0");
    std::vector<std::string> lines;
    base::set_log_sink([](std::string_view l, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(l); },
                       &lines);
    AnnotatedFeed got = annotate_and_filter(c(), url, 30);
    // The sink holds a pointer to the local `lines`, so it must be detached before that vector
    // goes out of scope.
    base::set_log_sink(nullptr, nullptr);
    other.exec("ROLLBACK");

    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0]["title"], "shown");
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("failed to start transaction")));
    // No "seen" mark could be written, and the permanent dismissal does not add a row to this
    // table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RSS_PAPER"), 0);
}

}  // namespace
}  // namespace norvex::core
