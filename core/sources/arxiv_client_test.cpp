/*
 * Runs the arXiv client against the test server of SourcesTest and checks both the results and the
 * requests that arrived. Handlers are set with serve or srv; seen and requests then tell the host,
 * path, time and number of the requests.
 */
#include "core/sources/arxiv_client.hpp"

#include <gtest/gtest.h>

#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

using testing::fixture;

class ArxivClientTest : public testing::SourcesTest {};

TEST_F(ArxivClientTest, QueriesGoToTheExportHostOverHttpsWithTheIdFormEncoded) {
    serve("/api/query", fixture("atom_two_old_style.xml"), "application/atom+xml");
    SourcePaper p = arxiv_query_by_ids("arxiv:hep-th/9901001v1", dir());
    EXPECT_EQ(p.source_id, "arxiv:hep-th/9901001");  // the first of two entries
    arxiv_get("http://arxiv.test/api/query?x=a%20b", dir()).read_all();
    std::vector<testing::Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].host, "export.arxiv.test");
    // The slash of the id is encoded as %2F, and the v1 is sent along, as stripping removes just
    // the scheme.
    EXPECT_EQ(s[0].path, "/api/query?id_list=hep-th%2F9901001v1");
    EXPECT_EQ(s[1].host, "export.arxiv.test");
    // A query the caller has already encoded is passed on unchanged: %20 does not become %2520.
    EXPECT_EQ(s[1].path, "/api/query?x=a%20b");
}

TEST_F(ArxivClientTest, LookupFailures) {
    serve("/api/query", fixture("atom_empty.xml"), "application/atom+xml");
    ServiceError e = service_error_of([&] { arxiv_query_by_ids("arxiv:9999.99999", dir()); });
    EXPECT_EQ(e.kind(), ServiceError::ArxivNotFound);
    EXPECT_STREQ(e.what(), "Paper 'arxiv:9999.99999' not found on arXiv.");

    e = service_error_of([&] { arxiv_query_by_ids("arxiv:", dir()); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "source_id 'arxiv:' resolves to an empty arXiv ID.");
    // The empty id was refused before a request was made, so the count is still the one from the
    // first lookup.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(ArxivClientTest, AServerErrorIsNotANotFound) {
    // The body is a valid empty feed, so the status alone must keep this from reading as
    // ArxivNotFound.
    serve("/api/query", fixture("atom_empty.xml"), "application/atom+xml", 503);
    ServiceError e = service_error_of([&] { arxiv_query_by_ids("2101.00001", dir()); });
    EXPECT_EQ(e.kind(), ServiceError::Upstream);
    EXPECT_NE(std::string(e.what()).find("HTTP 503"), std::string::npos) << e.what();
    EXPECT_EQ(requests(), 1u);  // an answer, even a failing one, is not retried
}

TEST_F(ArxivClientTest, AFailedAttemptIsTriedOnceMore) {
    int calls = 0;
    srv().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
        if (++calls == 1) {
            res.status = 302;  // a hop off the arXiv hosts fails this attempt
            res.set_header("Location", "https://elsewhere.test/");
            return;
        }
        res.set_content("second", "text/plain");
    });
    base::http::Response r = arxiv_get("https://export.arxiv.test/flaky", dir());
    EXPECT_EQ(r.read_all(), "second");
    std::vector<testing::Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    // With a data directory the retry is paced like a first request, so the two attempts lie
    // seconds apart.
    EXPECT_GE(s[1].at - s[0].at, std::chrono::seconds(7));

    srv().Get("/never", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://elsewhere.test/");
    });
    EXPECT_EQ(service_error_of([&] { arxiv_get("https://export.arxiv.test/never", dir()); }).kind(),
              ServiceError::BadRequest);
    // Two requests to /flaky and two to /never: a failed request is repeated once and then given
    // up.
    EXPECT_EQ(requests(), 4u);
}

TEST_F(ArxivClientTest, BodiesAreDecodedByTheirCharset) {
    const std::string latin = "caf\xe9 \x93quoted\x94";
    serve("/latin1", latin, "text/plain; charset=ISO-8859-1");
    serve("/bare", latin, "text/plain");
    // The literal is split because the hex escape \xBF would otherwise swallow the c, a and f that
    // follow. The byte order mark outranks the windows-1251 label.
    serve("/bom", "\xEF\xBB\xBF" "caf\xc3\xa9", "text/plain; charset=\"windows-1251\"");
    auto body = [&](const char* path) {
        // No data directory is given, so these requests are not paced.
        base::http::Response r = arxiv_get(std::string("https://export.arxiv.test") + path, std::nullopt);
        return read_arxiv_body(r);
    };
    // The label names windows-1252, which has curly quotes where Latin-1 has controls.
    EXPECT_EQ(body("/latin1"), "caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d");
    // Without a charset the bytes are read as UTF-8, and the three that are not valid become
    // U+FFFD.
    EXPECT_EQ(body("/bare"), "caf\xef\xbf\xbd \xef\xbf\xbdquoted\xef\xbf\xbd");
    EXPECT_EQ(body("/bom"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace norvex::core
