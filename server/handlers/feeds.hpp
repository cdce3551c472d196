#pragma once

// The feed's rules and dismissals, and the database steps of the feed route around its
// download.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/feeds/feed_store.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

// GET /api/feed/rules.
Json handle_list_feed_rules(AppState& state);
// POST /api/feed/rules: body FeedRuleCreateBody; answers {"rule_id"}.
Json handle_create_feed_rule(AppState& state, const std::optional<Json>& body);
// DELETE /api/feed/rules/{rule_id}.
Json handle_delete_feed_rule(AppState& state, const std::string& rule_id);
// POST /api/feed/dismiss: body FeedDismissBody.
Json handle_dismiss_feed_entry(AppState& state, const std::optional<Json>& body);

void db_prune_feed_dismissals(AppState& state, int64_t days);
void db_cache_feed_entries(AppState& state, const std::string& feed_url, const std::vector<core::FeedCacheRow>& rows,
                           int64_t days);
core::AnnotatedFeed db_annotate_feed_entries(AppState& state, const std::string& feed_url, int64_t days);

}  // namespace norvex::server
