/*
 * Runs resolve_doi against a test server that plays arXiv, Semantic Scholar and Crossref, each
 * answering from a map the test fills. An unknown DOI is a 404 at the last two, and an unknown id
 * an empty feed at arXiv, so a test states only the records it needs. The recorded requests then
 * show which hosts were asked and in what order. Cutting the arXiv id out of a DOI is tested on
 * its own, without the server.
 */
#include "core/sources/doi_resolve.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/sources/sources_test_support.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

const char* kCouldNotResolve =
    "Could not resolve this DOI.\n• Check the DOI is correct\n• The paper may not be indexed by "
    "Semantic Scholar or CrossRef\n• arXiv-hosted papers use DOIs starting with 10.48550/arXiv.";

// A minimal arXiv feed with one entry. Its id ends in "v1", which must not show up in the record's
// source id.
std::string one_entry(const std::string& id, const std::string& title) {
    return "<feed><entry><id>http://arxiv.test/abs/" + id + "v1</id><title>" + title +
           "</title><published>2023-01-02T00:00:00Z</published></entry></feed>";
}

TEST(DoiCutting, ArxivIdentifiersAfterThePrefix) {
    struct Case {
        const char* rest;
        std::optional<std::string> id;
    };
    // The new style needs four digits after the dot, so "2301.123" fails, and it cannot pass as
    // old style because it starts with a digit. Whatever follows a complete id is dropped, be it a
    // version or other text.
    const Case cases[] = {
        {"2301.01234v2", "2301.01234"},
        {"2301.1234", "2301.1234"},
        {"2301.12345v3", "2301.12345"},
        {"2301.123456", "2301.12345"},
        {"2301.1234.x", "2301.1234"},
        {"hep-th/9901001v1", "hep-th/9901001"},
        {"HEP-TH/9901001", "HEP-TH/9901001"},
        {"math/0309136extra", "math/0309136"},
        {"2301.123", std::nullopt},
        {"foo", std::nullopt},
        {"hep-th/", std::nullopt},
        {"/9901001", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(arxiv_id_from_doi_suffix(c.rest), c.id) << c.rest;
}

class DoiResolveTest : public testing::SourcesTest {
protected:
    void SetUp() override {
        testing::SourcesTest::SetUp();
        srv().Get("/api/query", [this](const httplib::Request& req, httplib::Response& res) {
            std::string id = req.get_param_value("id_list");
            // The status is checked before the map, so a test that sets 429 gets it for every
            // arXiv request, even for a known id.
            if (arxiv_status_ != 200) {
                res.status = arxiv_status_;
                res.set_content("Rate exceeded", "text/plain");
            } else if (arxiv_.count(id) != 0) {
                res.set_content(arxiv_.at(id), "application/atom+xml");
            } else {
                // An unknown id is a successful answer without entries, not an HTTP error.
                res.set_content("<feed/>", "application/atom+xml");
            }
        });
        srv().Get(R"(/graph/v1/paper/DOI:(.*))", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
            // The path is matched after percent-decoding, so the maps are keyed by the plain DOI
            // even when the request carried "%2E%2E".
            auto it = s2_.find(req.matches[1]);
            if (it == s2_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/json");
        });
        srv().Get(R"(/works/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = crossref_.find(req.matches[1]);
            if (it == crossref_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/json");
        });
    }

    SourcePaper resolve(const std::string& doi) { return resolve_doi(doi, dir(), ""); }

    // One entry per request, in order of arrival, so repeated hosts count too.
    std::vector<std::string> hosts_asked() {
        std::vector<std::string> hosts;
        for (const auto& s : seen()) hosts.push_back(s.host);
        return hosts;
    }

    // arxiv_ is keyed by arXiv id, the other two by DOI. The values are whole response bodies.
    std::map<std::string, std::string> arxiv_, s2_, crossref_;
    int arxiv_status_ = 200;
};

TEST_F(DoiResolveTest, ArxivDoisAreAnsweredByArxivAlone) {
    arxiv_["2301.01234"] = one_entry("2301.01234", "New style");
    arxiv_["hep-th/9901001"] = one_entry("hep-th/9901001", "Old style");
    // Outer spaces, the resolver address and the version "v2" must all go before the id matches
    // the map.
    SourcePaper p = resolve("  https://doi.org/10.48550/arXiv.2301.01234v2 ");
    EXPECT_EQ(p.source_id, "arxiv:2301.01234");
    EXPECT_EQ(p.title, "New style");
    EXPECT_EQ(resolve("10.48550/ARXIV.hep-th/9901001").title, "Old style");
    // Two resolutions, two requests: once arXiv answers, no other source is asked.
    EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"export.arxiv.test", "export.arxiv.test"}));
}

