// The feed, version-check, ORCID and full-text routes through the route table, with loopback
// stand-ins for the feed server and for arXiv.

#include <gmock/gmock.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "core/sources/feed_fetch.hpp"
#include "core/sources/pdf_link.hpp"
#include "core/sources/sources_test_support.hpp"
#include "core/sources/tex_archive_writer_test_support.hpp"
#include "server/routes/api_test_fixture.hpp"
#include "server/routes/feed_refresh.hpp"

namespace norvex::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Builds a feed of consecutive papers: arxiv_rss(3) holds 2401.10000 to 2401.10002, all with the
// same publication date.
std::string arxiv_rss(int items, int first = 0) {
    std::string s = "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                    "<channel><title>cs.LG updates on arXiv.org</title>";
    for (int i = first; i < first + items; ++i) {
        std::string id = "2401." + std::to_string(10000 + i);
        // The description carries the arXiv announcement prefix before the abstract, so a test can
        // check that only "About 2." remains as the summary.
        s += "<item><title>Paper " + std::to_string(i) + "</title><link>https://arxiv.org/abs/" + id +
             "</link><description>arXiv:" + id + "v1 Announce Type: new Abstract: About " + std::to_string(i) +
             ".</description><guid isPermaLink=\"false\">oai:arXiv.org:" + id +
             "v1</guid><dc:creator>A. One, B. Two</dc:creator><pubDate>Mon, 15 Jan 2024 00:00:00 -0500</pubDate></item>";
    }
    return s + "</channel></rss>";
}

class FeedRoutesTest : public testing::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ::setenv("NORVEX_DATA_DIR", dir().c_str(), 1);
        // Loopback addresses otherwise count as private and are refused, so the test's own server
        // could not be fetched.
        core::treat_loopback_as_public_for_tests(true);
        // Binding before the thread starts fixes the port, so url() is usable as soon as SetUp
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Listening blocks, hence the thread of its own; the loop below holds the test back until
        // the server runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        // Stopping makes the listen call return, so the join can finish. The thread must be joined
        // before its member is destroyed, or the program terminates.
        server_.stop();
        thread_.join();
        // Undone here, with the environment variable below, so later tests do not inherit either.
        core::treat_loopback_as_public_for_tests(false);
        ::unsetenv("NORVEX_DATA_DIR");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(FeedRoutesTest, RedirectsSizesAndTimeOut) {
    // Each hop redirects to the next lower number and /hop/0 serves the feed, so /hop/10 takes
    // exactly ten redirects.
    server_.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content(arxiv_rss(1), "application/rss+xml");
        } else {
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    // This body is sent with its length, while the chunked one below has no length announced. The
    // size cap therefore has to hold while reading as well.
    server_.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/xml");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        auto size = std::stoul(req.matches[1]);
        // Called repeatedly with the offset reached so far; it sends pieces of at most 100000
        // bytes until the requested size is out.
        res.set_chunked_content_provider("text/xml", [size](size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
                sink.done();
                return true;
            }
            std::string piece(std::min<size_t>(size - offset, 100000), 'x');
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        // Sends one byte every 100 ms without end. The connection is never idle for long, so only
        // a limit on the total time can stop the download.
        res.set_chunked_content_provider("text/xml", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(100ms);
            return sink.write("<", 1);
        });
    });
    server_.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A 3xx status without a Location header, which the fetch reports as a broken redirect.
    server_.Get("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });

    // Turns a fetch into a comparable string: "ok", or the text of its ServiceError. Other
    // exceptions pass through and fail the test.
    auto error_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const core::ServiceError& e) {
            return e.display();
        }
        return "ok";
    };
    // Ten redirects are the most allowed; the eleventh is refused, and the message names the
    // starting URL.
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/hop/10"), dir()); }), "ok");
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/hop/11"), dir()); }),
              "too many redirects (>10) starting at " + url("/hop/11"));
    const size_t cap = core::kMaxFeedBytes;
    // A body of exactly the cap is accepted in both forms, and one byte more is refused in both.
    EXPECT_EQ(core::fetch_feed(url("/size/" + std::to_string(cap)), dir()).size(), cap);
    EXPECT_EQ(core::fetch_feed(url("/chunked/" + std::to_string(cap)), dir()).size(), cap);
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/size/" + std::to_string(cap + 1)), dir()); }),
              "feed larger than 2097152 bytes");
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/chunked/" + std::to_string(cap + 1)), dir()); }),
              "feed larger than 2097152 bytes");
    // The one-second limit is passed in, so the test need not wait for the default.
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/trickle"), dir(), 1s); }), "feed fetch timed out after 1s");
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/gone"), dir()); }),
              "feed GET " + url("/gone") + " returned 404 Not Found");
    EXPECT_EQ(error_of([&] { core::fetch_feed(url("/nowhere"), dir()); }),
              "redirect from " + url("/nowhere") + " without Location");
    EXPECT_EQ(error_of([&] { core::fetch_feed("ftp://example/feed", dir()); }),
              "unsupported scheme ftp \u2014 only http(s) feed URLs are allowed");

    // With loopback counted as private again, the literal, the mapped form and the number
    // form of a private address are all refused before anything is sent.
    core::treat_loopback_as_public_for_tests(false);
    for (std::string u : {url("/hop/0"), std::string("http://[::1]/x"), std::string("http://[::ffff:10.0.0.1]/x"),
                          std::string("http://2130706433/x"), std::string("http://192.0.0.9/x")}) {
        EXPECT_EQ(error_of([&] { core::fetch_feed(u, dir()); }), "feed URL resolves to a private address") << u;
    }
}

