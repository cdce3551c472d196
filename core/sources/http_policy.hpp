#pragma once

// The GET procedure of the metadata sources on the shared client: a host allow-list checked on
// every hop, redirects followed here (at most 10), the arXiv contact User-Agent, and, when the
// data directory is given, the arXiv politeness rules.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {

// The process-wide client: User-Agent "norVex/0.6.0 (+<source repository>)", 10 s to connect,
// 30 s for a whole exchange (or 30 s without progress for downloads). Built on first use.
const base::http::Client& init_shared_http_client();

// Limits of one procedure call. Downloads bound their time by stalled transfer rather than by
// a total, so a large file on a slow line can finish; byte caps are the caller's.
struct GetLimits {
    base::http::TimeBound time_bound = base::http::TimeBound::Total;
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// The final answer of any status outside 300..399 with its body unread. Fails with BadRequest
// (URL unusable or host not allowed, on any hop), Upstream (transport, redirects, deadline),
// and with a data directory and an arXiv URL also ArxivUaBlocked (nothing sent during the
// block, or a 403) and ArxivRatelimit (a 429).
base::http::Response get_with_policy(const std::string& url,
                                     const std::vector<std::string>& allowed_hosts,
                                     const base::http::Headers& headers,
                                     const std::optional<std::filesystem::path>& data_dir,
                                     const GetLimits& limits = {});

// Without a data directory: no pacing, no markers, 403 and 429 returned like other answers.
base::http::Response paced_get(const std::string& url,
                               const std::vector<std::string>& allowed_hosts,
                               const base::http::Headers& headers);
base::http::Response fetch_url(const std::string& url,
                               const std::vector<std::string>& allowed_hosts,
                               const GetLimits& limits = {});

// The arXiv steps of one hop, for callers that follow redirects with checks of their own. Before
// sending: block check, rate-limit wait and pacing (data directory and arXiv URL only), then
// the headers to send first (the contact User-Agent for arXiv URLs). After receiving: the 403
// and 429 handling (data directory and arXiv URL only).
base::http::Headers arxiv_before_send(const std::string& url,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      const base::http::Headers& caller_headers);
void arxiv_after_receive(const std::string& url,
                         const std::optional<std::filesystem::path>& data_dir,
                         base::http::Response& response);

// Writes the rate-limit marker and fails with ArxivRatelimit made from the first 1024 bytes of
// the body.
[[noreturn]] void read_ratelimit_response(base::http::Response& response,
                                          const std::filesystem::path& data_dir);

// A failure of the HTTP client as the error of the library: BadRequest for what is wrong with
// the URL, Upstream for everything on the way.
ServiceError to_service_error(const base::http::HttpError& e);

}  // namespace norvex::core
