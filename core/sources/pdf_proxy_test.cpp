/*
 * Tests the mapping from arXiv URLs to mirror URLs, and then the whole proxy against a local
 * server that stands in for every host. The fixture registers the direct answers, and each test
 * adds the mirror or special answers it needs. The recorded requests show which hosts were asked
 * and in what order, which the status alone would not reveal.
 */
#include "core/sources/pdf_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono_literals;

TEST(PdfProxyMirror, UrlsOfVersionedPdfs) {
    // The endpoints are shared state that arxiv_mirror_url reads, so the last line of the test
    // puts the defaults back.
    set_source_endpoints(testing::test_endpoints());
    const std::string base = "https://mirror.test/arxiv-dataset/arxiv/";
    struct Case {
        const char* url;
        std::optional<std::string> want;
    };
    // The refused URLs each miss one condition: no version, a version that is no number, a letter
    // among the four leading digits, an old-style id without an archive, an archive of several
    // segments, and a path without "/pdf/".
    const Case cases[] = {
        {"https://arxiv.test/pdf/2401.00001v2", base + "arxiv/pdf/2401/2401.00001v2.pdf"},
        {"https://arxiv.test/pdf/2401.00001v2.pdf?x=1#p", base + "arxiv/pdf/2401/2401.00001v2.pdf"},
        {"https://arxiv.test/pdf/hep-th/9901001v1", base + "hep-th/pdf/9901/9901001v1.pdf"},
        {"https://arxiv.test/pdf/2401.00001", std::nullopt},
        {"https://arxiv.test/pdf/2401.00001vx", std::nullopt},
        {"https://arxiv.test/pdf/24a1.00001v1", std::nullopt},
        {"https://arxiv.test/pdf/9901001v1", std::nullopt},
        {"https://arxiv.test/pdf/a/../b/9901001v1", std::nullopt},
        {"https://arxiv.test/abs/2401.00001v2", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(arxiv_mirror_url(c.url), c.want) << c.url;
    set_source_endpoints(SourceEndpoints{});
}

class PdfProxyTest : public testing::SourcesTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, because the answers below are registered on its
        // server.
        testing::SourcesTest::SetUp();
        serve("/pdf/2401.00001v2", "direct-v2", "application/pdf");
        serve("/pdf/2401.00001", "direct-latest", "application/pdf");
        serve("/pdf/2401.00009v1", "missing", "text/html", 404);
        // Redirects to a host outside the arXiv list, to show that a redirect target is checked as
        // well.
        srv().Get("/pdf/2401.00002v1", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "https://elsewhere.test/x.pdf");
        });
    }
    std::vector<std::string> hosts_asked() {
        std::vector<std::string> hosts;
        for (const auto& s : seen()) hosts.push_back(s.host);
        return hosts;
    }
};

TEST_F(PdfProxyTest, VersionedPdfsComeFromTheMirrorFirst) {
    serve("/arxiv-dataset/arxiv/arxiv/pdf/2401/2401.00001v2.pdf", "mirror-v2", "application/pdf");
    ProxyAnswer a = serve_pdf_proxy("https://arxiv.test/pdf/2401.00001v2");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "mirror-v2");
    // The direct URL would have answered too, so the single host proves that it was never asked.
    EXPECT_EQ(hosts_asked(), std::vector<std::string>{"mirror.test"});
}

// No mirror file is registered in this test, so a versioned URL fails on the mirror and is then
// fetched directly.
TEST_F(PdfProxyTest, FallsBackToTheUrlAndMapsFailures) {
    ProxyAnswer a = serve_pdf_proxy("https://arxiv.test/pdf/2401.00001v2");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "direct-v2");
    EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"mirror.test", "arxiv.test"}));

    // Without a version there is no mirror URL, and the request goes straight to the given host.
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00001").body, "direct-latest");
    EXPECT_EQ(seen().back().host, "arxiv.test");

    // The count is taken first to show that refused URLs cause no request at all, not even to the
    // mirror.
    std::size_t before = requests();
    EXPECT_EQ(serve_pdf_proxy("https://elsewhere.test/pdf/2401.00001v2").status, 400);
    EXPECT_EQ(serve_pdf_proxy("not a url").status, 400);
    EXPECT_EQ(requests(), before);
    // The upstream's 404 is not passed on but becomes 502, while the redirect to a foreign host
    // counts as a bad request and gives 400.
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00009v1").status, 502);
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00002v1").status, 400);
}

TEST_F(PdfProxyTest, BodyLimit) {
    ProxyLimits exact;
    exact.max_bytes = 13;  // "direct-latest"
    // The body is 13 bytes long: a limit of 13 accepts it and a limit of 12 gives 413, so the
    // limit itself is still allowed.
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00001", exact).status, 200);
    ProxyLimits under = exact;
    under.max_bytes = 12;
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00001", under).status, 413);
    // A chunked answer declares no length, so its 16 bytes pass the header check and must be
    // stopped while the body is read against the limit of 12.
    srv().Get("/pdf/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf", [](std::size_t, httplib::DataSink& sink) {
            sink.write("0123456789abcdef", 16);
            sink.done();
            return true;
        });
    });
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/chunked", under).status, 413);
}

TEST_F(PdfProxyTest, SlowMirrorsAreSkippedAndSlowUpstreamsTimeOut) {
    // The limits leave the quick direct answer seconds, as a busy machine needs; the slow ones
    // stay far beyond them.
    srv().Get("/arxiv-dataset/arxiv/arxiv/pdf/2401/2401.00001v2.pdf",
              [](const httplib::Request&, httplib::Response& res) {
                  std::this_thread::sleep_for(8s);
                  res.set_content("late mirror", "application/pdf");
              });
    srv().Get("/pdf/2401.00003", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(8s);
        res.set_content("late", "application/pdf");
    });
    // The mirror is given up after 1.5 of the 5 seconds, which leaves about 3.5 for the direct
    // answer. The slow handlers sleep 8 seconds, past both limits.
    ProxyLimits quick;
    quick.mirror = 1500ms;
    quick.total = 5s;
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00001v2", quick).body, "direct-v2");
    // This URL has no version, so the whole 5 seconds go to the direct fetch, which runs out
    // before a head arrives.
    EXPECT_EQ(serve_pdf_proxy("https://arxiv.test/pdf/2401.00003", quick).status, 504);
}

}  // namespace
}  // namespace norvex::core