TEST_F(FeedRoutesTest, RefreshOncePerWindowAndServeTheCacheWhenTheServerFails) {
    // Counts the requests that reach the server, which shows whether an answer caused a download
    // or came from the cache alone.
    int served = 0;
    bool failing = false;
    server_.Get("/rss", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        if (failing) {
            res.status = 503;
            return;
        }
        res.set_content(arxiv_rss(3), "application/rss+xml");
    });
    // Time moves only through advance(), so the 300-second window is tested without waiting. The
    // map keeps a reference to the clock, so the clock is declared first.
    base::rt::ManualClock clock;
    FeedFreshness freshness(clock);
    auto download = [](const std::string& u) { return core::fetch_feed_body(u, std::nullopt); };
    QueryMap q{{"url", url("/rss")}};

    // Calls the route's function directly, because the route table uses the process-wide map and
    // the real clock.
    Json first = feed_route_answer(state_, q, freshness, download);
    EXPECT_EQ(first["title"], "cs.LG updates on arXiv.org");
    ASSERT_EQ(first["entries"].size(), 3u);
    // One publication date for all: the entry cached last comes first.
    EXPECT_EQ(first["entries"][0]["summary"], "About 2.");
    // Ten seconds after the refresh the record is still fresh, so the server is not asked again.
    clock.advance(10s);
    feed_route_answer(state_, q, freshness, download);
    EXPECT_EQ(served, 1);
    clock.advance(290s);  // 300 s after the refresh
    // 10 + 290 seconds is exactly the window, and the bound is inclusive, so this is the second
    // download.
    feed_route_answer(state_, q, freshness, download);
    EXPECT_EQ(served, 2);

    // A failing server: the cached entries are answered, with the remembered title, and every
    // visit tries again.
    failing = true;
    // The last refresh was at 300 s and the clock now shows 600 s, so the record is stale again.
    clock.advance(300s);
    Json cached = feed_route_answer(state_, q, freshness, download);
    // The title comes from the freshness record, because the failed download gave none.
    EXPECT_EQ(cached["title"], "cs.LG updates on arXiv.org");
    EXPECT_EQ(cached["entries"].size(), 3u);
    feed_route_answer(state_, q, freshness, download);
    // The third request failed and stored no new time, so the fourth follows without the clock
    // moving.
    EXPECT_EQ(served, 4);

    // Nothing cached for a URL: its failure is the answer.
    try {
        // The same handler answers, but the differing query string makes this another URL with no
        // record and no cached entries.
        feed_route_answer(state_, QueryMap{{"url", url("/rss?other")}}, freshness, download);
        ADD_FAILURE();
    } catch (const RouteError& e) {
        // The feed server's 503 is passed on as a 502, with the original status only in the
        // detail.
        EXPECT_EQ(e.status, 502);
        EXPECT_THAT(e.detail, HasSubstr("503"));
    }
    // The two encoded spaces decode to a blank value, which is treated like a missing parameter.
    EXPECT_EQ(refused("/api/feed?url=%20%20"), "422 url query parameter is required");
    EXPECT_EQ(refused("/api/feed"), "422 url query parameter is required");
}