TEST_F(DoiResolveTest, TheThreeRefusals) {
    // A bare resolver address holds no DOI, so it is refused like blank input.
    for (const char* empty : {"   ", " https://doi.org/ "}) {
        ServiceError e = service_error_of([&] { resolve(empty); });
        EXPECT_EQ(e.kind(), ServiceError::BadRequest);
        EXPECT_STREQ(e.what(), "Please enter a DOI.");
    }

    // Semantic Scholar could answer this DOI, so a resolution that wrongly went on after the 429
    // would succeed and the test would fail.
    s2_["10.48550/arXiv.2301.01234"] = R"({"title": "Semantic Scholar knows it"})";
    arxiv_status_ = 429;
    ServiceError e = service_error_of([&] { resolve("10.48550/arXiv.2301.01234"); });
    EXPECT_EQ(e.kind(), ServiceError::BadRequest);
    EXPECT_STREQ(e.what(), "arXiv rate limit reached. Please wait ~60 s and try again.");
    EXPECT_EQ(hosts_asked(), std::vector<std::string>{"export.arxiv.test"});

    // arXiv still answers 429 here, but it is not asked: the DOI lacks its prefix and Semantic
    // Scholar supplies no arXiv id.
    e = service_error_of([&] { resolve("10.1/nobody"); });
    EXPECT_EQ(e.kind(), ServiceError::BadRequest);
    EXPECT_STREQ(e.what(), kCouldNotResolve);
}

TEST_F(DoiResolveTest, IdentifiersHoldingTheDigits429AreNoRateLimit) {
    // Not found on arXiv, with "429" in the id: the resolution goes on to the next source.
    s2_["10.48550/arXiv.2301.04290"] = R"({"title": "From S2", "paperId": "p1"})";
    // A check that looked for "429" anywhere in an error text would find it in 2301.04290 and stop
    // here.
    SourcePaper p = resolve("10.48550/arXiv.2301.04290");
    EXPECT_EQ(p.source, "semanticscholar");
    EXPECT_EQ(p.source_id, "doi:10.48550/arXiv.2301.04290");
}

