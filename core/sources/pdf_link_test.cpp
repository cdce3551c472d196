/*
 * Checks the address rules behind PDF links in three steps: address literals, hosts taken from
 * parsed URLs, and the address of a live connection. The first two call the checking functions
 * directly. The last runs a loopback server and lets the HTTP client ask a callback before it
 * connects, so the refusal is seen at the moment of use.
 */
#include "core/sources/pdf_link.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>

#include <thread>

#include "base/http/http.hpp"

namespace norvex::core {
namespace {

TEST(PublicAddress, Ranges) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {
        {"8.8.8.8", true},         {"0.1.2.3", false},       {"10.0.0.5", false},      {"100.64.0.1", false},
        {"100.128.0.1", true},     {"127.0.0.1", false},     {"169.254.1.1", false},   {"172.16.0.1", false},
        {"172.32.0.1", true},      {"192.0.0.255", false},   {"192.0.2.7", false},     {"192.168.1.1", false},
        {"198.18.0.1", false},     {"198.20.0.1", true},     {"198.51.100.1", false},  {"203.0.113.9", false},
        {"224.0.0.1", false},      {"255.255.255.255", false}, {"::", false},          {"::1", false},
        {"fc00::1", false},        {"fd12::1", false},       {"fe80::1", false},       {"febf::1", false},
        {"fec0::1", true},         {"ff02::1", false},       {"2001:db8::1", false},   {"100::1", false},
        {"100:0:0:1::1", true},    {"64:ff9b::8.8.8.8", false}, {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},  {"::8.8.8.8", true},      {"2606:4700::1111", true}, {"not an address", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_public_address_text(c.address), c.is_public) << c.address;
}

TEST(PublicAddress, UrlHosts) {
    // The parse result is dereferenced unchecked, so every URL used here has to parse.
    auto host_public = [](const char* url) { return url_host_is_public(*parse_url(url)); };
    EXPECT_FALSE(host_public("http://[::1]:8080/x.pdf"));
    EXPECT_FALSE(host_public("http://127.0.0.1/x.pdf"));
    EXPECT_FALSE(host_public("http://localhost/x.pdf"));
    // The .invalid domain is reserved and never resolves; a name without addresses counts as not
    // public.
    EXPECT_FALSE(host_public("http://no-such-host.invalid/x.pdf"));
    EXPECT_TRUE(host_public("http://8.8.8.8/x.pdf"));
    treat_loopback_as_public_for_tests(true);
    EXPECT_TRUE(host_public("http://127.0.0.1/x.pdf"));
    EXPECT_TRUE(host_public("http://[::1]/x.pdf"));
    EXPECT_FALSE(host_public("http://10.0.0.1/x.pdf"));
    treat_loopback_as_public_for_tests(false);
}

// The check that matters against a name that re-resolves: the address a connection is about to
// use, asked at connect time, refuses the request even when the host passed earlier checks.
TEST(PublicAddress, ConnectionAddressIsCheckedAtConnectTime) {
    httplib::Server server;
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // The system picks a free port, and the server listens on its own thread; the loop below waits
    // until it runs before a request is sent.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    base::http::Client client(base::http::ClientSettings{"test"});
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    base::http::RequestOptions options;
    std::vector<uint16_t> ports_seen;
    // The URL names an IPv4 literal, which makes the cast to sockaddr_in valid. The port is stored
    // in network byte order, hence ntohs.
    options.allow_address = [&](const sockaddr* a, socklen_t) {
        ports_seen.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port));
        return false;
    };
    try {
        client.get(url, options);
        ADD_FAILURE() << "connected";
    } catch (const base::http::HttpError& e) {
        EXPECT_EQ(e.kind(), base::http::HttpErrorKind::AddressRefused);
    }
    // Exactly one address was offered, with the server's port: the refusal led to no second
    // attempt.
    EXPECT_EQ(ports_seen, (std::vector<uint16_t>{static_cast<uint16_t>(port)}));

    // Allowed, and asked again for the next request: no pooled connection skips the check.
    int asked = 0;
    // The result is true each time; the increment counts how often the client asks.
    options.allow_address = [&](const sockaddr*, socklen_t) { return ++asked > 0; };
    EXPECT_EQ(client.get(url, options).read_all(), "ok");
    EXPECT_EQ(client.get(url, options).read_all(), "ok");
    EXPECT_EQ(asked, 2);

    // The listening thread ends once the server stops, so the join has to come second.
    server.stop();
    t.join();
}

}  // namespace
}  // namespace norvex::core