// The charset a feed is served with reaches the reader: this one names no encoding itself and
// is written in KOI8-R ("Новости", "Статья"), so only the header says how to read it. A charset
// that cannot be read is the refresh's failure, never a feed of empty titles.
TEST_F(FeedRoutesTest, ServedCharsetDecidesHowTheFeedReads) {
    // The escapes are KOI8-R bytes, one per letter, and they are not valid UTF-8. Read without the
    // header's charset, the titles could not come out right.
    const std::string koi8 = "<rss><channel><title>\xee\xcf\xd7\xcf\xd3\xd4\xc9</title>"
                             "<item><title>\xf3\xd4\xc1\xd4\xd8\xd1</title><link>https://e.test/1</link></item>"
                             "</channel></rss>";
    server_.Get("/koi8", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(koi8, "application/rss+xml; charset=KOI8-R");
    });
    server_.Get("/klingon", [&](const httplib::Request&, httplib::Response& res) {
        // The body is well-formed XML, so the unknown charset is the only thing that can make this
        // refresh fail.
        res.set_content("<rss/>", "application/rss+xml; charset=x-klingon");
    });
    // The real clock is enough here: each URL is visited once, and a URL without a record is
    // stale.
    FeedFreshness freshness;
    auto download = [](const std::string& u) { return core::fetch_feed_body(u, std::nullopt); };
    Json answer = feed_route_answer(state_, QueryMap{{"url", url("/koi8")}}, freshness, download);
    // The title as Unicode escapes, so the check does not depend on the encoding of the source
    // file.
    EXPECT_EQ(answer["title"], "\u041d\u043e\u0432\u043e\u0441\u0442\u0438");
    ASSERT_EQ(answer["entries"].size(), 1u);
    EXPECT_EQ(answer["entries"][0]["title"], "\u0421\u0442\u0430\u0442\u044c\u044f");
    try {
        // No entries are cached for this URL, so the refresh error is thrown instead of only being
        // logged.
        feed_route_answer(state_, QueryMap{{"url", url("/klingon")}}, freshness, download);
        ADD_FAILURE();
    } catch (const RouteError& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_EQ(e.detail, "feed encoding \"x-klingon\" cannot be read");
    }
}

TEST_F(FeedRoutesTest, RulesAndDismissals) {
    // No action is given; the listing below shows that a rule then becomes an enabled DENY rule.
    Json made = ok("/api/feed/rules", "POST", Json{{"field", "TITLE"}, {"keywords", "graph, neural"}});
    ASSERT_TRUE(made["rule_id"].is_number_integer());
    Json listed = ok("/api/feed/rules");
    ASSERT_EQ(listed["rules"].size(), 1u);
    EXPECT_EQ(listed["rules"][0]["action"], "DENY");
    EXPECT_EQ(listed["rules"][0]["keywords"], "graph, neural");
    EXPECT_EQ(listed["rules"][0]["enabled"], true);
    // Field names are case-sensitive: "TITLE" was accepted above and "title" is refused.
    EXPECT_THAT(refused("/api/feed/rules", "POST", Json{{"field", "title"}, {"keywords", "x"}}), HasSubstr("422"));
    EXPECT_EQ(refused("/api/feed/rules", "POST", Json{{"field", "TITLE"}, {"keywords", "   "}}),
              "422 keywords is required");
    const std::string rule = "/api/feed/rules/" + std::to_string(made["rule_id"].get<int64_t>());
    EXPECT_EQ(ok(rule, "DELETE"), Json({{"ok", true}}));
    // Deleting is not idempotent: the second request finds no rule and says so.
    EXPECT_EQ(refused(rule, "DELETE"), "404 no such rule");
    EXPECT_EQ(refused("/api/feed/rules/abc", "DELETE"), "422 Invalid path parameter: \"abc\"");
    EXPECT_EQ(ok("/api/feed/dismiss", "POST", Json{{"arxiv_id", "2401.10000"}, {"version", 1}}), Json({{"ok", true}}));
    // A blank id counts as missing, just like blank keywords in a rule.
    EXPECT_EQ(refused("/api/feed/dismiss", "POST", Json{{"arxiv_id", " "}, {"version", 1}}),
              "422 arxiv_id is required");
}

