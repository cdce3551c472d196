// The metadata-source routes against loopback stand-ins of the services: what each route asks
// the service, what it stores, and how its failures are answered.

#include <gtest/gtest.h>

#include "core/sources/sources_test_support.hpp"
#include "core/storage/queries/library.hpp"
#include "server/handlers/sources.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace norvex::server {
namespace {

// Reads a sample answer of a service from the test data in the source tree.
std::string fixture(const std::string& name) {
    return norvex::testing::read_file(norvex::testing::source_dir() / "testdata/sources" / name);
}

// Pairs the API fixture, with its own library database, with a loopback server in place of the
// real services. Tests add the service answers they need, post to a route, and then look at the
// reply, the stored papers and the requests the server saw.
class SourceRoutesTest : public testing::ApiTest {
protected:
    // The server is already running when a test begins, and the tests add their answers to it
    // afterwards.
    void SetUp() override {
        ApiTest::SetUp();
        net_.start();
    }
    void TearDown() override { net_.stop(); }

    Json post(const std::string& path, const Json& body) { return ok(path, "POST", body); }
    std::string refuse(const std::string& path, const Json& body) { return refused(path, "POST", body); }
    // Counts the rows directly. COUNT(*) gives one row even for an empty table, so the result of
    // step() needs no check.
    int64_t papers() {
        auto st = db().prepare("SELECT COUNT(*) FROM PAPER");
        st.step();
        return st.row().get_i64(0);
    }
    // Takes the id with its prefix, as the library stores it, for example arxiv:2101.00001. The
    // routes mostly answer ids without it.
    bool in_library(const std::string& source_id) { return !core::saved_source_ids(db(), {source_id}).empty(); }

    // arXiv's export API: one entry for 2101.00001, two for any search, none for other ids,
    // and a failing service for ids starting with 503.
    void serve_arxiv() {
        net_.srv().Get("/api/query", [](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.get_param_value("id_list");
            // Starts from an empty feed, so an unknown id needs no case of its own: arXiv answers
            // it with a feed that has no entry.
            std::string file = "atom_empty.xml";
            if (req.has_param("search_query")) file = req.get_param_value("search_query") == "none"
                                                          ? "atom_empty.xml"
                                                          : "atom_two_old_style.xml";
            // Compares only the start of the id, so a version suffix as in 2101.00001v2 would
            // match too.
            if (id.rfind("2101.00001", 0) == 0) file = "atom_one.xml";
            // A failure changes the status only; the feed is still sent, so the route has to go by
            // the status and not by the body.
            if (id.rfind("503", 0) == 0 || req.get_param_value("search_query") == "down") res.status = 503;
            if (req.get_param_value("search_query") == "limit") res.status = 429;
            res.set_content(fixture(file), "application/atom+xml");
        });
    }

