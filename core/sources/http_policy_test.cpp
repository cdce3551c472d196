/*
 * Checks the request policy against a test server by looking at what reached it: how many
 * requests, on which host, at what time and with which User-Agent. The fixture supplies the
 * server, the data directory and a clock whose slept time can be read, so waits are asserted as
 * numbers. Marker files are either checked after a call or planted before one, as another process
 * would leave them. Calls with and without a data directory are compared to show which rules
 * depend on it.
 */
#include "core/sources/http_policy.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono_literals;
using testing::service_error_of;

class HttpPolicyTest : public testing::SourcesTest {
protected:
    // One entry also admits subdomains: the tests below reach export.arxiv.test and
    // labs.arxiv.test with it.
    const std::vector<std::string> arxiv_{"arxiv.test"};
};

// The first host is allowed and answers with a redirect to one that isn't. The single recorded
// request shows that the target was refused before anything was sent to it.
TEST_F(HttpPolicyTest, RedirectOffTheAllowListSendsNoRequest) {
    srv().Get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://elsewhere.test/data");
    });
    ServiceError e = service_error_of([&] { fetch_url("https://api.crossref.test/away", {"api.crossref.test"}); });
    EXPECT_EQ(e.kind(), ServiceError::BadRequest);
    EXPECT_STREQ(e.what(), R"(host elsewhere.test is not in the allowlist ["api.crossref.test"])");
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(seen()[0].host, "api.crossref.test");

    e = service_error_of([&] { fetch_url("not a url", {"api.crossref.test"}); });
    EXPECT_EQ(e.kind(), ServiceError::BadRequest);
    // rfind with position 0 is a prefix test; the text after the prefix is the parser's own reason
    // and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("invalid url not a url: ", 0), 0u);
}

TEST_F(HttpPolicyTest, ForbiddenWritesTheBlockMarkerAndTheNextCallSendsNothing) {
    serve("/api/query", "blocked", "text/plain", 403);
    ServiceError first = service_error_of([&] {
        get_with_policy("https://export.arxiv.test/api/query", arxiv_, {}, dir());
    });
    EXPECT_EQ(first.kind(), ServiceError::ArxivUaBlocked);
    EXPECT_TRUE(std::filesystem::exists(dir() / ".arxiv_ua_block"));
    // A different arXiv host on purpose: the block holds for arXiv as a whole, not just for the
    // host that answered 403.
    ServiceError second = service_error_of([&] {
        get_with_policy("https://arxiv.test/abs/1", arxiv_, {}, dir());
    });
    EXPECT_EQ(second.kind(), ServiceError::ArxivUaBlocked);
    EXPECT_STREQ(second.what(), first.what());
    // Still one, so the second error came from the marker and not from another answer.
    EXPECT_EQ(requests(), 1u);

    // Without the data directory a 403 is an answer like any other, and nothing is written.
    testing::VirtualClock fresh;
    set_politeness_clock(fresh);
    std::filesystem::remove(dir() / ".arxiv_ua_block");
    EXPECT_EQ(paced_get("https://export.arxiv.test/api/query", arxiv_, {}).status(), 403);
    EXPECT_FALSE(std::filesystem::exists(dir() / ".arxiv_ua_block"));
}

