#pragma once

// The feed's rows in the library database: the cache of downloaded entries per feed URL, the
// dismissals and "seen" marks of arXiv papers, the filter rules, and the read-back that builds
// what the home page shows.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sql/sql.hpp"
#include "core/config/config.hpp"
#include "core/storage/queries/feed_rows.hpp"

namespace norvex::core {

inline constexpr int64_t kDefaultFeedRetentionDays = 30;

// "rss_cache_retention_days" when it is an integer above 0, else 30.
int64_t rss_cache_retention_days(const Settings& settings);
// The same from the settings file; settings that cannot be loaded give 30.
int64_t rss_cache_retention_days();

// Inserts the rows of one download (an entry already cached keeps its first JSON and fetch
// time), then drops the feed's rows fetched longer ago than the retention.
void cache_feed_entries(base::sql::Connection& conn, const std::string& feed_url,
                        const std::vector<FeedCacheRow>& rows, int64_t days);

// Validation "arxiv_id is required" for an id of blanks.
void dismiss_feed_entry(base::sql::Connection& conn, const std::string& arxiv_id, int64_t version, bool permanent);

// Ages the dismissal and "seen" rows out: version dismissals after max(48 h, days), permanent
// ones after max(730, days) days, the rest after `days`.
void prune_dismissed(base::sql::Connection& conn, int64_t days);

std::vector<FeedRule> list_feed_rules(base::sql::Connection& conn);
// Validation "keywords is required" for keywords of blanks; the keywords are stored as given.
int64_t create_feed_rule(base::sql::Connection& conn, FeedRuleField field, const std::string& keywords,
                         FeedRuleAction action);
// NotFound "no such rule".
void delete_feed_rule(base::sql::Connection& conn, int64_t rule_id);

struct AnnotatedFeed {
    std::vector<base::Json> entries;  // as cached, newest first, at most 200
    std::vector<std::string> saved_arxiv_ids;
    bool nothing_cached = false;
};

inline constexpr int64_t kFeedCacheReadLimit = 500;
inline constexpr size_t kFeedEntriesShown = 200;

// The cached entries of the feed within the retention, without dismissed or rule-hidden ones,
// with the arXiv papers already in the library named, and every shown arXiv version recorded as
// seen. Fails only when the cache cannot be read; the other database steps degrade (logged).
AnnotatedFeed annotate_and_filter(base::sql::Connection& conn, const std::string& feed_url, int64_t days);

}  // namespace norvex::core