    core::testing::LoopbackSources net_;
};

TEST_F(SourceRoutesTest, ArxivFetchStoresThePaperOnlyWhenAsked) {
    serve_arxiv();
    // The blanks around the id show that it is trimmed before it reaches the service and the
    // answer.
    Json a = post("/api/arxiv/fetch", {{"source_id", " 2101.00001 "}, {"save", false}});
    EXPECT_EQ(a["saved"], false);
    EXPECT_EQ(a["source_id"], "2101.00001");
    EXPECT_EQ(a["paper"]["source_id"], "2101.00001");
    EXPECT_EQ(a["paper"]["entry_id"], "arxiv:2101.00001");
    EXPECT_EQ(a["paper"]["title"], "Attention over Many Lines & Spaces");
    EXPECT_FALSE(in_library("arxiv:2101.00001"));
    // The fetch must cost exactly one request; this also makes the index 0 below valid.
    ASSERT_EQ(net_.requests(), 1u);
    EXPECT_EQ(net_.seen()[0].path, "/api/query?id_list=2101.00001");  // trimmed before the call

    a = post("/api/arxiv/fetch", {{"source_id", "2101.00001"}});  // saving is the default
    EXPECT_EQ(a["saved"], true);
    EXPECT_EQ(a["source_id"], "2101.00001");
    EXPECT_TRUE(in_library("arxiv:2101.00001"));
}

TEST_F(SourceRoutesTest, FetchAndSaveFailuresAreAnsweredByKind) {
    serve_arxiv();
    // The OpenAlex failures are told apart by path: each work id is given the status that it is
    // named after.
    net_.serve("/works/W404", "{}", "application/json", 404);
    net_.serve("/works/W503", "{}", "application/json", 503);
    struct Case {
        const char* path;
        Json body;
        const char* want;
    };
    // The same route answers different statuses by kind: a missing work is 404, a malformed work
    // id 400 and a failing service 502. In the last case the text is not blank, but nothing is
    // left of it once the resolver address is taken off.
    const Case cases[] = {
        {"/api/arxiv/fetch", {{"source_id", "9999.99999"}}, "404 Paper '9999.99999' not found on arXiv."},
        {"/api/arxiv/fetch", {{"source_id", "5030.00001"}}, "502 arXiv lookup of '5030.00001' failed: HTTP 503"},
        {"/api/openalex/save", {{"source_id", "W404"}}, "404 Paper 'W404' not found on OpenAlex."},
        {"/api/openalex/save", {{"source_id", "w1"}},
         "400 Invalid OpenAlex work ID 'w1': expected 'W' followed by digits."},
        {"/api/openalex/save", {{"source_id", "W503"}}, "502 OpenAlex returned HTTP 503 for 'W503'."},
        // Empty after trimming: the service's own refusal, by the status table.
        {"/api/doi/resolve", {{"doi", "   "}}, "400 Please enter a DOI."},
        {"/api/doi/save", {{"doi", " https://doi.org/ "}}, "400 Please enter a DOI."},
    };
    for (const Case& c : cases) EXPECT_EQ(refuse(c.path, c.body), c.want) << c.path << " " << c.body;
    // Covers the saving routes above as a whole: no failed lookup may leave a paper behind.
    EXPECT_EQ(papers(), 0);
}

TEST_F(SourceRoutesTest, DoiRoutesResolveAndSaveKeepingTheOriginPrefix) {
    serve_arxiv();
    net_.serve("/works/10.1000/crossref.demo", fixture("crossref_work.json"));
    // This DOI belongs to arXiv, so the paper is looked up there and gets an arxiv: id, while the
    // Crossref one further down gets a doi: id.
    Json a = post("/api/doi/resolve", {{"doi", "10.48550/arXiv.2101.00001"}});
    EXPECT_EQ(a["metadata"]["source_id"], "arxiv:2101.00001");
    // Resolving is a lookup only; the paper must not have entered the library.
    EXPECT_FALSE(in_library("arxiv:2101.00001"));

    a = post("/api/doi/save", {{"doi", " 10.1000/crossref.demo "}});
    EXPECT_EQ(a["saved"], true);
    EXPECT_EQ(a["metadata"]["source_id"], "doi:10.1000/crossref.demo");
    EXPECT_EQ(a["metadata"]["title"], "Demonstrating Lookups by DOI");
    EXPECT_TRUE(in_library("doi:10.1000/crossref.demo"));
}

TEST_F(SourceRoutesTest, OpenAlexSaveAnswersTheStoredIdWithoutPrefix) {
    net_.serve("/works/W2741809807", fixture("openalex_work.json"));
    // The prefix is accepted on the way in, dropped for the request to /works/W2741809807, and
    // absent from the answer, yet the library keeps it.
    EXPECT_EQ(post("/api/openalex/save", {{"source_id", "openalex:W2741809807"}}),
              (Json{{"saved", true}, {"source_id", "W2741809807"}}));
    EXPECT_TRUE(in_library("openalex:W2741809807"));
}

TEST_F(SourceRoutesTest, RequestChecksRunInOrderBeforeAnyRequest) {
    struct Case {
        const char* path;
        Json body;
        const char* want;
    };
    // The arXiv search rows fix the order of the checks. With everything wrong the query is named
    // first; with a good query it is max_results, ahead of the bad sort. The sort rows show that
    // each source has its own list, since citations is refused for arXiv and lastUpdated for
    // OpenAlex, and that case counts.
    const Case cases[] = {
        {"/api/doi/resolve", {{"doi", ""}}, "422 doi must not be empty"},
        {"/api/doi/save", {{"doi", ""}}, "422 doi must not be empty"},
        {"/api/openalex/save", {{"source_id", ""}}, "422 source_id must not be empty"},
        {"/api/arxiv/fetch", {{"source_id", ""}, {"save", true}}, "422 source_id must not be empty"},
        {"/api/arxiv/search", {{"query", ""}, {"max_results", 0}, {"sort", "x"}}, "422 query must not be empty"},
        {"/api/arxiv/search", {{"query", "q"}, {"max_results", 0}, {"sort", "x"}},
         "422 max_results must be between 1 and 100"},
        {"/api/openalex/search", {{"query", "q"}, {"max_results", 101}}, "422 max_results must be between 1 and 100"},
        {"/api/crossref/search", {{"query", "q"}, {"max_results", -1}}, "422 max_results must be between 1 and 100"},
        {"/api/arxiv/search", {{"query", "q"}, {"sort", "citations"}}, "422 Invalid sort value: \"citations\""},
        {"/api/arxiv/search", {{"query", "q"}, {"sort", "Newest"}}, "422 Invalid sort value: \"Newest\""},
        {"/api/openalex/search", {{"query", "q"}, {"sort", "lastUpdated"}}, "422 Invalid sort value: \"lastUpdated\""},
        {"/api/openalex/search", {{"query", "q"}, {"sort", "Newest"}}, "422 Invalid sort value: \"Newest\""},
    };
    for (const Case& c : cases) EXPECT_EQ(refuse(c.path, c.body), c.want) << c.path << " " << c.body;
    // A body that is not the route's record is the reader's refusal.
    EXPECT_EQ(refuse("/api/crossref/search", Json::array()).substr(0, 4), "422 ");
    // A number is not turned into text. Only the status is compared, which leaves the wording to
    // the body reader.
    EXPECT_EQ(refuse("/api/doi/save", {{"doi", 7}}).substr(0, 4), "422 ");
    // Zero requests after all the cases above proves that each refusal came before the service was
    // asked.
    EXPECT_EQ(net_.requests(), 0u);

    // Other three-segment requests are not this group's.
    EXPECT_EQ(refuse("/api/doi/other", {{"doi", "x"}}), "404 route not found");
    // A wrong method on a known path is answered like an unknown path, with 404 and not 405.
    EXPECT_EQ(refused("/api/doi/resolve", "GET"), "404 route not found");
}

TEST_F(SourceRoutesTest, SearchesPassTheirBoundsAndSortsToTheService) {
    serve_arxiv();
    // Crossref and OpenAlex searches arrive at the same path on the loopback server. Only the
    // Crossref search sends query.title, so that parameter decides which answer is given.
    net_.srv().Get("/works", [](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("query.title")) {
            res.set_content(R"({"message": {"items": [{"DOI": "10.1/a", "title": ["A"]}]}})", "application/json");
        } else {
            res.set_content(R"({"results": [{"id": "https://openalex.test/W7", "title": "T"}]})", "application/json");
        }
    });
    // The limits 100 and 1 are the ends of the accepted range, so both must pass the check and
    // reach the service unchanged.
    post("/api/arxiv/search", {{"query", "q"}, {"max_results", 100}, {"sort", "lastUpdated"}});
    post("/api/openalex/search", {{"query", " q "}, {"max_results", 1}, {"sort", "citations"}});
    // The Crossref body has no sort: a sent one is ignored and the search ranks by relevance.
    Json c = post("/api/crossref/search", {{"query", "q"}, {"sort", "newest"}});
    ASSERT_EQ(c["results"].size(), 1u);
    EXPECT_EQ(c["results"][0]["source_id"], "10.1/a");
    // The key is missing altogether, not an empty list, because this search does not consult the
    // library.
    EXPECT_FALSE(c.contains("saved_source_ids"));

    std::vector<core::testing::Seen> s = net_.seen();
    // The requests are read in the order they were sent: arXiv, OpenAlex, Crossref.
    ASSERT_EQ(s.size(), 3u);
    // The route's sort lastUpdated is translated into arXiv's own name, lastUpdatedDate, in
    // descending order.
    EXPECT_EQ(s[0].path, "/api/query?search_query=q&start=0&max_results=100&sortBy=lastUpdatedDate&sortOrder=descending");
    // The closing & is part of the prefix so that per_page=10 would not pass for per_page=1. The
    // query arrives trimmed.
    EXPECT_EQ(s[1].path.rfind("/works?search=q&per_page=1&", 0), 0u) << s[1].path;
    // %3A is an encoded colon, so citations becomes cited_by_count:desc.
    EXPECT_NE(s[1].path.find("sort=cited_by_count%3Adesc"), std::string::npos) << s[1].path;
    // The body named no max_results, so rows=25 shows the default, and sort=score shows that the
    // sent newest had no effect.
    EXPECT_EQ(s[2].path, "/works?query.title=q&rows=25&sort=score&order=desc");
}

TEST_F(SourceRoutesTest, SearchSavedIdsAreLibraryPapersWithoutPrefix) {
    serve_arxiv();
    net_.serve("/works", R"({"results": [{"id": "https://openalex.test/W7", "title": "Seven"},
                                        {"id": "https://openalex.test/W8", "title": "Eight"}]})");
    // One of the two arXiv hits and one of the two OpenAlex hits are stored beforehand, so each
    // answer has to pick the right one out of the pair.
    add("arxiv:solv-int/9901001", "Stored before", testing::day(1999, 1, 1));
    add("openalex:W8", "Stored before", testing::day(2020, 1, 1));

    Json a = post("/api/arxiv/search", {{"query", "strings"}});
    ASSERT_EQ(a["results"].size(), 2u);
    EXPECT_EQ(a["results"][0]["source_id"], "hep-th/9901001");
    EXPECT_EQ(a["results"][1]["source_id"], "solv-int/9901001");
    EXPECT_EQ(a["saved_source_ids"], Json::array({"solv-int/9901001"}));
    // Without save, the hit that the library lacked must still be missing after the search.
    EXPECT_FALSE(in_library("arxiv:hep-th/9901001"));

    a = post("/api/arxiv/search", {{"query", "strings"}, {"save", true}});
    std::vector<std::string> saved = a["saved_source_ids"];
    // Sorted first, because the test makes no claim about the order of the saved ids.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"hep-th/9901001", "solv-int/9901001"}));
    EXPECT_TRUE(in_library("arxiv:hep-th/9901001"));

    // A search without hits answers two empty lists even when asked to save.
    EXPECT_EQ(post("/api/arxiv/search", {{"query", "none"}, {"save", true}}),
              (Json{{"results", Json::array()}, {"saved_source_ids", Json::array()}}));

    // The OpenAlex search never stores.
    a = post("/api/openalex/search", {{"query", "q"}});
    EXPECT_EQ(a["results"][1]["source_id"], "W8");
    // The database holds openalex:W8, and the answer gives it in the same bare form as the
    // results, so the two can be compared directly.
    EXPECT_EQ(a["saved_source_ids"], Json::array({"W8"}));
    EXPECT_FALSE(in_library("openalex:W7"));
}

