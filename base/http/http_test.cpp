/*
 * Exercises the HTTP client end to end against an HTTPS server on loopback, and the URL helpers
 * without any server. The fixture starts the server, routes the test host names to it and counts
 * the requests that arrive, so a test can tell a URL refused before sending from one refused by
 * its answer. Test bodies register their handlers on the running server, make requests through the
 * shared client and compare status, headers, body or the kind and text of the error. Routing is
 * process-wide state, so setup and teardown must stay paired.
 */
#include "base/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/testing/loopback_server.hpp"

namespace norvex::base::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpsServer;

const std::vector<std::string> kHosts = {"api.example.test", "www.example.test",
                                         "other.test"};

// Fixture whose counters are written by the server's handler and read by the test thread, which is
// why the request count is atomic. The client is built before the routing is set; that works
// because routing applies from the next request on.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before route matching, so requests to paths without a handler are counted too.
        // Returning Unhandled lets the normal handlers still answer.
        server_.server().set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                ++requests_;
                last_host_ = req.get_header_value("Host");
                return httplib::Server::HandlerResponse::Unhandled;
            });
        server_.start();
        set_routing(server_.routing());
    }
    void TearDown() override {
        // The handler installed in setup writes to members of this fixture, so the server is
        // stopped before they are destroyed. Routing is then cleared, because it would otherwise
        // carry over into later tests of the process.
        server_.stop();
        set_routing(std::nullopt);
    }

    httplib::Server& srv() { return server_.server(); }

    static ClientSettings settings() {
        ClientSettings s;
        s.default_user_agent = "default-agent/1";
        return s;
    }

    LoopbackHttpsServer server_{kHosts};
    Client client_{settings()};
    std::atomic<int> requests_{0};
    std::string last_host_;
};

TEST_F(HttpTest, GetReturnsStatusHeadersAndBodyWithDefaultAgentAndCallerHeaders) {
    srv().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Test", "yes");
        res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("X-One"),
                        "application/octet-stream");
    });
    Response r = client_.get("https://api.example.test/echo", {.headers = {{"X-One", "1"}}});
    EXPECT_EQ(r.status(), 201);
    // The server sent "X-Test"; looking it up as "x-test" shows that header names are compared
    // without regard to case.
    EXPECT_EQ(r.header("x-test"), "yes");
    EXPECT_EQ(r.url(), "https://api.example.test/echo");
    EXPECT_EQ(r.read_all(), "default-agent/1|1");

    // A caller's User-Agent has to replace the default rather than join it: the echoed body is
    // "mine|2", with no trace of "default-agent/1".
    Response own = client_.get("https://api.example.test/echo",
                               {.headers = {{"User-Agent", "mine"}, {"X-One", "2"}}});
    EXPECT_EQ(own.read_all(), "mine|2");
}

TEST_F(HttpTest, AllowListIsCheckedOnTheHostTheTransferUses) {
    srv().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    RequestOptions opts{.allowed_hosts = std::vector<std::string>{"example.test"}};
    EXPECT_EQ(client_.get("https://api.example.test/", opts).status(), 200);
    // The host is compared in its normalized form, so upper case in the URL does not cause a
    // refusal.
    EXPECT_EQ(client_.get("https://API.Example.TEST/", opts).status(), 200);

    struct Case {
        std::string url;
        std::string message;
    };
    // The first message is matched with the list as it is printed. The second host ends with
    // "example.test" but not with ".example.test", so a plain suffix comparison would wrongly let
    // it through.
    std::vector<Case> refused = {
        {"https://other.test/", "host other.test is not in the allowlist [\"example.test\"]"},
        {"https://badexample.test/", "host badexample.test is not in the allowlist"},
        // Parsers disagree on backslashes: a browser sees the host api.example.test here, the
        // transfer other.test. The host the transfer would use is the one checked.
        {"https://api.example.test\\@other.test/", "host other.test is not in the allowlist"},
    };
    // The two accepted requests above are already counted, so the check after the loop compares
    // with this value instead of zero. Equality there shows that the refusals happened before
    // anything was sent.
    int before = requests_;
    for (const Case& c : refused) {
        try {
            client_.get(c.url, opts);
            ADD_FAILURE() << c.url;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::HostNotAllowed) << c.url;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            // Catches other exception types here so that the failure names its URL and the
            // remaining cases still run.
            ADD_FAILURE() << c.url << ": " << e.what();
        }
    }
    EXPECT_EQ(requests_, before);
}