class ArxivRoutesTest : public testing::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        net_.start();
    }
    void TearDown() override { net_.stop(); }
    core::testing::LoopbackSources net_;
};

TEST_F(ArxivRoutesTest, VersionCheckStoresFlagsAndAcknowledges) {
    // With no papers stored there is nothing to check, and the next line confirms that no request
    // was sent.
    EXPECT_EQ(ok("/api/versions/check", "POST"), Json({{"checked", 0}, {"new_versions", Json::array()}}));
    EXPECT_EQ(net_.requests(), 0u);
    // 101 and 0 lie just outside the accepted range, one at each end; the two routes share the
    // same bounds.
    EXPECT_EQ(refused("/api/versions/check", "POST", Json{{"limit", 101}}), "422 limit must be between 1 and 100");
    EXPECT_EQ(refused("/api/orcid/backfill", "POST", Json{{"limit", 0}}), "422 limit must be between 1 and 100");

    net_.serve("/api/query",
               norvex::testing::read_file(norvex::testing::source_dir() / "testdata/sources/atom_one.xml"),
               "application/atom+xml");
    // Stored at version 1, while the check below reports version 2 for it, so the paper gets
    // flagged.
    add("arxiv:2101.00001", "Old title", testing::day(2021, 1, 1), 1);
    Json checked = ok("/api/versions/check", "POST");
    EXPECT_EQ(checked["checked"], 1);
    ASSERT_EQ(checked["new_versions"].size(), 1u);
    EXPECT_EQ(checked["new_versions"][0]["version"], 2);
    ASSERT_EQ(net_.requests(), 1u);
    // The query carries the bare id, without the "arxiv:" prefix, and asks for as many results as
    // ids.
    EXPECT_THAT(net_.seen()[0].path, HasSubstr("id_list=2101.00001&max_results=1"));
    // The flag is stored in the library, so a separate request still finds it.
    Json listed = ok("/api/versions/new");
    ASSERT_EQ(listed["new_versions"].size(), 1u);
    const int64_t fk = listed["new_versions"][0]["source_fk"];
    // Acknowledging clears the flag, so repeating it below finds nothing to acknowledge.
    EXPECT_EQ(ok("/api/versions/ack", "POST", Json{{"source_fk", fk}}), Json({{"ok", true}}));
    EXPECT_EQ(refused("/api/versions/ack", "POST", Json{{"source_fk", fk}}),
              "404 no new version flagged for this paper");
}

TEST_F(ArxivRoutesTest, OneVersionCheckAtATime) {
    // The first promise tells the test that the check has reached the server; the second lets the
    // server answer.
    std::promise<void> asked, release;
    // A shared future can be copied into the handler, which has to be copyable; a plain future
    // cannot.
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    net_.srv().Get("/api/query", [&asked, &calls, released](const httplib::Request&, httplib::Response& res) {
        // Only the first request waits. The later check calls this handler again, and setting the
        // promise a second time would throw.
        if (calls++ == 0) {
            asked.set_value();
            released.wait();
        }
        // An empty Atom feed: the paper still counts as checked although no entry came back for
        // it.
        res.set_content("<feed xmlns='http://www.w3.org/2005/Atom'></feed>", "application/atom+xml");
    });
    add("arxiv:2101.00001", "T", testing::day(2021, 1, 1), 1);
    // Runs on its own thread because this check blocks until the server is released.
    std::thread first([this] { EXPECT_EQ(ok("/api/versions/check", "POST")["checked"], 1); });
    // From here on the first check is certainly in progress, so the refusal below does not depend
    // on timing.
    asked.get_future().wait();
    EXPECT_EQ(refused("/api/versions/check", "POST"), "409 version check already in progress");
    // Has to come before the join, or both threads would wait for each other.
    release.set_value();
    first.join();
    // The flag went with the first check.
    EXPECT_EQ(ok("/api/versions/check", "POST")["checked"], 1);
}