TEST_F(SourceRoutesTest, SearchFailuresAre502WhateverTheirKind) {
    serve_arxiv();
    // The two services fail with different statuses, so the messages below show which one was
    // asked.
    net_.srv().Get("/works", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.has_param("query.title") ? 500 : 429;
    });
    EXPECT_EQ(refuse("/api/crossref/search", {{"query", "q"}}), "502 CrossRef search failed: HTTP 500");
    EXPECT_EQ(refuse("/api/openalex/search", {{"query", "q"}}), "502 OpenAlex search failed: HTTP 429");
    // Asks for saving as well, so the count at the end also shows that a failed search stores
    // nothing.
    EXPECT_EQ(refuse("/api/arxiv/search", {{"query", "down"}, {"save", true}}), "502 arXiv search failed: HTTP 503");
    // arXiv's rate limit is its own kind, and still a 502 here.
    EXPECT_EQ(refuse("/api/arxiv/search", {{"query", "limit"}}).substr(0, 4), "502 ");
    EXPECT_EQ(papers(), 0);
}

TEST_F(SourceRoutesTest, NoResultsNeverOpenTheLibrary) {
    // A library that cannot be opened: any database step fails.
    AppState broken{dir() / "pdfs", dir() / "vaults", std::make_shared<core::AppDb>(dir() / "missing" / "papers.db")};
    // Even with save set, an empty list of papers must return before the database is touched.
    EXPECT_TRUE(db_search_results_step(broken, {}, true).empty());
    core::SourcePaper p;
    p.source_id = "arxiv:1";
    // The counterpart that gives the check above its meaning: with one paper the step does reach
    // the database and throws, although nothing is to be saved.
    EXPECT_ANY_THROW(db_search_results_step(broken, {p}, false));
}

