#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/sql/sql.hpp"
#include "base/time.hpp"

namespace norvex::core {

// One entry of a fetched RSS or Atom feed.
struct FeedEntry {
    std::string title;
    std::string link;
    std::vector<std::string> authors;
    std::string summary;
    std::string published;  // the feed's own date text, possibly empty
    std::optional<std::string> arxiv_id;
    std::optional<int64_t> version;

    // Compact JSON with the keys in field order; absent values are null. Never fails: text
    // that is not UTF-8 is written with replacement characters.
    std::string to_json_text() const;
};

// What the feed cache keeps of one entry (RSS_CACHE_ENTRY).
struct FeedCacheRow {
    std::string dedup_key;
    std::string entry_json;
    std::optional<std::string> source_id;
    std::optional<base::Timestamp> published_at;
};

// None when the entry has nothing to be told apart by (no arXiv version, link or title).
std::optional<FeedCacheRow> feed_cache_row(const FeedEntry& entry);
std::vector<FeedCacheRow> feed_cache_rows(const std::vector<FeedEntry>& entries);

// The cached entry as JSON; none (after one diagnostic line) when the stored text does not
// parse, so the caller skips the row and keeps the others.
std::optional<base::Json> parse_cached_feed_entry(int64_t entry_fk, std::string_view entry_json);

// The "arxiv_id" member when the value is an object holding it as a string.
std::optional<std::string> entry_arxiv_id(const base::Json& entry);

bool has_arxiv_source_id(const std::unordered_set<std::string>& source_ids, std::string_view arxiv_id);

enum class FeedRuleField { Title, Summary, Author };
enum class FeedRuleAction { Allow, Deny };

struct FeedRule {
    int64_t rule_id = 0;
    FeedRuleField field = FeedRuleField::Title;
    std::string keywords;
    FeedRuleAction action = FeedRuleAction::Deny;
    bool enabled = true;
};

// Every rule in RULE_ID order. A FIELD or ACTION that is not one of its upper-case words fails
// the whole read (Internal, with the database layer's invalid column type text).
std::vector<FeedRule> collect_rss_rules(base::sql::Connection& conn);

// The rule's keywords: comma-separated, trimmed, lower-cased, empty ones dropped.
std::vector<std::string> rule_keywords(std::string_view keywords);

}  // namespace norvex::core
