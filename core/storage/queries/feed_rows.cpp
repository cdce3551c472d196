/*
 * Turns parsed feed entries into rows for the feed cache and reads cached entries and filter rules
 * back. On the way in, feed_cache_rows gives each entry a dedup key, its JSON text and a
 * publication time, and drops entries that nothing identifies. On the way out, a cached text is
 * parsed again and its arXiv id can be matched against the source ids of known papers. Malformed
 * cached JSON is logged and skipped, while a rule with an unknown word is refused.
 */
#include "core/storage/queries/feed_rows.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

std::string FeedEntry::to_json_text() const {
    base::Json j = base::Json::object();
    j["title"] = title;
    j["link"] = link;
    j["authors"] = authors;
    j["summary"] = summary;
    j["published"] = published;
    j["arxiv_id"] = base::json_or_null(arxiv_id);
    j["version"] = base::json_or_null(version);
    // Feeds are outside input: a stray byte must not cost the whole entry.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The key is the most exact identity at hand: id "2401.00001" with version 2 gives
// "arxiv:2401.00001v2", otherwise the link is used, then the title. An id without a version still
// sets source_id, though the key then comes from the link or title.
std::optional<FeedCacheRow> feed_cache_row(const FeedEntry& entry) {
    FeedCacheRow row;
    if (entry.arxiv_id) row.source_id = "arxiv:" + *entry.arxiv_id;
    if (entry.arxiv_id && entry.version) {
        row.dedup_key = fmt::format("{}v{}", *row.source_id, *entry.version);
    } else if (!entry.link.empty()) {
        row.dedup_key = entry.link;
    } else if (!entry.title.empty()) {
        row.dedup_key = entry.title;
    } else {
        return std::nullopt;
    }
    row.entry_json = entry.to_json_text();
    row.published_at = base::parse_rfc2822(entry.published);
    // Tried only when the RFC 2822 form does not parse. If neither does, the row is kept without a
    // time.
    if (!row.published_at) row.published_at = base::parse_rfc3339(entry.published);
    return row;
}

// Keeps the order of the entries and does not merge equal keys.
std::vector<FeedCacheRow> feed_cache_rows(const std::vector<FeedEntry>& entries) {
    std::vector<FeedCacheRow> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        if (auto row = feed_cache_row(e)) out.push_back(std::move(*row));
    }
    return out;
}

std::optional<base::Json> parse_cached_feed_entry(int64_t entry_fk, std::string_view entry_json) {
    try {
        return base::parse_json(entry_json);
    } catch (const base::JsonError& e) {
        base::logf("[norvex] feed: malformed cached entry {}: {}", entry_fk, e.what());
        return std::nullopt;
    }
}

// An entry stored without an id holds a JSON null there, which the string check treats like a
// missing member.
std::optional<std::string> entry_arxiv_id(const base::Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("arxiv_id");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The set holds prefixed ids such as "arxiv:2401.00001", while arxiv_id comes without the prefix.
bool has_arxiv_source_id(const std::unordered_set<std::string>& source_ids, std::string_view arxiv_id) {
    return source_ids.count("arxiv:" + std::string(arxiv_id)) > 0;
}

// Returns disabled rules too, so callers must look at `enabled` themselves.
std::vector<FeedRule> collect_rss_rules(base::sql::Connection& conn) {
    return service_call([&] {
        auto& st = conn.cached("SELECT RULE_ID, FIELD, KEYWORDS, ACTION, ENABLED FROM RSS_FILTER_RULE ORDER BY RULE_ID");
        base::sql::StatementScope scope(st.bind_all());
        std::vector<FeedRule> out;
        while (st.step()) {
            const auto row = st.row();
            FeedRule rule;
            rule.rule_id = row.get_i64(0);
            // Only the exact upper-case words are rules; anything else is refused like a value of
            // the wrong type.
            const std::string field = row.get_text(1);
            if (field == "TITLE") {
                rule.field = FeedRuleField::Title;
            } else if (field == "SUMMARY") {
                rule.field = FeedRuleField::Summary;
            } else if (field == "AUTHOR") {
                rule.field = FeedRuleField::Author;
            } else {
                row.invalid_column_type(1);
            }
            rule.keywords = row.get_text(2);
            const std::string action = row.get_text(3);
            if (action == "ALLOW") {
                rule.action = FeedRuleAction::Allow;
            } else if (action == "DENY") {
                rule.action = FeedRuleAction::Deny;
            } else {
                row.invalid_column_type(3);
            }
            rule.enabled = row.get_i64(4) != 0;
            out.push_back(std::move(rule));
        }
        return out;
    });
}

// Splits at commas, trims and lower-cases: " LLM, ,Graph" gives "llm" and "graph". Text to be
// compared with the result must be lower-cased as well.
std::vector<std::string> rule_keywords(std::string_view keywords) {
    std::vector<std::string> out;
    size_t start = 0;
    // The end position is allowed because a trailing comma leaves start equal to the size; that
    // piece is empty and dropped. After the last piece start is size + 1, which ends the loop.
    while (start <= keywords.size()) {
        size_t comma = keywords.find(',', start);
        if (comma == std::string_view::npos) comma = keywords.size();
        const auto piece = base::trim(keywords.substr(start, comma - start));
        if (!piece.empty()) out.push_back(base::to_lower(piece));
        start = comma + 1;
    }
    return out;
}

}  // namespace norvex::core
