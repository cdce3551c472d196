#include "core/sources/openalex.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sources/sources_test_support.hpp"
#include "core/sources/work_lookup.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

base::Json json(const char* text) { return base::parse_json(text); }

TEST(OpenAlexMapping, AWorkBecomesAPaper) {
    SourcePaper p = openalex_work_to_paper(json(R"({
        "id": "https://openalex.test/W2741809807",
        "title": "Title",
        "authorships": [
            {"author": {"display_name": "Ada", "orcid": "https://orcid.org/0000-0002-1825-009x/"}},
            {"author": {"display_name": ""}},
            {"author": {"display_name": "Bob", "orcid": 7}},
            {"institutions": []}
        ],
        "publication_date": "2023-02-28",
        "primary_topic": {"subfield": {"display_name": ""}},
        "doi": "https://doi.org/10.1/x",
        "abstract_inverted_index": {"world": [1], "Hello": [0, 2], "b": [3], "a": [3],
                                    "skip": [1.5, "x", -1]}
    })"));
    EXPECT_EQ(p.source_id, "openalex:W2741809807");
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.authors, (std::vector<std::string>{"Ada", "Bob"}));
    EXPECT_EQ(p.author_orcids,
              (std::vector<std::optional<std::string>>{"0000-0002-1825-009X", std::nullopt}));
    EXPECT_EQ(base::format_date(p.published), "2023-02-28");
    EXPECT_EQ(p.category, "");
    EXPECT_EQ(p.doi, "10.1/x");
    EXPECT_EQ(p.url, "https://doi.org/10.1/x");
    EXPECT_EQ(p.summary, "skip Hello world Hello a b");
    EXPECT_EQ(p.source, "openalex");

    SourcePaper bare = openalex_work_to_paper(
        json(R"({"id": "W1", "title": null, "doi": "", "publication_date": "2023-02-30"})"));
    EXPECT_EQ(bare.source_id, "openalex:W1");
    EXPECT_EQ(bare.title, "");
    EXPECT_EQ(bare.doi, std::nullopt);
    EXPECT_EQ(bare.url, "W1");
    EXPECT_EQ(bare.author_orcids, std::nullopt);
    EXPECT_EQ(base::format_date(bare.published), "0001-01-01");
    EXPECT_EQ(bare.summary, "");
}