TEST_F(HttpTest, BadUrlsAreRefusedWithoutARequest) {
    // In order: a scheme other than http(s), no scheme at all, an empty host, and a space inside
    // the host.
    for (const std::string url : {"ftp://api.example.test/x", "not a url", "https://", "https://exa mple.test/"}) {
        try {
            client_.get(url, {});
            ADD_FAILURE() << url;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::BadUrl) << url << ": " << e.what();
        }
    }
    EXPECT_EQ(requests_, 0);
}

TEST_F(HttpTest, TenRedirectsAreFollowedAndTheEleventhIsRefused) {
    // /r/N redirects to /r/N-1 (relative), /r/0 answers.
    srv().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("landed", "text/plain");
            return;
        }
        // The Location is a bare number, which replaces the last path segment: "9" seen from /r/10
        // leads to /r/9.
        res.status = 302;
        res.set_header("Location", std::to_string(n - 1));
    });
    std::vector<std::string> hops;
    HopHooks hooks{.check = [&](const std::string& u) { hops.push_back(u); }};
    Response r = client_.get_following_redirects("https://api.example.test/r/10", {}, hooks);
    EXPECT_EQ(r.read_all(), "landed");
    // Ten redirects make eleven requests, /r/10 down to /r/0, and the check hook sees the starting
    // URL as well as the targets.
    ASSERT_EQ(hops.size(), 11u);
    EXPECT_EQ(hops.back(), "https://api.example.test/r/0");

    requests_ = 0;
    try {
        client_.get_following_redirects("https://api.example.test/r/11", {}, {});
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Redirect);
        EXPECT_STREQ(e.what(),
                     "too many redirects (>10) starting at https://api.example.test/r/11");
    }
    // The requests are /r/11 down to /r/1. The answer of /r/1 is the eleventh redirect, so the
    // client gives up there and /r/0 is never asked for.
    EXPECT_EQ(requests_, 11);
}

TEST_F(HttpTest, RedirectHooksRunOnEveryHopAndCanStopOne) {
    srv().Get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "https://other.test/target");
    });
    srv().Get("/target", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("X-Hop") + req.get_header_value("X-Fixed"),
                        "text/plain");
    });
    int prepared = 0;
    HopHooks hooks{
        .check = {},
        .prepare = [&](const std::string&) {
            // The count shows which hop a header was made for: the first request carries X-Hop 1,
            // the one to /target carries 2. The fixed "f" comes from the request options, which
            // are sent again after the redirect to another host, hence the body "2f".
            ++prepared;
            return Headers{{"X-Hop", std::to_string(prepared)}};
        },
    };
    Response r = client_.get_following_redirects("https://api.example.test/away",
                                                 {.headers = {{"X-Fixed", "f"}}}, hooks);
    EXPECT_EQ(r.read_all(), "2f");
    EXPECT_EQ(last_host_, "other.test");

    requests_ = 0;
    hooks.check = [](const std::string& u) {
        if (u.find("other.test") != std::string::npos) throw std::runtime_error("refused " + u);
    };
    EXPECT_THROW(client_.get_following_redirects("https://api.example.test/away", {}, hooks),
                 std::runtime_error);
    // Only /away reached the server: the hook threw on the second hop before its request was sent,
    // and its exception came through to the caller.
    EXPECT_EQ(requests_, 1);
}

TEST_F(HttpTest, UnusableRedirectsFail) {
    srv().Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    srv().Get("/binary", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // The two bytes of the accented letter lie outside the range accepted in a Location, so
        // this answer is reported just like one that has no Location.
        res.set_header("Location", "/caf\xc3\xa9");
    });
    srv().Get("/down", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "http://api.example.test/plain");
    });
    srv().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "ftp://api.example.test/file");
    });
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        {"/none", "redirect from https://api.example.test/none without Location"},
        {"/binary", "redirect from https://api.example.test/binary without Location"},
        {"/down",
         "redirect from https://api.example.test/down to http://api.example.test/plain refused: "
         "it leaves https"},
        {"/ftp",
         "redirect from https://api.example.test/ftp to ftp://api.example.test/file refused: "
         "unsupported scheme ftp"},
    };
    for (const Case& c : cases) {
        requests_ = 0;
        try {
            client_.get_following_redirects("https://api.example.test" + c.path, {}, {});
            ADD_FAILURE() << c.path;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::Redirect);
            EXPECT_EQ(e.what(), c.message);
        }
        // One request means that the redirect itself was fetched and its target was not, even
        // where the target is on the same host.
        EXPECT_EQ(requests_, 1) << c.path;
    }
}