TEST_F(HttpPolicyTest, RateLimitMessageLooksOnlyAtTheFirstKilobyte) {
    std::string late(5000, '.');
    // The phrase is 13 characters long and starts at offset 2000, beyond the 1024 bytes that are
    // kept, so the message must not react to it.
    late.replace(2000, 13, "Rate exceeded");
    serve("/late", late, "text/plain", 429);
    serve("/early", "Rate exceeded.", "text/plain", 429);
    ServiceError e = service_error_of([&] {
        get_with_policy("https://export.arxiv.test/late", arxiv_, {}, dir());
    });
    EXPECT_EQ(e.kind(), ServiceError::ArxivRatelimit);
    // The general message, since the kept part holds only dots.
    EXPECT_EQ(std::string(e.what()).rfind("arXiv returned 429, rate limited; retry in 60s. ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir() / ".arxiv_ratelimit"));

    e = service_error_of([&] { get_with_policy("https://export.arxiv.test/early", arxiv_, {}, dir()); });
    // Here the phrase lies at the start of the body and selects the other message. The marker left
    // by the first 429 only delays this request; it doesn't stop it.
    EXPECT_EQ(std::string(e.what()).rfind("arXiv API is temporarily unavailable for all users", 0), 0u);

    // Without a data directory the 429 is returned as a plain answer, although the marker still
    // exists.
    EXPECT_EQ(paced_get("https://export.arxiv.test/early", arxiv_, {}).status(), 429);
}

TEST_F(HttpPolicyTest, PacedRequestsStartSevenSecondsApartAndEveryHopIsPaced) {
    serve("/one", "1", "text/plain");
    srv().Get("/hop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "https://labs.arxiv.test/one");
    });
    get_with_policy("https://export.arxiv.test/one", arxiv_, {}, dir()).read_all();
    get_with_policy("https://export.arxiv.test/hop", arxiv_, {}, dir()).read_all();
    std::vector<testing::Seen> s = seen();
    // Two calls but three requests: /one, then /hop, then /one again as the redirect target.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_GE(s[1].at - s[0].at, 7s);
    // This gap lies inside a single call, between the redirect and its target, so it shows that
    // pacing applies per hop and not per call.
    EXPECT_GE(s[2].at - s[1].at, 7s);
    EXPECT_EQ(s[2].host, "labs.arxiv.test");
    // Other processes see the last request through the marker.
    EXPECT_TRUE(std::filesystem::exists(dir() / ".arxiv_last_request"));

    // Hosts that are not arXiv are never paced.
    serve("/works", "{}");
    auto before = clock_.slept();
    fetch_url("https://api.crossref.test/works", {"api.crossref.test"}).read_all();
    fetch_url("https://api.crossref.test/works", {"api.crossref.test"}).read_all();
    EXPECT_EQ(clock_.slept(), before);
}

TEST_F(HttpPolicyTest, MarkersOfOtherProcessesDelayTheNextRequest) {
    serve("/one", "1", "text/plain");
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now());
    // The marker is 10 s old and a rate limit lasts 60 s, so 50 s of waiting remain, which the
    // bounds below check.
    base::write_file_atomic(dir() / ".arxiv_ratelimit", format_marker_time(now - 10s));
    get_with_policy("https://export.arxiv.test/one", arxiv_, {}, dir()).read_all();
    ASSERT_EQ(requests(), 1u);
    EXPECT_GE(seen()[0].at, 50s);
    EXPECT_LT(seen()[0].at, 51s);

    // A garbage or future-dated last-request marker causes no wait.
    testing::VirtualClock fresh;
    set_politeness_clock(fresh);
    // Removed so that its remaining wait can't hide what the last-request marker does.
    std::filesystem::remove(dir() / ".arxiv_ratelimit");
    base::write_file_atomic(dir() / ".arxiv_last_request", "garbage");
    get_with_policy("https://export.arxiv.test/one", arxiv_, {}, dir()).read_all();
    base::write_file_atomic(dir() / ".arxiv_last_request",
                            format_marker_time(now + 1h));
    set_politeness_clock(fresh);
    get_with_policy("https://export.arxiv.test/one", arxiv_, {}, dir()).read_all();
    // Both requests above ran on this clock, so zero covers the garbage marker and the one dated
    // an hour ahead.
    EXPECT_EQ(fresh.slept(), 0s);
}

TEST_F(HttpPolicyTest, ArxivRequestsCarryTheContactUserAgent) {
    serve("/ua", "ok", "text/plain");
    // Sent before ARXIV_MAILTO is set here, so this request shows the client's default User-Agent.
    fetch_url("https://arxiv.test/ua", arxiv_).read_all();
    ::setenv("ARXIV_MAILTO", " me@example.test ", 1);
    fetch_url("https://arxiv.test/ua", arxiv_).read_all();
    // The odd capitals check that the caller's header is recognised whatever its case and wins
    // over the contact address.
    get_with_policy("https://arxiv.test/ua", arxiv_, {{"user-AGENT", "caller/2"}}, std::nullopt)
        .read_all();
    // ARXIV_MAILTO is still set, yet a host outside arXiv must get the default User-Agent and not
    // the contact address.
    fetch_url("https://api.crossref.test/ua", {"api.crossref.test"}).read_all();
    std::vector<testing::Seen> s = seen();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].user_agent.rfind("norVex/0.6.0 (+", 0), 0u) << s[0].user_agent;
    // The spaces around the address in the variable are gone.
    EXPECT_EQ(s[1].user_agent, "norVex/1.0 (mailto:me@example.test)");
    EXPECT_EQ(s[2].user_agent, "caller/2");
    EXPECT_EQ(s[3].user_agent.rfind("norVex/0.6.0 (+", 0), 0u);
}

}  // namespace
}  // namespace norvex::core
