/*
 * Keeps the feed cache, the user's dismissals and the filter rules in SQLite, and builds the list
 * of entries to show from them. Entries go in through cache_feed_entries and come out through
 * annotate_and_filter, which drops what the dismissals and rules exclude, records the rest as seen
 * and notes which are saved. Dismissals have two levels: a 'DOI' mark on a work's row in
 * RSS_PAPER_ROOTS covers its versions, a 'VER' mark in RSS_PAPER covers one. prune_dismissed later
 * removes both kinds by age, along with old seen rows.
 */
#include "core/feeds/feed_store.hpp"

#include <limits>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/feeds/feed_filter.hpp"
#include "core/storage/queries/library.hpp"

namespace norvex::core {

// Accepts positive integers only. Zero, negative numbers, fractions, strings and a missing setting
// give the default.
int64_t rss_cache_retention_days(const Settings& settings) {
    const base::Json* v = settings.get("rss_cache_retention_days");
    if (v && v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            auto u = v->get<uint64_t>();
            // The range is checked before the cast, since a larger value would not fit in int64_t.
            if (u > 0 && u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
        } else if (v->get<int64_t>() > 0) {
            return v->get<int64_t>();
        }
    }
    return kDefaultFeedRetentionDays;
}

// Settings that cannot be loaded count as unset, so callers always have a number of days to work
// with unless something other than a ServiceError is thrown.
int64_t rss_cache_retention_days() {
    try {
        return rss_cache_retention_days(load_settings());
    } catch (const ServiceError&) {
        return kDefaultFeedRetentionDays;
    }
}

// Stores the batch in one transaction, then deletes this feed's expired rows. The delete comes
// after the commit, so its failure does not undo the new entries.
void cache_feed_entries(base::sql::Connection& conn, const std::string& feed_url,
                        const std::vector<FeedCacheRow>& rows, int64_t days) {
    service_call([&] {
        {
            base::sql::Transaction tx(conn);
            // OR IGNORE leaves a row that is already stored as it is, so fetching the same feed
            // again does no harm. FETCHED_AT is not given here and is left to the table.
            auto& st = conn.cached(
                "INSERT OR IGNORE INTO RSS_CACHE_ENTRY\n"
                "                 (FEED_URL, DEDUP_KEY, SOURCE_ID, ENTRY_JSON, PUBLISHED_AT)\n"
                "             VALUES (?1, ?2, ?3, ?4, ?5)");
            for (const auto& r : rows) {
                // Stays null for an entry without a date; annotate_and_filter then sorts it by its
                // fetch time.
                std::optional<std::string> published;
                if (r.published_at) published = base::format_sql_timestamp(*r.published_at);
                st.bind_all(feed_url, r.dedup_key, r.source_id, r.entry_json, published);
                st.run();
            }
            tx.commit();
        }
        conn.execute(
            "DELETE FROM RSS_CACHE_ENTRY\n"
            "         WHERE FEED_URL = ?1\n"
            "           AND FETCHED_AT < datetime('now', '-' || ?2 || ' days')",
            feed_url, days);
    });
}

// A permanent dismissal marks the work itself; otherwise only the given version is marked and a
// later one can still be shown. Dismissing again renews REMOVED_AT, which restarts the age that
// prune_dismissed looks at.
void dismiss_feed_entry(base::sql::Connection& conn, const std::string& arxiv_id, int64_t version, bool permanent) {
    if (base::trim(arxiv_id).empty()) throw ServiceError(ServiceError::Validation, "arxiv_id is required");
    const std::string source_id = "arxiv:" + arxiv_id;
    service_call([&] {
        if (permanent) {
            conn.execute(
                "INSERT INTO RSS_PAPER_ROOTS (SOURCE_ID, REMOVAL_TYPE, REMOVED_AT)\n"
                "             VALUES (?1, 'DOI', datetime('now'))\n"
                "             ON CONFLICT(SOURCE_ID) DO UPDATE SET\n"
                "               REMOVAL_TYPE = 'DOI', REMOVED_AT = excluded.REMOVED_AT",
                source_id);
            return;
        }
        // The version row needs its parent's key, so the root must exist first. An existing root
        // keeps its own mark.
        conn.execute("INSERT OR IGNORE INTO RSS_PAPER_ROOTS (SOURCE_ID) VALUES (?1)", source_id);
        // The key is queried because the insert above adds nothing when the root was already
        // there.
        auto root = conn.query_value<int64_t>("SELECT SOURCE_FK FROM RSS_PAPER_ROOTS WHERE SOURCE_ID = ?1", source_id);
        if (!root) throw ServiceError(ServiceError::Internal, "Query returned no rows");
        // The empty title is only for a new row; on a conflict TITLE is not among the updated
        // columns, so a title stored when the entry was seen survives.
        conn.execute(
            "INSERT INTO RSS_PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK, REMOVAL_TYPE, REMOVED_AT)\n"
            "         VALUES (?1, ?2, '', ?3, 'VER', datetime('now'))\n"
            "         ON CONFLICT(SOURCE_ID, VERSION) DO UPDATE SET\n"
            "           REMOVAL_TYPE = 'VER', REMOVED_AT = excluded.REMOVED_AT",
            source_id, version, *root);
    });
}

// Dismissals outlive seen rows when `days` is small: a version mark lasts at least 48 hours and a
// work mark at least 730 days. With days = 1 the four limits are 48 hours, 1 day, 730 days and 1
// day.
void prune_dismissed(base::sql::Connection& conn, int64_t days) {
    // Tested by division first, because days * 24 could overflow, which is undefined for signed
    // integers.
    const int64_t hours = days > std::numeric_limits<int64_t>::max() / 24 ? std::numeric_limits<int64_t>::max()
                                                                          : days * 24;
    service_call([&] {
        conn.execute(
            "DELETE FROM RSS_PAPER\n"
            "         WHERE REMOVAL_TYPE = 'VER'\n"
            "           AND REMOVED_AT < datetime('now', '-' || ?1 || ' hours')",
            std::max<int64_t>(hours, 48));
        conn.execute(
            "DELETE FROM RSS_PAPER\n"
            "         WHERE REMOVAL_TYPE = 'NOT'\n"
            "           AND CREATED_AT < datetime('now', '-' || ?1 || ' days')",
            days);
        conn.execute(
            "DELETE FROM RSS_PAPER_ROOTS\n"
            "         WHERE REMOVAL_TYPE = 'DOI'\n"
            "           AND REMOVED_AT < datetime('now', '-' || ?1 || ' days')",
            std::max<int64_t>(days, 730));
        // Has to follow the two RSS_PAPER deletes, so that a root whose last version was just
        // removed can go in the same call. A root that still has a version stays, whatever its
        // age.
        conn.execute(
            "DELETE FROM RSS_PAPER_ROOTS\n"
            "         WHERE REMOVAL_TYPE = 'NOT'\n"
            "           AND CREATED_AT < datetime('now', '-' || ?1 || ' days')\n"
            "           AND NOT EXISTS (\n"
            "               SELECT 1 FROM RSS_PAPER WHERE RSS_PAPER.SOURCE_FK = RSS_PAPER_ROOTS.SOURCE_FK\n"
            "           )",
            days);
    });
}

std::vector<FeedRule> list_feed_rules(base::sql::Connection& conn) { return collect_rss_rules(conn); }

namespace {
const char* field_word(FeedRuleField f) {
    switch (f) {
        case FeedRuleField::Title: return "TITLE";
        case FeedRuleField::Summary: return "SUMMARY";
        case FeedRuleField::Author: return "AUTHOR";
    }
    // Reached only by a value outside the enumerators.
    return "TITLE";
}
const char* action_word(FeedRuleAction a) { return a == FeedRuleAction::Allow ? "ALLOW" : "DENY"; }
}  // namespace

// Blank keywords are refused before the database is touched; others are stored untrimmed. The
// returned id is the one delete_feed_rule takes.
int64_t create_feed_rule(base::sql::Connection& conn, FeedRuleField field, const std::string& keywords,
                         FeedRuleAction action) {
    if (base::trim(keywords).empty()) throw ServiceError(ServiceError::Validation, "keywords is required");
    return service_call([&] {
        conn.execute("INSERT INTO RSS_FILTER_RULE (FIELD, KEYWORDS, ACTION) VALUES (?1, ?2, ?3)", field_word(field),
                     keywords, action_word(action));
        return conn.last_insert_rowid();
    });
}

// The count of deleted rows tells whether the rule existed, so deleting the same id twice throws
// NotFound the second time.
void delete_feed_rule(base::sql::Connection& conn, int64_t rule_id) {
    int64_t n = service_call([&] { return conn.execute("DELETE FROM RSS_FILTER_RULE WHERE RULE_ID = ?1", rule_id); });
    if (n == 0) throw ServiceError(ServiceError::NotFound, "no such rule");
}

namespace {

// The three parts are loaded apart, so a failure in one leaves the others in force.
FeedFilterContext load_filter_context(base::sql::Connection& conn) {
    FeedFilterContext ctx;
    try {
        auto ids = conn.query_values<std::string>("SELECT SOURCE_ID FROM RSS_PAPER_ROOTS WHERE REMOVAL_TYPE = 'DOI'");
        ctx.dismissed_works.insert(ids.begin(), ids.end());
    } catch (const std::exception&) {
        ctx.dismissed_works.clear();  // unreadable: nothing counts as dismissed
    }
    try {
        auto& st = conn.cached("SELECT SOURCE_ID, VERSION FROM RSS_PAPER WHERE REMOVAL_TYPE = 'VER'");
        st.bind_all();
        base::sql::each_row(st, [&](const base::sql::Row& r) {
            ctx.dismissed_versions.insert({r.get_text(0), r.get_i64(1)});
        });
    } catch (const std::exception&) {
        // Rows read before the failure are already in the set; clearing it avoids filtering by
        // half a list.
        ctx.dismissed_versions.clear();
    }
    try {
        ctx.rules = compile_feed_rules(list_feed_rules(conn));
    } catch (const std::exception&) {
        ctx.rules.clear();
    }
    return ctx;
}

}  // namespace

// Only a failed cache read makes this throw through service_call; trouble with the marks or the
// saved check is logged and the list is still returned.
AnnotatedFeed annotate_and_filter(base::sql::Connection& conn, const std::string& feed_url, int64_t days) {
    AnnotatedFeed out;
    std::vector<base::Json> cached;
    service_call([&] {
        // Newest first, an undated entry taking its fetch time: one fetched on the 12th comes
        // before one published on the 10th. Equal times are settled by the higher ENTRY_FK, so the
        // order is stable.
        auto& st = conn.cached(
            "SELECT ENTRY_FK, ENTRY_JSON\n"
            "         FROM RSS_CACHE_ENTRY\n"
            "         WHERE FEED_URL = ?1\n"
            "           AND FETCHED_AT >= datetime('now', '-' || ?2 || ' days')\n"
            "         ORDER BY COALESCE(PUBLISHED_AT, FETCHED_AT) DESC, ENTRY_FK DESC\n"
            "         LIMIT ?3");
        st.bind_all(feed_url, days, kFeedCacheReadLimit);
        base::sql::each_row(st, [&](const base::sql::Row& r) {
            // A row whose JSON cannot be parsed is left out and the others are still used.
            if (auto j = parse_cached_feed_entry(r.get_i64(0), r.get_text(1))) cached.push_back(std::move(*j));
        });
    });
    // Taken before filtering, so the caller can tell an empty cache from one whose entries were
    // all filtered out.
    out.nothing_cached = cached.empty();

    // Without a transaction the "seen" marks cannot be written as one, but the user's dismissals
    // and rules still hold: the entries are filtered all the same and only the marks are skipped.
    std::optional<base::sql::Transaction> tx;
    try {
        tx.emplace(conn);
    } catch (const std::exception& e) {
        base::logf("[norvex] feed annotate_and_filter: failed to start transaction: {}", e.what());
    }

    FeedFilterContext ctx = load_filter_context(conn);
    for (auto& entry : cached) {
        // The limit counts entries that passed, so dismissed ones do not use up places.
        if (out.entries.size() >= kFeedEntriesShown) break;
        if (feed_entry_passes_filter(ctx, entry)) out.entries.push_back(std::move(entry));
    }

    if (tx) {
        for (const auto& entry : out.entries) {
            FeedEntryIdentity id = feed_entry_identity(entry);
            // Both parts are needed as the key of the row in RSS_PAPER.
            if (!id.source_id || !id.version) continue;
            auto t = entry.find("title");
            std::string title = t != entry.end() && t->is_string() ? t->get<std::string>() : std::string();
            try {
                conn.execute("INSERT OR IGNORE INTO RSS_PAPER_ROOTS (SOURCE_ID) VALUES (?1)", *id.source_id);
                // The SELECT supplies the root's key; with no such root it yields no row and
                // nothing is inserted. A row already present keeps its title and its mark.
                conn.execute(
                    "INSERT OR IGNORE INTO RSS_PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK)\n"
                    "         SELECT ?1, ?2, ?3, SOURCE_FK FROM RSS_PAPER_ROOTS WHERE SOURCE_ID = ?1",
                    *id.source_id, *id.version, title);
            } catch (const std::exception& e) {
                base::logf("[norvex] feed upsert_seen failed: source_id={}, error={}", *id.source_id, e.what());
            }
        }
    }

    std::vector<std::string> ids;
    for (const auto& entry : out.entries) {
        if (auto a = entry_arxiv_id(entry)) ids.push_back("arxiv:" + *a);
    }
    std::unordered_set<std::string> saved;
    // Without arXiv entries there is nothing to look up, and the query is skipped.
    if (!ids.empty()) {
        try {
            auto found = saved_source_ids(conn, ids);
            saved.insert(found.begin(), found.end());
        } catch (const std::exception& e) {
            base::logf("[norvex] feed saved-check failed: {}", e.what());
        }
    }
    // Walks the entries again instead of the query result, so the saved ids come in the order
    // shown.
    for (const auto& entry : out.entries) {
        if (auto a = entry_arxiv_id(entry); a && has_arxiv_source_id(saved, *a)) out.saved_arxiv_ids.push_back(*a);
    }

    if (tx) {
        try {
            // Writes the seen marks together. The result is complete by now, so a failed commit
            // loses only the marks.
            tx->commit();
        } catch (const std::exception& e) {
            base::logf("[norvex] feed annotate_and_filter: commit failed: {}", e.what());
        }
    }
    return out;
}

}  // namespace norvex::core