// The forms OpenAlex answers with; every one is stored as the bare DOI that Crossref, arXiv and
// the PDF import store, so the same paper saved from two services carries the same DOI.
TEST(OpenAlexMapping, DoisAreStoredBare) {
    struct Case {
        const char* doi;
        std::optional<std::string> want_doi;
        std::string want_url;
    };
    const Case cases[] = {
        {R"("https://doi.org/10.1038/s41586-021-03819-2")", "10.1038/s41586-021-03819-2",
         "https://doi.org/10.1038/s41586-021-03819-2"},
        {R"("http://dx.doi.org/10.1103/PhysRevLett.116.061102")", "10.1103/PhysRevLett.116.061102",
         "https://doi.org/10.1103/PhysRevLett.116.061102"},
        {R"("10.48550/arXiv.1706.03762")", "10.48550/arXiv.1706.03762", "https://doi.org/10.48550/arXiv.1706.03762"},
        {R"(" https://doi.org/10.1/padded ")", "10.1/padded", "https://doi.org/10.1/padded"},
        {R"("https://doi.org/")", std::nullopt, "https://openalex.test/W9"},
        {R"(null)", std::nullopt, "https://openalex.test/W9"},
    };
    for (const Case& c : cases) {
        const std::string work = std::string(R"({"id": "https://openalex.test/W9", "doi": )") + c.doi + "}";
        SourcePaper p = openalex_work_to_paper(base::parse_json(work));
        EXPECT_EQ(p.doi, c.want_doi) << c.doi;
        EXPECT_EQ(p.url, c.want_url) << c.doi;
    }
}

TEST(OpenAlexMapping, WorksWithoutAnIdAreRefusedAndSkippedInResults) {
    for (const char* work : {R"({"title": "x"})", R"({"id": 5})", R"({"id": "https://o.test/"})"}) {
        ServiceError e = service_error_of([&] { openalex_work_to_paper(json(work)); });
        EXPECT_EQ(e.kind(), ServiceError::OpenAlexInput);
        EXPECT_EQ(std::string(e.what()), "OpenAlex work has no valid ID: " + base::to_compact(json(work)));
    }
    auto papers = openalex_results_to_papers(json(R"({"results": [{"id": "W1"}, {"title": "no id"}]})"));
    ASSERT_EQ(papers.size(), 1u);
    EXPECT_TRUE(openalex_results_to_papers(json(R"({"results": 3})")).empty());
    EXPECT_TRUE(openalex_results_to_papers(json("[]")).empty());
}

TEST(OpenAlexMapping, OrcidNormalisation) {
    struct Case {
        const char* in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"0000-0002-1825-0097", "0000-0002-1825-0097"},
        {" https://orcid.org/0000-0002-1825-009x// ", "0000-0002-1825-009X"},
        {"http://orcid.org/0000-0002-1825-0097?lang=en#top", "0000-0002-1825-0097"},
        {"HTTPS://ORCID.ORG/0000-0002-1825-0097", std::nullopt},
        {"0000-0002-1825-009", std::nullopt},
        {"0000-000A-1825-0097", std::nullopt},
        {"0000000218250097", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_orcid(c.in), c.want) << c.in;
}

class OpenAlexLookupTest : public testing::SourcesTest {};

TEST_F(OpenAlexLookupTest, TheSameWorkFromEveryIdForm) {
    serve("/works/W2741809807", R"({"id": "https://openalex.test/W2741809807", "title": "T"})");
    for (const char* id : {"openalex:W2741809807", "W2741809807",
                           "https://openalex.test/works/W2741809807"}) {
        EXPECT_EQ(fetch_work_by_id("openalex", id).source_id, "openalex:W2741809807") << id;
    }
    ASSERT_EQ(requests(), 3u);
    EXPECT_EQ(seen()[0].path,
              "/works/W2741809807?select=id%2Ctitle%2Cauthorships%2Cpublication_date%2Cdoi%2C"
              "primary_topic%2Cabstract_inverted_index");
    EXPECT_EQ(seen()[0].user_agent, "norVex/1.0");
}

TEST_F(OpenAlexLookupTest, RefusedIdsMakeNoRequest) {
    struct Case {
        const char* id;
        const char* message;
    };
    const Case cases[] = {
        {"openalex:", "source_id 'openalex:' resolves to an empty work ID."},
        {"https://openalex.test/works/", "source_id 'https://openalex.test/works/' resolves to an empty work ID."},
        {"w123", "Invalid OpenAlex work ID 'w123': expected 'W' followed by digits."},
        {"W", "Invalid OpenAlex work ID 'W': expected 'W' followed by digits."},
        {"W12a", "Invalid OpenAlex work ID 'W12a': expected 'W' followed by digits."},
        {"openalex:123", "Invalid OpenAlex work ID '123': expected 'W' followed by digits."},
    };
    for (const Case& c : cases) {
        ServiceError e = service_error_of([&] { fetch_work_by_id("openalex", c.id); });
        EXPECT_EQ(e.kind(), ServiceError::OpenAlexInput) << c.id;
        EXPECT_STREQ(e.what(), c.message);
    }
    ServiceError e = service_error_of([&] { fetch_work_by_id("OpenAlex", "W1"); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "Unknown source 'OpenAlex'. Use 'arxiv', 'crossref', or 'openalex'.");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(OpenAlexLookupTest, StatusesOfTheService) {
    serve("/works/W404", "{}", "application/json", 404);
    serve("/works/W503", "{}", "application/json", 503);
    serve("/works/W200", "not json");
    ServiceError e = service_error_of([&] { fetch_work_by_id("openalex", "openalex:W404"); });
    EXPECT_EQ(e.kind(), ServiceError::OpenAlexNotFound);
    EXPECT_STREQ(e.what(), "Paper 'openalex:W404' not found on OpenAlex.");
    e = service_error_of([&] { fetch_work_by_id("openalex", "W503"); });
    EXPECT_EQ(e.kind(), ServiceError::OpenAlexHttp);
    EXPECT_STREQ(e.what(), "OpenAlex returned HTTP 503 for 'W503'.");
    e = service_error_of([&] { fetch_work_by_id("openalex", "W200"); });
    EXPECT_EQ(e.kind(), ServiceError::OpenAlexHttp);
    EXPECT_EQ(std::string(e.what()).rfind("OpenAlex fetch failed for 'W200': ", 0), 0u);
}

}  // namespace
}  // namespace norvex::core
