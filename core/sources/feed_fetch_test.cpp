#include "core/sources/feed_fetch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include "base/http/http.hpp"
#include "core/error/service_error.hpp"
#include "core/sources/pdf_link.hpp"

namespace norvex::core {
namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ServiceError& e) {
        return e.display();
    }
    return "ok";
}

// The look at the host before a request is not what keeps a feed off the private network: a
// name may resolve to a public address when looked at and to a private one when connected to.
// Here the URL names a public address and the routing takes its connection to loopback, as
// such a name would; only the check of the address actually connected to can see it. (Every
// host and port is routed to the loopback server, so nothing leaves this machine.)
TEST(FeedFetch, TheAddressConnectedToIsCheckedNotOnlyTheNameLookedAt) {
    httplib::Server server;
    std::atomic<int> served{0};
    server.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("<rss/>", "application/rss+xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base::http::set_routing(base::http::Routing{"", {"::127.0.0.1:" + std::to_string(port)}});

    const std::string url = "http://93.184.216.34/feed";
    treat_loopback_as_public_for_tests(false);
    EXPECT_EQ(error_of([&] { fetch_feed(url, std::nullopt); }), "feed URL resolves to a private address");
    EXPECT_EQ(served.load(), 0);
    // With loopback counted as public the same request goes through: it was the address of
    // the connection that was refused, not the routing that failed.
    treat_loopback_as_public_for_tests(true);
    EXPECT_EQ(fetch_feed(url, std::nullopt), "<rss/>");
    EXPECT_EQ(served.load(), 1);

    treat_loopback_as_public_for_tests(false);
    base::http::set_routing(std::nullopt);
    server.stop();
    t.join();
}

}  // namespace
}  // namespace norvex::core