TEST_F(SourceRoutesTest, OrcidBackfillStepsWriteWhatTheLookupsGive) {
    // Stored without ORCIDs, the two authors become the two candidates expected below.
    core::SourcePaper p;
    p.source_id = "doi:10.1/x";
    p.doi = "10.1/x";
    p.title = "T";
    p.authors = {"Ada Lovelace", "Alan Turing"};
    p.published = testing::day(2020, 1, 1);
    db_insert_paper(state_, p);
    auto candidates = db_orcid_backfill_candidates(state_, 20);
    ASSERT_EQ(candidates.size(), 2u);
    core::SourcePaper found = p;
    // The different case shows that names are matched without regard to it; the name reported
    // afterwards keeps the spelling of the library.
    found.authors = {"ADA LOVELACE", "Alan Turing"};
    // The list runs parallel to the authors: the first has an id and the second has none, so only
    // one can be written.
    found.author_orcids = std::vector<std::optional<std::string>>{"0000-0001", std::nullopt};
    // The lookup results are keyed by DOI, which ties the found paper to the stored one.
    auto written = db_backfill_author_orcids(state_, candidates, {{"10.1/x", {found}}});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].full_name, "Ada Lovelace");
    // The author who got an id is no longer a candidate, while the one whose lookup gave nothing
    // remains for a later run.
    EXPECT_EQ(db_orcid_backfill_candidates(state_, 20).size(), 1u);
}

}  // namespace
}  // namespace norvex::server
