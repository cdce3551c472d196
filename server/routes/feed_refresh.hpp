#pragma once

// The feed route's refresh: a feed is downloaded again at most once every 300 seconds per URL,
// and the answer always comes from the cache, so a failed or empty download still shows what
// was cached before.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/rt.hpp"
#include "core/sources/feed_fetch.hpp"
#include "server/router/request.hpp"

namespace norvex::server {

inline constexpr std::chrono::seconds kFeedRefreshWindow{300};

// When each feed URL was last refreshed successfully, and the title found then.
class FeedFreshness {
public:
    explicit FeedFreshness(base::rt::Clock& clock = base::rt::system_clock()) : clock_(clock) {}
    // (stale, remembered title): stale without a record or 300 s or more after it.
    std::pair<bool, std::string> lookup(const std::string& url);
    void store(const std::string& url, const std::string& title);

private:
    struct Record {
        base::rt::SteadyTime at;
        std::string title;
    };
    base::rt::Clock& clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

// The one map of the process.
FeedFreshness& process_feed_freshness();

// Downloads a feed body with the charset it was served with; the route's is fetch_feed_body
// with the data directory.
using FeedDownloader = std::function<core::FeedBody(const std::string& url)>;

// GET /api/feed with query "url".
Json feed_route_answer(AppState& state, const QueryMap& query, FeedFreshness& freshness,
                       const FeedDownloader& download);

}  // namespace norvex::server