TEST_F(HttpTest, BodyCapsCountTheBytesReadAndTheDeclaredLength) {
    const std::string body(100'000, 'x');
    srv().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    srv().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             sink.write(body.data(), body.size());
                                             sink.done();
                                             return true;
                                         });
    });
    Response declared = client_.get("https://api.example.test/body", {});
    EXPECT_EQ(declared.content_length(), body.size());
    // A cap equal to the body length still passes; only a byte beyond it is too many.
    EXPECT_EQ(declared.read_all(body.size()), body);

    Response chunked = client_.get("https://api.example.test/chunked", {});
    EXPECT_EQ(chunked.content_length(), std::nullopt);
    try {
        // No length is declared here, so the cap of 99,999 can only be enforced by counting the
        // bytes as they are read; the 100,000th makes it fail.
        chunked.read_all(body.size() - 1);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::TooLarge);
    }

    Response some = client_.get("https://api.example.test/body", {});
    std::string first;
    EXPECT_EQ(some.read_some(first, 1024), 1024u);
    EXPECT_EQ(first, body.substr(0, 1024));
}

TEST_F(HttpTest, LargeBodiesStreamIntact) {
    std::string big(3 * 1024 * 1024, '\0');
    // The pattern repeats after 251 bytes, which does not divide the 4096-byte reads: successive
    // pieces start 80 places further into it. A lost, repeated or swapped piece therefore changes
    // the result, which a constant fill would hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    Response r = client_.get("https://api.example.test/big", {});
    std::string got;
    // Each call appends to the same string, and a return of 0 marks the end of the body, so the
    // loop needs no body of its own.
    while (r.read_some(got, 4096) > 0) {
    }
    EXPECT_EQ(got, big);
}

TEST_F(HttpTest, CompressedBodiesAreDecodedAndHaveNoDeclaredLength) {
    const std::string text(50'000, 'a');
    srv().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "text/plain");
    });
    Response r = client_.get("https://api.example.test/text", {});
    // Makes sure that the server really compressed the answer; without that, the two checks below
    // would say nothing about decoding.
    ASSERT_TRUE(r.header("Content-Encoding").has_value());
    EXPECT_EQ(r.content_length(), std::nullopt);
    EXPECT_EQ(r.read_all(), text);
}

TEST_F(HttpTest, TransportFailuresNameTheUrl) {
    // Stopping the server makes the connection fail. Teardown calls stop again, so a second call
    // has to be harmless.
    server_.stop();
    try {
        client_.get("https://api.example.test/gone", {});
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Transport);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. What follows the prefix is the transfer library's own error text and is left open.
        EXPECT_EQ(std::string(e.what()).rfind("GET https://api.example.test/gone failed: ", 0), 0u)
            << e.what();
    }
}

TEST_F(HttpTest, UntrustedCertificatesAreRefused) {
    // The connect-to pairs are kept so that the name still leads to the loopback server. Without
    // them a failed name lookup would throw as well, and the test would pass for the wrong reason.
    set_routing(Routing{"", server_.routing().connect_to});
    EXPECT_THROW(client_.get("https://api.example.test/", {}), HttpError);
}

TEST_F(HttpTest, DeadlineEndsAWaitingRequest) {
    srv().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.set_content("late", "text/plain");
    });
    auto start = std::chrono::steady_clock::now();
    try {
        client_.get("https://api.example.test/slow",
                    {.deadline = std::chrono::steady_clock::now() + 200ms});
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Deadline);
    }
    // The handler sleeps 1500 ms, so finishing under 1200 ms shows that the client did not wait
    // for the answer. The gap above the 200 ms deadline leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

// A body that arrives in pieces over about 2.4 s, or stops after its first piece.
void trickle(httplib::Response& res, bool stall) {
    res.set_chunked_content_provider(
        "application/octet-stream", [stall](std::size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes written so far, one per call, so the body ends after
            // eight pieces.
            if (offset >= 8) {
                sink.done();
                return true;
            }
            // The first byte comes after 400 ms in both modes. When stalling, the pause before the
            // second is 7 s, longer than the stall time used below.
            std::this_thread::sleep_for(offset > 0 && stall ? 7000ms : 400ms);
            sink.write("x", 1);
            return true;
        });
}