TEST_F(DoiResolveTest, SemanticScholarAnswers) {
    // The null date gives way to the year, the null link to one built from paperId, and the empty
    // venue to no category. Of the four author entries only the one with a non-empty name counts.
    s2_["10.1/a"] = R"({"title": "A", "publicationDate": null, "year": 2019, "url": null,
                        "paperId": "abc", "venue": "", "abstract": "",
                        "authors": [{"authorId": "1"}, {"name": "A. Author"}, "x", {"name": ""}]})";
    s2_["10.1/b"] = R"({"title": "B", "publicationDate": "2020-05-06", "venue": "Venue",
                        "url": "https://s2.test/b"})";
    // 2019.5 is no whole year, so the record is dated today.
    s2_["10.1/c"] = R"({"title": "C", "year": 2019.5})";
    s2_["10.1/arxiv-ok"] = R"({"title": "S2", "externalIds": {"ArXiv": "2101.00001"}})";
    // arXiv does not have this id, so the title must come from Semantic Scholar itself.
    s2_["10.1/arxiv-gone"] = R"({"title": "S2 mapping", "externalIds": {"ArXiv": "2101.99999"}})";
    // An answer without a title counts as none, which leaves the DOI to Crossref.
    s2_["10.1/no-title"] = R"({"paperId": "x"})";
    arxiv_["2101.00001"] = one_entry("2101.00001", "From arXiv");
    crossref_["10.1/no-title"] = R"({"message": {"title": ["From Crossref"]}})";

    SourcePaper a = resolve("10.1/a");
    EXPECT_EQ(a.source_id, "doi:10.1/a");
    EXPECT_EQ(a.doi, "10.1/a");
    EXPECT_EQ(base::format_date(a.published), "2019-01-01");
    EXPECT_EQ(a.authors, std::vector<std::string>{"A. Author"});
    EXPECT_EQ(a.url, "https://www.s2.test/paper/abc");
    EXPECT_EQ(a.category, std::nullopt);
    EXPECT_EQ(a.summary, "");

    SourcePaper b = resolve("10.1/b");
    EXPECT_EQ(base::format_date(b.published), "2020-05-06");
    EXPECT_EQ(b.category, "Venue");
    EXPECT_EQ(b.url, "https://s2.test/b");

    EXPECT_EQ(resolve("10.1/c").published,
              std::chrono::floor<std::chrono::days>(base::utc_now()));
    EXPECT_EQ(resolve("10.1/arxiv-ok").title, "From arXiv");
    EXPECT_EQ(resolve("10.1/arxiv-gone").title, "S2 mapping");
    EXPECT_EQ(resolve("10.1/no-title").title, "From Crossref");
}

TEST_F(DoiResolveTest, ADoiIsPathDataAtEverySource) {
    // A typed or scanned DOI must not move the request to another path or into the query.
    s2_["10.1/../x?y#z"] = R"({"title": "Kept whole"})";
    EXPECT_EQ(resolve("10.1/../x?y#z").title, "Kept whole");
    ServiceError e = service_error_of([&] { resolve("10.1/../gone?q"); });
    EXPECT_STREQ(e.what(), kCouldNotResolve);
    std::vector<testing::Seen> s = seen();
    // The first DOI ends at Semantic Scholar with one request; the second misses there and goes on
    // to Crossref, which makes three.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].path, "/graph/v1/paper/DOI:10.1/%2E%2E/x%3Fy%23z"
                         "?fields=title,authors,year,abstract,externalIds,venue,publicationDate,url");
    // rfind with position 0 tests only the start of the string, so what follows the escaped DOI is
    // left open.
    EXPECT_EQ(s[1].path.rfind("/graph/v1/paper/DOI:10.1/%2E%2E/gone%3Fq?", 0), 0u) << s[1].path;
    EXPECT_EQ(s[2].path.rfind("/works/10.1/%2E%2E/gone%3Fq", 0), 0u) << s[2].path;
}

TEST_F(DoiResolveTest, UnusableArxivDoisAndCapitalPrefixesGoStraightOn) {
    s2_["10.48550/arXiv.foo"] = R"({"title": "foo"})";
    // The arXiv prefix is there, but "foo" has neither id shape, so arXiv is skipped without a
    // request.
    EXPECT_EQ(resolve("10.48550/arXiv.foo").title, "foo");
    EXPECT_EQ(hosts_asked(), std::vector<std::string>{"api.s2.test"});

    // An upper-case resolver address is not stripped: the whole text is looked up as the DOI,
    // which is why it is the key here.
    crossref_["HTTPS://DOI.ORG/10.1/x"] = R"({"message": {"title": ["Kept prefix"]}})";
    EXPECT_EQ(resolve("HTTPS://DOI.ORG/10.1/x").title, "Kept prefix");
}

}  // namespace
}  // namespace norvex::core
