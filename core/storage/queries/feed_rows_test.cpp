/*
 * Checks how feed entries become cache rows, how cached JSON is read back, and how filter rules
 * and their keywords are read. Entries are built in memory by one helper and passed to the
 * functions directly, with no stored data. Only the rule test goes through the store fixture,
 * because it needs rows in RSS_FILTER_RULE. The malformed-entry test also swaps the process-wide
 * log sink to see the diagnostics.
 */
#include "core/storage/queries/feed_rows.hpp"

#include <gmock/gmock.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono;

FeedEntry entry(std::string title, std::string link, std::optional<std::string> arxiv = std::nullopt,
                std::optional<int64_t> version = std::nullopt) {
    FeedEntry e;
    e.title = std::move(title);
    e.link = std::move(link);
    e.arxiv_id = std::move(arxiv);
    e.version = version;
    return e;
}

TEST(FeedRows, KeysAndSourceIds) {
    struct Case {
        FeedEntry e;
        std::optional<std::string> key;
        std::optional<std::string> source_id;
    };
    // The key falls back from arXiv id with version, to link, to title: id 2401.12345 with version
    // 3 gives "arxiv:2401.12345v3", and without a version the link is used. The source id needs
    // only the arXiv id, so it stays the same in both cases. A version without an id counts for
    // nothing.
    const Case cases[] = {
        {entry("T", "https://x/1", "2401.12345", 3), "arxiv:2401.12345v3", "arxiv:2401.12345"},
        {entry("T", "https://x/1", "2401.12345"), "https://x/1", "arxiv:2401.12345"},
        {entry("T", "", "2401.12345"), "T", "arxiv:2401.12345"},
        {entry("T", "", std::nullopt, 2), "T", std::nullopt},
        {entry("", "", std::nullopt, 2), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = feed_cache_row(c.e);
        // Presence is compared first, so past the `continue` both the row and the expected key
        // hold a value and can be dereferenced.
        ASSERT_EQ(row.has_value(), c.key.has_value()) << c.e.to_json_text();
        if (!row) continue;
        EXPECT_EQ(row->dedup_key, *c.key);
        EXPECT_EQ(row->source_id, c.source_id);
        EXPECT_EQ(row->entry_json, c.e.to_json_text());
    }
    // Entries without a key are dropped and the others keep their order: of four, "a" and "b"
    // remain, so index 1 is "b".
    const auto rows = feed_cache_rows({entry("", ""), entry("a", ""), entry("", ""), entry("b", "")});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].dedup_key, "b");
}

TEST(FeedRows, PublishedInstant) {
    const auto at = [](int h, int m) { return base::Timestamp{sys_days{year{2024} / 1 / 5}} + hours{h} + minutes{m}; };
    struct Case {
        const char* text;
        std::optional<base::Timestamp> want;
    };
    // Offsets are applied to reach UTC: 12:20 at +0200 is 10:20, and 12:20 at -01:00 is 13:20.
    // Both the RSS and the Atom style of date must be understood.
    const Case cases[] = {
        {"Fri, 05 Jan 2024 12:20:00 +0200", at(10, 20)},
        {"2024-01-05T12:20:00-01:00", at(13, 20)},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = entry("t", "l");
        e.published = c.text;
        const auto row = feed_cache_row(e);
        ASSERT_TRUE(row) << c.text;  // a bad date never costs the entry
        EXPECT_EQ(row->published_at, c.want) << c.text;
    }
}

TEST(FeedRows, JsonTextIsCompactInKeyOrderWithMinimalEscapes) {
    FeedEntry e = entry("Qu\"o\\te/é\n\x01", "l");
    e.authors = {"A", "B"};
    EXPECT_EQ(e.to_json_text(),
              R"({"title":"Qu\"o\\te/é\n\u0001","link":"l","authors":["A","B"],"summary":"","published":"",)"
              R"("arxiv_id":null,"version":null})");
    e.arxiv_id = "2401.1";
    e.version = 2;
    EXPECT_THAT(e.to_json_text(), ::testing::EndsWith(R"("arxiv_id":"2401.1","version":2})"));
    // 0xFF never occurs in valid UTF-8, so it becomes U+FFFD, whose bytes are EF BF BD. The space
    // after it also ends the hex escape in the literal.
    e.title = "bad \xff byte";
    EXPECT_THAT(e.to_json_text(), ::testing::HasSubstr("bad \xEF\xBF\xBD byte"));
}

