/*
 * Exercises search_sources against a loopback server that stands in for the three services. Each
 * test installs its handlers, runs searches and then compares the recorded requests as well as the
 * results, since the exact query string is part of what is promised. The request count also proves
 * which calls fail before anything is sent.
 */
#include "core/sources/source_search.hpp"

#include <gtest/gtest.h>

#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

using testing::fixture;

// The base starts the server before each test and stops it afterwards. Every test gets a new
// fixture object, so its request count begins at zero.
class SourceSearchTest : public testing::SourcesTest {};

TEST_F(SourceSearchTest, ArxivSearchesSendTheSortAndTheFirstPage) {
    srv().Get("/api/query", [](const httplib::Request& req, httplib::Response& res) {
        // A failing service that answers an empty feed.
        if (req.get_param_value("search_query") == "down") res.status = 503;
        res.set_content(req.get_param_value("search_query") == "down"
                            ? fixture("atom_empty.xml")
                            : fixture("atom_two_old_style.xml"),
                        "application/atom+xml");
    });
    auto papers = search_sources("arxiv", "ti:strings AND au:x", "lastUpdated", 25);
    ASSERT_EQ(papers.size(), 2u);
    EXPECT_EQ(papers[1].source_id, "arxiv:solv-int/9901001");
    ASSERT_EQ(requests(), 1u);
    // The whole target is compared, which pins the encoding and order of the parameters as well as
    // the mapping of lastUpdated to lastUpdatedDate.
    EXPECT_EQ(seen()[0].path,
              "/api/query?search_query=ti%3Astrings+AND+au%3Ax&start=0&max_results=25&"
              "sortBy=lastUpdatedDate&sortOrder=descending");

    ServiceError e = service_error_of([&] { search_sources("arxiv", "q", "citations", 5); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "unknown sort \"citations\"");
    // Still the one request from the first search: the unknown sort was refused before reaching
    // the server.
    EXPECT_EQ(requests(), 1u);

    // The 503 comes with a well-formed empty feed, so only the status check can tell this failure
    // from a search without hits.
    e = service_error_of([&] { search_sources("arxiv", "down", "newest", 5); });
    EXPECT_EQ(e.kind(), ServiceError::Upstream);
    EXPECT_STREQ(e.what(), "arXiv search failed: HTTP 503");
}

TEST_F(SourceSearchTest, OpenAlexSearches) {
    srv().Get("/works", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("search") == "limit") {
            res.status = 429;
            return;
        }
        // The second result is an empty object and must be dropped, so two results give one paper.
        res.set_content(R"({"results": [{"id": "https://openalex.test/W7", "title": "T"}, {}]})",
                        "application/json");
    });
    auto papers = search_sources("openalex", "  graph \t  neural\tnets ", "citations", 25);
    ASSERT_EQ(papers.size(), 1u);
    EXPECT_EQ(papers[0].source_id, "openalex:W7");
    ASSERT_EQ(requests(), 1u);
    // Only the start of the select list is compared, so fields after the id can change without
    // breaking this test.
    EXPECT_EQ(seen()[0].path.rfind("/works?search=graph+neural+nets&per_page=25&select=id%2C", 0), 0u)
        << seen()[0].path;
    EXPECT_NE(seen()[0].path.find("&sort=cited_by_count%3Adesc"), std::string::npos);

    EXPECT_TRUE(search_sources("openalex", " \t ", "relevance", 5).empty());
    ServiceError e = service_error_of([&] { search_sources("openalex", "q", "lastUpdated", 5); });
    EXPECT_EQ(e.kind(), ServiceError::OpenAlexInput);
    EXPECT_STREQ(e.what(), "unknown sort 'lastUpdated'");
    // Neither the blank query nor the unknown sort sent anything, so the count stays at one.
    EXPECT_EQ(requests(), 1u);

    e = service_error_of([&] { search_sources("openalex", "limit", "newest", 5); });
    EXPECT_EQ(e.kind(), ServiceError::OpenAlexHttp);
    EXPECT_STREQ(e.what(), "OpenAlex search failed: HTTP 429");
}

TEST_F(SourceSearchTest, CrossrefSearches) {
    srv().Get("/works", [](const httplib::Request& req, httplib::Response& res) {
        std::string q = req.get_param_value("query.title");
        if (q == "down") {
            res.status = 500;
        } else if (q == "garbage") {
            res.set_content("<html>", "text/html");
        } else {
            res.set_content(R"({"message": {"items": [{"DOI": "10.1/a", "title": ["A"]}]}})",
                            "application/json");
        }
    });
    auto papers = search_sources("crossref", "a title", "relevance", 3);
    ASSERT_EQ(papers.size(), 1u);
    // The key "relevance" becomes score in descending order at Crossref.
    EXPECT_EQ(seen()[0].path, "/works?query.title=a+title&rows=3&sort=score&order=desc");
    // A 200 answer whose body is not JSON reads as no hits.
    EXPECT_TRUE(search_sources("crossref", "garbage", "relevance", 3).empty());
    ServiceError e = service_error_of([&] { search_sources("crossref", "down", "relevance", 3); });
    EXPECT_EQ(e.kind(), ServiceError::Upstream);
    EXPECT_STREQ(e.what(), "CrossRef search failed: HTTP 500");
}

TEST_F(SourceSearchTest, NamesAndSortKeysAreExact) {
    // "Newest" differs from a valid key only in its capital letter, so this fails if any of the
    // sources starts to ignore case.
    for (const char* source : {"arxiv", "openalex", "crossref"}) {
        EXPECT_THROW(search_sources(source, "q", "Newest", 5), ServiceError) << source;
    }
    ServiceError e = service_error_of([&] { search_sources("ArXiv", "q", "newest", 5); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "Unknown source 'ArXiv'. Use 'arxiv', 'crossref', or 'openalex'.");
    // All four calls above must fail without touching the network.
    EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace norvex::core
