#pragma once

// Downloading the feed the user follows. Its URL is outside input: only http(s), every hop's
// host must resolve to public addresses only, the address each connection actually uses must be
// public as well (a name that re-resolves between the check and the connect gains nothing),
// redirects are followed here so every target is checked again, and the body is capped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace norvex::core {

inline constexpr size_t kMaxFeedBytes = 2'097'152;
inline constexpr int kMaxFeedRedirects = 10;
inline constexpr std::chrono::seconds kFeedDeadline{15};

// The body bytes. Throws ServiceError: BadRequest for the URL itself ("invalid url {}: {}",
// "unsupported scheme {} — only http(s) feed URLs are allowed", "feed URL resolves to a private
// address"), Upstream for the way ("resolve feed host for {}: {}", "GET {} failed: {}",
// redirects, "feed GET {} returned {}", "feed larger than {} bytes", "feed read body: {}",
// "feed fetch timed out after {}"), and the arXiv politeness errors for arXiv URLs.
std::string fetch_feed(const std::string& url, const std::optional<std::filesystem::path>& data_dir,
                       std::chrono::milliseconds deadline = kFeedDeadline);

// The same download with the charset of the Content-Type the body was served with, which the
// feed reader falls back on when the document names no encoding itself.
struct FeedBody {
    std::string bytes;
    std::optional<std::string> charset;
};
FeedBody fetch_feed_body(const std::string& url, const std::optional<std::filesystem::path>& data_dir,
                         std::chrono::milliseconds deadline = kFeedDeadline);

// "15s", "1500ms": how the deadline is named in the time-out message.
std::string format_feed_deadline(std::chrono::milliseconds deadline);

}  // namespace norvex::core