// Collects log lines for as long as it lives. The sink holds a plain pointer to this object, so
// the destructor detaches it before `lines` is destroyed.
struct CapturedLog {
    std::vector<std::string> lines;
    CapturedLog() {
        base::set_log_sink([](std::string_view l, void* self) { static_cast<CapturedLog*>(self)->lines.emplace_back(l); },
                           this);
    }
    ~CapturedLog() { base::set_log_sink(nullptr, nullptr); }
};

TEST(FeedRows, CachedEntriesAndArxivIds) {
    CapturedLog log;
    EXPECT_FALSE(parse_cached_feed_entry(7, "{\"title\": "));
    // A complete value followed by other text is refused too, not only a truncated one.
    EXPECT_FALSE(parse_cached_feed_entry(8, "{} x"));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_THAT(log.lines[0], ::testing::StartsWith("[norvex] feed: malformed cached entry 7: EOF while parsing"));
    // Whitespace around the value is accepted, and so is a value that is not an object; callers
    // must check the kind themselves.
    const auto ok = parse_cached_feed_entry(9, " [1] ");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_array());

    EXPECT_EQ(entry_arxiv_id(base::parse_json(R"({"arxiv_id":"2401.1"})")), "2401.1");
    for (const char* text : {R"({"arxiv_id":null})", R"({"arxiv_id":5})", R"({})", R"(["arxiv_id"])"}) {
        EXPECT_FALSE(entry_arxiv_id(base::parse_json(text))) << text;
    }
    // The bare id is matched with its "arxiv:" prefix, so the same number saved under "doi:" does
    // not count.
    const std::unordered_set<std::string> saved{"arxiv:2401.1", "doi:2401.2"};
    EXPECT_TRUE(has_arxiv_source_id(saved, "2401.1"));
    EXPECT_FALSE(has_arxiv_source_id(saved, "2401.2"));
}

TEST(FeedRows, RuleKeywords) {
    EXPECT_EQ(rule_keywords("Deep Learning, ,GAN "), (std::vector<std::string>{"deep learning", "gan"}));
    // The no-break space and the em space are trimmed and É is lower-cased, so neither step is
    // limited to ASCII.
    EXPECT_EQ(rule_keywords("\u00a0ÉTÉ\u2003,,"), (std::vector<std::string>{"été"}));
    EXPECT_TRUE(rule_keywords("").empty());
}

class FeedRuleTest : public testing::StoreTest {};

TEST_F(FeedRuleTest, RulesReadInOrderAndRefuseUnknownWords) {
    // An ENABLED of 5 reads as true, and 0 as false.
    c().exec("INSERT INTO RSS_FILTER_RULE (FIELD, KEYWORDS, ACTION, ENABLED) VALUES ('AUTHOR', 'x', 'ALLOW', 5);"
             "INSERT INTO RSS_FILTER_RULE (FIELD, KEYWORDS, ACTION, ENABLED) VALUES ('TITLE', 'y', 'DENY', 0);");
    const auto rules = collect_rss_rules(c());
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].field, FeedRuleField::Author);
    EXPECT_EQ(rules[0].action, FeedRuleAction::Allow);
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[1].field, FeedRuleField::Title);
    EXPECT_FALSE(rules[1].enabled);

    // With CHECK constraints ignored, SQLite stores the lower-case word that the read must then
    // refuse. The two good rows before it do not save the read.
    c().exec("PRAGMA ignore_check_constraints = ON;"
             "INSERT INTO RSS_FILTER_RULE (FIELD, KEYWORDS, ACTION) VALUES ('title', 'z', 'DENY');");
    try {
        collect_rss_rules(c());
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Internal);
        EXPECT_EQ(e.message(), "Invalid column type Text at index: 1, name: FIELD");
    }
}

}  // namespace
}  // namespace norvex::core
