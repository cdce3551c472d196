// The feed group: the followed feed itself (refreshed here, outside the library lock), its
// filter rules and dismissals.

#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/feeds/feed_parse.hpp"
#include "core/feeds/feed_store.hpp"
#include "core/sources/feed_fetch.hpp"
#include "server/handlers/feeds.hpp"
#include "server/routes/feed_refresh.hpp"
#include "server/routes/groups.hpp"
#include "server/wire/answers.hpp"

namespace norvex::server {

// Gives a stale flag and an empty title for a URL that was never stored.
std::pair<bool, std::string> FeedFreshness::lookup(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(url);
    if (it == records_.end()) return {true, {}};
    // The bound is inclusive: 299 s after a refresh the record is still fresh, at exactly 300 s it
    // is stale.
    return {clock_.now() - it->second.at >= kFeedRefreshWindow, it->second.title};
}

void FeedFreshness::store(const std::string& url, const std::string& title) {
    std::lock_guard lock(mutex_);
    records_[url] = Record{clock_.now(), title};
}

// Created on first use and then shared by the /api/feed requests, which is why the records are
// guarded by a mutex.
FeedFreshness& process_feed_freshness() {
    static FeedFreshness freshness;
    return freshness;
}

Json feed_route_answer(AppState& state, const QueryMap& query, FeedFreshness& freshness,
                       const FeedDownloader& download) {
    auto it = query.find("url");
    if (it == query.end() || base::trim(it->second).empty()) throw RouteError(422, "url query parameter is required");
    const std::string& url = it->second;
    // The remembered title stands in when no download happens or the download fails; a successful
    // one replaces it below.
    auto [stale, title] = freshness.lookup(url);
    const int64_t days = core::rss_cache_retention_days();

    std::optional<RouteError> refresh_error;
    if (stale) {
        try {
            // Pruning is housekeeping, so its failure is only logged and the refresh goes on.
            db_prune_feed_dismissals(state, days);
        } catch (const std::exception& e) {
            base::logf("[norvex] feed: prune_dismissed failed: {}", e.what());
        }
        try {
            base::logf("[norvex] feed: fetching {}", url);
            const core::FeedBody body = download(url);
            core::ParsedFeed parsed = core::parse_feed(body.bytes, body.charset);
            base::logf("[norvex] feed: fetched {} ({} entries)", url, parsed.entries.size());
            db_cache_feed_entries(state, url, core::feed_cache_rows(parsed.entries), days);
            // Recorded only after download, parsing and caching have all worked. A failure in any
            // of them leaves the URL stale, so the next request tries again.
            freshness.store(url, parsed.title);
            title = parsed.title;
        } catch (const core::ServiceError& e) {
            // The error is kept, not thrown, because cached entries may still answer the request.
            // Exceptions of other types leave the function.
            refresh_error = RouteError::from_service_error(e);
        } catch (const RouteError& e) {
            refresh_error = e;
        }
        if (refresh_error) base::logf("[norvex] feed: fetch failed for {}: {}", url, refresh_error->detail);
    }

    core::AnnotatedFeed annotated = db_annotate_feed_entries(state, url, days);
    // With entries in the cache the failure shows only in the log; with none it becomes the
    // answer.
    if (refresh_error && annotated.nothing_cached) throw *refresh_error;
    wire::FeedAnswer answer{title, std::move(annotated.entries), std::move(annotated.saved_arxiv_ids)};
    return answer.to_json();
}

std::span<const Route> feed_routes() {
    static const Route kRoutes[] = {
        {"GET", "/api/feed",
         [](const RouteCall& c) {
             // The downloader and the freshness map are passed in, so tests can call
             // feed_route_answer with a manual clock and their own download.
             return feed_route_answer(c.state, c.query(), process_feed_freshness(), [](const std::string& url) {
                 return core::fetch_feed_body(url, core::data_dir());
             });
         }},
        {"GET", "/api/feed/rules", [](const RouteCall& c) { return handle_list_feed_rules(c.state); }},
        {"POST", "/api/feed/rules", [](const RouteCall& c) { return handle_create_feed_rule(c.state, c.body()); }},
        {"POST", "/api/feed/dismiss", [](const RouteCall& c) { return handle_dismiss_feed_entry(c.state, c.body()); }},
        {"DELETE", "/api/feed/rules/{rule_id}",
         [](const RouteCall& c) { return handle_delete_feed_rule(c.state, c.param(0)); }},
    };
    // The table is static, so the returned span stays valid.
    return kRoutes;
}

}  // namespace norvex::server