TEST_F(HttpTest, StallBoundLetsSlowBodiesFinishButEndsStalledOnes) {
    srv().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        trickle(res, false);
    });
    srv().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        trickle(res, true);
    });
    ClientSettings s = settings();
    // Margins are wide so a loaded machine (slow handshakes under the sanitizers) cannot
    // turn the slow-but-moving body into a stall.
    s.total_timeout = 1500ms;
    // The limits are chosen around the body's timing: eight pauses of 400 ms take about 3.2 s,
    // past the 1.5 s total limit, while a single pause stays well under the 3 s stall limit and
    // the 7 s pause exceeds it.
    s.stall_timeout = 3000ms;
    Client tight(s);

    Response slow = tight.get("https://api.example.test/trickle", {.time_bound = TimeBound::Stall});
    EXPECT_EQ(slow.read_all(), "xxxxxxxx");

    // The same body that finished above must fail here, because the default bound limits the whole
    // exchange. Request and reading share the block since the limit may strike in either.
    EXPECT_THROW(
        {
            Response total = tight.get("https://api.example.test/trickle", {});
            total.read_all();
        },
        HttpError);
    EXPECT_THROW(
        {
            Response stalled =
                tight.get("https://api.example.test/stall", {.time_bound = TimeBound::Stall});
            stalled.read_all();
        },
        HttpError);
}

TEST(HttpHelpers, UrlBuilding) {
    EXPECT_EQ(form_encode("hep-th/9901001 a*b_c.d~"), "hep-th%2F9901001+a*b_c.d%7E");
    EXPECT_EQ(append_query("https://h.test/p", {{"a", "1 2"}, {"b", "x&y"}}),
              "https://h.test/p?a=1+2&b=x%26y");
    // New pairs join an existing query with "&" and go in before the fragment.
    EXPECT_EQ(append_query("https://h.test/p?x=1#f", {{"a", "b"}}), "https://h.test/p?x=1&a=b#f");
    EXPECT_EQ(encode_path_data("10.1000/a(b):c"), "10.1000/a(b):c");
    // Only a whole ".." segment has its dots escaped; those in "10.1" stay. A "%" is escaped too,
    // so text that already looks encoded is still treated as data.
    EXPECT_EQ(encode_path_data("10.1/../x?y#z%"), "10.1/%2E%2E/x%3Fy%23z%25");
    // In a path a space becomes "%20", unlike the "+" of form encoding.
    EXPECT_EQ(encode_path_data("./a b"), "%2E/a%20b");
    EXPECT_EQ(replace_host("http://arxiv.test/abs/1?x=y", "export.arxiv.test"),
              "http://export.arxiv.test/abs/1?x=y");
    EXPECT_THROW(replace_host("nonsense", "h.test"), HttpError);
}

TEST(HttpHelpers, HostMatchingAndReferenceResolution) {
    EXPECT_TRUE(host_matches("arxiv.org", "arxiv.org"));
    EXPECT_TRUE(host_matches("export.arxiv.org", "arxiv.org"));
    // The name ends with the entry but lacks the dot before it, so it is a different domain.
    EXPECT_FALSE(host_matches("notarxiv.org", "arxiv.org"));
    EXPECT_FALSE(host_matches("org", "arxiv.org"));

    // The relative reference replaces the last segment "b", and the base's query is dropped.
    EXPECT_EQ(resolve_reference("https://h.test/a/b?q=1", "c"), "https://h.test/a/c");
    EXPECT_EQ(resolve_reference("https://h.test/a/b", "/x?y=z"), "https://h.test/x?y=z");
    // A reference that starts with "//" takes only the scheme from the base.
    EXPECT_EQ(resolve_reference("https://h.test/a/b", "//o.test/p"), "https://o.test/p");
    EXPECT_EQ(resolve_reference("https://h.test/a/b", "https://o.test/"), "https://o.test/");
    EXPECT_EQ(resolve_reference("https://h.test/a/b", "/with space"),
              "https://h.test/with%20space");
}

}  // namespace
}  // namespace norvex::base::http