TEST_F(ArxivRoutesTest, OrcidBackfillAsksEachDoiOnceAndWritesWhatTheRecordsGive) {
    const auto fixture = [](const char* name) {
        return norvex::testing::read_file(norvex::testing::source_dir() / "testdata/sources" / name);
    };
    net_.serve("/works/10.1000/crossref.demo", fixture("crossref_work.json"));
    // The file holds a single work, so it is wrapped in a "results" array to look like the answer
    // to a list query.
    net_.serve("/works", "{\"results\": [" + fixture("openalex_work.json") + "]}");
    core::SourcePaper p;
    p.source_id = "doi:10.1000/crossref.demo";
    p.version = 1;
    p.title = "Demonstrating Lookups by DOI";
    p.published = testing::day(2020, 1, 1);
    p.doi = "10.1000/crossref.demo";
    // Two authors share one DOI, so looking up each author separately would ask for the same
    // record twice.
    p.authors = {"Grace Hopper", "Barbara Liskov"};
    core::insert_paper(db(), p);

    Json a = ok("/api/orcid/backfill", "POST");
    // Both authors are checked, but the records give an ORCID only for Grace Hopper, so just one
    // is updated.
    EXPECT_EQ(a["checked"], 2);
    EXPECT_EQ(a["errored"], 0);
    ASSERT_EQ(a["updated"].size(), 1u);
    EXPECT_EQ(a["updated"][0]["full_name"], "Grace Hopper");
    size_t crossref = 0;
    // rfind with position 0 is a starts-with test; it counts the lookups by DOI and leaves out the
    // "/works" list query.
    for (const auto& s : net_.seen()) crossref += s.path.rfind("/works/10.1000", 0) == 0 ? 1 : 0;
    EXPECT_EQ(crossref, 1u);
    // Read from the table itself, so the test sees what was written and not only what the answer
    // claims.
    EXPECT_EQ(*db().query_value<std::string>("SELECT AUTHOR_ORCID FROM AUTHOR WHERE AUTHOR_FULL_NAME = 'Grace Hopper'"),
              "0000-0002-1825-0097");
}

TEST_F(ArxivRoutesTest, FullTextRouteFetchesIndexesAndRefusesWhatItCannotRead) {
    norvex::testing::TempDir tmp;
    // The citation command is dropped when the text is extracted, leaving "Hello world", the 11
    // characters expected below.
    core::testing_support::write_tar(tmp / "src.tar.gz", {{"main.tex", "Hello \\cite{x}world"}}, true);
    net_.serve("/src/2401.00001v1", norvex::testing::read_file(tmp / "src.tar.gz"), "application/gzip");
    // A successful response whose body is a web page, so the failure has to come from reading the
    // archive.
    net_.serve("/src/2401.00002v1", "<html>not an archive</html>", "text/html");
    for (const char* id : {"2401.00001", "2401.00002"}) {
        core::SourcePaper p;
        p.source_id = std::string("arxiv:") + id;
        p.version = 1;
        p.title = "T";
        p.published = testing::day(2024, 1, 1);
        p.url = std::string("https://arxiv.test/pdf/") + id + "v1";
        core::insert_paper(db(), p);
    }
    Json a = ok("/api/papers/arxiv:2401.00001/full-text", "POST");
    EXPECT_EQ(a, Json({{"source_id", "arxiv:2401.00001"}, {"version", 1}, {"indexed", true}, {"chars", 11}}));
    // The second request does not fetch again; it still succeeds and explains itself in "reason".
    Json again = ok("/api/papers/arxiv:2401.00001/full-text", "POST");
    EXPECT_EQ(again["reason"], "source already indexed; pass force=true to re-fetch");
    EXPECT_THAT(refused("/api/papers/arxiv:2401.00002/full-text", "POST"), HasSubstr("502"));
    // The first paper is indexed and the second failed, so only the second is still pending.
    EXPECT_EQ(ok("/api/papers/full-text-pending")["pending"], 1);
    // The encoded slash keeps the DOI within one path segment; it is decoded afterwards, as the
    // detail shows.
    EXPECT_EQ(refused("/api/papers/doi:10.1%2Fx/full-text", "POST"), "404 Paper doi:10.1/x not found");
}

}  // namespace
}  // namespace norvex::server
