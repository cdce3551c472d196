#include "core/sources/crossref.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sources/sources_test_support.hpp"
#include "core/sources/work_lookup.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

base::Json json(const std::string& text) { return base::parse_json(text); }

std::string today() {
    return base::format_date(std::chrono::floor<std::chrono::days>(base::utc_now()));
}

TEST(CrossrefMapping, PublicationDates) {
    struct Case {
        const char* published;
        std::string want;
    };
    const Case cases[] = {
        {R"({"date-parts": [[2020]]})", "2020-01-01"},
        {R"({"date-parts": [[2020, 2]]})", "2020-02-01"},
        {R"({"date-parts": [[2020, 2, 29]]})", "2020-02-29"},
        {R"({"date-parts": [[2020, 2, 30]]})", today()},
        {R"({"date-parts": [[null]]})", today()},
        {R"({"date-parts": [[2020, "2"]]})", "2020-01-01"},
        {R"({"date-parts": []})", today()},
        {R"({"date-parts": [[2020, 4294967298]]})", "2020-02-01"},  // the low 32 bits: 2
        {R"(null)", today()},
    };
    for (const Case& c : cases) {
        SourcePaper p = crossref_work_to_paper(json(std::string(R"({"published": )") + c.published + "}"), "10.1/x");
        EXPECT_EQ(base::format_date(p.published), c.want) << c.published;
    }
}

TEST(CrossrefMapping, AWorkBecomesAPaper) {
    SourcePaper p = crossref_work_to_paper(json(R"({
        "DOI": "10.1/theirs",
        "title": ["Title", "Subtitle"],
        "author": [{"family": "Solo", "ORCID": "http://orcid.org/0000-0002-1825-0097"},
                   {"given": "", "family": ""},
                   {"given": "Ada", "family": "Lovelace"}],
        "abstract": "  <jats:p>Keeps  inner spacing</jats:p>  ",
        "container-title": ["Journal"]
    })"), "10.1/asked");
    EXPECT_EQ(p.source_id, "doi:10.1/asked");
    EXPECT_EQ(p.doi, "10.1/asked");
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.authors, (std::vector<std::string>{"Solo", "Ada Lovelace"}));
    EXPECT_EQ(p.author_orcids,
              (std::vector<std::optional<std::string>>{"0000-0002-1825-0097", std::nullopt}));
    EXPECT_EQ(p.summary, "Keeps  inner spacing");
    EXPECT_EQ(p.category, "Journal");
    EXPECT_EQ(p.url, "https://doi.org/10.1/asked");
    EXPECT_EQ(p.source, "crossref");

    SourcePaper none = crossref_work_to_paper(json(R"({"URL": "https://x.test/w"})"), "");
    EXPECT_EQ(none.source_id, "");
    EXPECT_EQ(none.doi, std::nullopt);
    EXPECT_EQ(none.url, "https://x.test/w");
    EXPECT_EQ(none.author_orcids, std::nullopt);
}

TEST(CrossrefMapping, MarkupRemoval) {
    EXPECT_EQ(strip_markup("a < b"), "a < b");
    EXPECT_EQ(strip_markup("x <> y"), "x <> y");
    EXPECT_EQ(strip_markup("<p>one</p><p>two"), "onetwo");
    EXPECT_EQ(strip_markup("a < b <i>c"), "a c");
    EXPECT_EQ(strip_markup("tail <unclosed"), "tail <unclosed");
}

TEST(CrossrefMapping, SearchUrlsAndAnswers) {
    EXPECT_EQ(crossref_search_works("deep nets & more", 20, "citations"),
              "https://api.crossref.org/works?query.title=deep+nets+%26+more&rows=20&"
              "sort=is-referenced-by-count&order=desc");
    ServiceError e = service_error_of([] { crossref_search_works("q", 1, "Newest"); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "CrossRef: unknown sort 'Newest'");

    auto papers = parse_crossref_search_response(R"({"message": {"items": [
        {"DOI": "10.1/a", "title": ["A"]},
        {"DOI": "10.1/b"},
        {"DOI": "10.1/c", "title": []},
        {"DOI": "", "title": ["D"]},
        {"DOI": "10.1/e", "title": ["E"]}]}})");
    ASSERT_EQ(papers.size(), 2u);
    EXPECT_EQ(papers[1].source_id, "doi:10.1/e");
    EXPECT_TRUE(parse_crossref_search_response("<html>").empty());
    EXPECT_TRUE(parse_crossref_search_response(R"({"message": {}})").empty());
}

class CrossrefLookupTest : public testing::SourcesTest {};

TEST_F(CrossrefLookupTest, MissingRecordsAndBrokenAnswers) {
    serve("/works/10.1/found", R"({"message": {"title": ["Found"], "DOI": "10.1/FOUND"}})");
    serve("/works/10.1/gone", "{}", "application/json", 404);
    serve("/works/10.1/nomessage", R"({"status": "ok"})");
    serve("/works/10.1/notitle", R"({"message": {"title": []}})");
    serve("/works/10.1/broken", "<html>");
    serve("/works/10.1/down", "{}", "application/json", 500);

    std::optional<SourcePaper> found = crossref_lookup_doi("10.1/found", "me@x.test");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source_id, "doi:10.1/found");
    EXPECT_EQ(seen()[0].user_agent, "norVex/1.0 (mailto:me@x.test)");
    for (const char* doi : {"10.1/gone", "10.1/nomessage", "10.1/notitle"}) {
        EXPECT_EQ(crossref_lookup_doi(doi, ""), std::nullopt) << doi;
    }
    ServiceError e = service_error_of([] { crossref_lookup_doi("10.1/broken", ""); });
    EXPECT_EQ(e.kind(), ServiceError::Upstream);
    EXPECT_STREQ(e.what(), "CrossRef DOI lookup failed: invalid response body");
    e = service_error_of([] { crossref_lookup_doi("10.1/down", ""); });
    EXPECT_STREQ(e.what(), "CrossRef DOI lookup failed: HTTP 500");

    e = service_error_of([] { fetch_work_by_id("crossref", "doi:10.1/gone"); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "CrossRef: no record found for DOI 'doi:10.1/gone'");
    EXPECT_EQ(fetch_work_by_id("crossref", "doi:10.1/found").title, "Found");
}

TEST_F(CrossrefLookupTest, ADoiIsPathDataAndCannotChangeTheRequest) {
    crossref_lookup_doi("10.1/../../other?q=1#frag", "");
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(seen()[0].path, "/works/10.1/%2E%2E/%2E%2E/other%3Fq=1%23frag");
}

}  // namespace
}  // namespace norvex::core
