/*
 * Checks how Crossref JSON becomes paper records, how search URLs are built and how a DOI lookup
 * ends. The mapping tests hand JSON literals straight to the functions, while the lookup tests
 * serve canned answers by path and then inspect the requests that arrived. Most cases sit in
 * tables pairing an input with the wanted output, and the loops print the input on failure so that
 * the row can be found.
 */
#include "core/sources/crossref.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sources/sources_test_support.hpp"
#include "core/sources/work_lookup.hpp"

namespace norvex::core {
namespace {

using testing::service_error_of;

base::Json json(const std::string& text) { return base::parse_json(text); }

// The date a record gets when nothing in the work dates it. Flooring to days drops the time, so it
// compares as a plain UTC date.
std::string today() {
    return base::format_date(std::chrono::floor<std::chrono::days>(base::utc_now()));
}

// A missing month or day counts as 1, so [2020, 2] is 2020-02-01. A full date that does not exist,
// such as 30 February, is not moved to a near one: the record gets today's date.
TEST(CrossrefMapping, PublicationDates) {
    struct Case {
        const char* published;
        std::string want;
    };
    // A month of the wrong type counts as missing and the year still stands, but a null year
    // leaves nothing to build on. 4294967298 is 2^32 + 2, hence February.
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
    // Each row is the bare value of "published", so the last one tests a member that is present
    // but null.
    for (const Case& c : cases) {
        SourcePaper p = crossref_work_to_paper(json(std::string(R"({"published": )") + c.published + "}"), "10.1/x");
        EXPECT_EQ(base::format_date(p.published), c.want) << c.published;
    }
}

// The work carries its own DOI to show that the one asked for wins in the id, the doi and the link
// alike. Only the first title is taken, so the subtitle is lost.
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
    // Entry i belongs to author i. The author with two empty names must therefore be left out of
    // both lists, or Ada Lovelace would be paired with the wrong entry. The ORCID is kept without
    // its URL.
    EXPECT_EQ(p.author_orcids,
              (std::vector<std::optional<std::string>>{"0000-0002-1825-0097", std::nullopt}));
    // The ends are trimmed but the double space inside survives, unlike in titles, where runs of
    // white space collapse.
    EXPECT_EQ(p.summary, "Keeps  inner spacing");
    EXPECT_EQ(p.category, "Journal");
    EXPECT_EQ(p.url, "https://doi.org/10.1/asked");
    EXPECT_EQ(p.source, "crossref");

    // With no DOI from either side the id is empty, not a bare "doi:", and the link falls back to
    // the work's "URL". Without authors the ORCID list is absent, not empty.
    SourcePaper none = crossref_work_to_paper(json(R"({"URL": "https://x.test/w"})"), "");
    EXPECT_EQ(none.source_id, "");
    EXPECT_EQ(none.doi, std::nullopt);
    EXPECT_EQ(none.url, "https://x.test/w");
    EXPECT_EQ(none.author_orcids, std::nullopt);
}

TEST(CrossrefMapping, MarkupRemoval) {
    struct Case {
        const char* abstract;
        const char* want;
    };
    // A bracket pairs with the next ">" whatever lies between. In "a < b <i>c" the first "<"
    // therefore swallows "< b <i>" whole and leaves "a c", while "a < b" has no ">" and stays as
    // it is.
    const Case cases[] = {
        {"a < b", "a < b"},
        {"x <> y", "x <> y"},
        {"a < b <i>c", "a c"},
        {"tail <unclosed", "tail <unclosed"},
        {"<p>one</p><p>two", "one\ntwo"},
        // The shape most publishers send: a heading, then the paragraph, with no space between.
        {"<jats:title>Abstract</jats:title><jats:p>In 2017 we measured the flux.</jats:p>",
         "In 2017 we measured the flux."},
        {"<jats:title>ABSTRACT</jats:title>\n  <jats:p>First.</jats:p>\n  <jats:p>Second.</jats:p>", "First.\nSecond."},
        // Structured abstracts: each section's heading stays, on its own line.
        {"<jats:sec><jats:title>Background</jats:title><jats:p>Why.</jats:p></jats:sec>"
         "<jats:sec><jats:title>Results</jats:title><jats:p>What.</jats:p></jats:sec>",
         "Background\nWhy.\nResults\nWhat."},
        // Only a leading heading goes; a paragraph that says "Abstract" is text.
        {"<jats:p>Abstract</jats:p><jats:p>Body.</jats:p>", "Abstract\nBody."},
        {"<jats:p>Body.</jats:p><jats:title>Abstract</jats:title>", "Body.\nAbstract"},
        // Inline markup is part of the word it sits in.
        {"<jats:p>H<jats:sub>2</jats:sub>O and <jats:italic>in vivo</jats:italic> data</jats:p>",
         "H2O and in vivo data"},
        {"<jats:list><jats:list-item><jats:p>a</jats:p></jats:list-item><jats:list-item><jats:p>b</jats:p>"
         "</jats:list-item></jats:list>",
         "a\nb"},
        {"<p/>lone", "lone"},
        {"  plain text, no markup  ", "plain text, no markup"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_markup(c.abstract), c.want) << c.abstract;
}

// Titles and abstracts as publishers deposit them: markup, line breaks, escapes.
TEST(CrossrefMapping, TitlesAndAbstractsBecomePlainText) {
    // Tags have to go before character references are decoded. In the other order "&lt;i&gt;"
    // would turn into "<i>" and be removed as markup, and "(p &lt; 0.001)" would gain a bracket
    // that could pair with a later one. Titles drop only inline markup they recognise, which is
    // why <unknown> and <a href> stay. Rows without an abstract want an empty summary.
    struct Case {
        const char* work;
        const char* title;
        const char* summary;
    } cases[] = {
        {R"({"title": ["5,7-Dimethyl-1<i>H</i>-indole-2,3-dione"]})", "5,7-Dimethyl-1H-indole-2,3-dione", ""},
        {R"({"title": ["[Ru(bpy)<sub>3</sub>]<sup>2+</sup> <b>in</b> <scp>water</scp>"]})", "[Ru(bpy)3]2+ in water", ""},
        {R"({"title": ["<jats:italic>In vivo</jats:italic> imaging of <jats:sc>dna</jats:sc>"]})",
         "In vivo imaging of dna", ""},
        {R"({"title": ["<mml:math xmlns:mml=\"http://www.w3.org/1998/Math/MathML\"><mml:mi>x</mml:mi></mml:math>-rays"]})",
         "x-rays", ""},
        {R"({"title": ["Two<br/>lines"]})", "Two lines", ""},
        // A title deposited over three indented lines.
        {R"({"title": ["\n\t\tSpecies richness of\n\t\tbeetles  in\r\n\t\ttwo forests\n"]})",
         "Species richness of beetles in two forests", ""},
        {R"j({"title": ["ecology &amp; evolution: (p &lt; 0.001)"], "abstract": "<jats:p>(p &lt; 0.001) &amp; more</jats:p>"})j",
         "ecology & evolution: (p < 0.001)", "(p < 0.001) & more"},
        // A doubled escape decodes once: the publisher's own text showed "&lt;".
        {R"({"title": ["Escaping &amp;lt;i&amp;gt; in XML"], "abstract": "a &amp;lt; b"})", "Escaping &lt;i&gt; in XML",
         "a &lt; b"},
        // Escaped markup is text, not markup.
        {R"({"title": ["The &lt;i&gt; element"]})", "The <i> element", ""},
        // Angle brackets that form no tag stay.
        {R"({"title": ["When a <b and c> d, and x<y"]})", "When a <b and c> d, and x<y", ""},
        {R"({"title": ["A <unknown> tag and <a href=\"x\">link</a>"]})", "A <unknown> tag and <a href=\"x\">link</a>", ""},
        {R"({"title": ["R&D at AT&T; &unknown;"]})", "R&D at AT&T; &unknown;", ""},
    };
    for (const Case& c : cases) {
        SourcePaper p = crossref_work_to_paper(json(c.work), "10.1/x");
        EXPECT_EQ(p.title, c.title) << c.work;
        EXPECT_EQ(p.summary, c.summary) << c.work;
    }
    // Search items are read the same way, so the title check compares clean titles.
    auto found = parse_crossref_search_response(R"({"message": {"items": [{"DOI": "10.1/a", "title": ["H<sub>2</sub>O\n  ice"]}]}})");
    // Stops the test here on a wrong count, since found[0] would be out of range.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "H2O ice");
}

// The suffix follows the family name after one space and is trimmed first, so " Jr. " gives "King
// Jr.". An empty suffix, or one that is not text, adds nothing.
TEST(CrossrefMapping, AuthorSuffixes) {
    SourcePaper p = crossref_work_to_paper(json(R"({"author": [
        {"given": "Amos B.", "family": "Smith", "suffix": "III"},
        {"given": "Martin Luther", "family": "King", "suffix": " Jr. "},
        {"given": "Ada", "family": "Lovelace", "suffix": ""},
        {"family": "Solo", "suffix": 3},
        {"suffix": "Sr.", "ORCID": "http://orcid.org/0000-0002-1825-0097"}]})"), "10.1/x");
    EXPECT_EQ(p.authors, (std::vector<std::string>{"Amos B. Smith III", "Martin Luther King Jr.", "Ada Lovelace", "Solo"}));
    // A suffix alone names nobody: that author is skipped with its ORCID.
    EXPECT_EQ(p.author_orcids->size(), 4u);
}

// The order is "published", "issued", "published-print", "published-online". In the first three
// rows the losing member holds a usable date too, so a changed order would show. "created" is not
// consulted, even when nothing else dates the work.
TEST(CrossrefMapping, DateMembersInOrder) {
    struct Case {
        const char* members;
        std::string want;
    };
    const Case cases[] = {
        {R"("published": {"date-parts": [[2021, 3, 4]]}, "issued": {"date-parts": [[2019]]})", "2021-03-04"},
        {R"("issued": {"date-parts": [[2019, 5]]}, "published-print": {"date-parts": [[2018]]})", "2019-05-01"},
        {R"("published-print": {"date-parts": [[2018, 7, 1]]}, "published-online": {"date-parts": [[2017]]})",
         "2018-07-01"},
        {R"("published-online": {"date-parts": [[2017, 12, 24]]})", "2017-12-24"},
        // A member that dates nothing gives way to the next one.
        {R"("published": {"date-parts": [[null]]}, "issued": {"date-parts": [[2016, 2]]})", "2016-02-01"},
        {R"("issued": {"date-parts": [[null]]}, "published-online": {"date-parts": [[2015, 1, 2]]})", "2015-01-02"},
        {R"("issued": {"date-parts": [[null]]}, "created": {"date-parts": [[2014, 1, 2]]})", today()},
    };
    // Rows hold members without the outer braces, so that one row can carry two of them.
    for (const Case& c : cases) {
        SourcePaper p = crossref_work_to_paper(json(std::string("{") + c.members + "}"), "10.1/x");
        EXPECT_EQ(base::format_date(p.published), c.want) << c.members;
    }
}

TEST(CrossrefMapping, SearchUrlsAndAnswers) {
    // The key "citations" is translated to Crossref's own sort name. The "&" of the title must be
    // escaped, or it would end the query.title parameter.
    EXPECT_EQ(crossref_search_works("deep nets & more", 20, "citations"),
              "https://api.crossref.org/works?query.title=deep+nets+%26+more&rows=20&"
              "sort=is-referenced-by-count&order=desc");
    // Sort keys are matched by exact case: "newest" is valid, "Newest" is not.
    ServiceError e = service_error_of([] { crossref_search_works("q", 1, "Newest"); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "CrossRef: unknown sort 'Newest'");

    // The second item has no title, the third an empty title list and the fourth an empty DOI.
    // Finding E at index 1 shows that a skipped item does not end the walk.
    auto papers = parse_crossref_search_response(R"({"message": {"items": [
        {"DOI": "10.1/a", "title": ["A"]},
        {"DOI": "10.1/b"},
        {"DOI": "10.1/c", "title": []},
        {"DOI": "", "title": ["D"]},
        {"DOI": "10.1/e", "title": ["E"]}]}})");
    ASSERT_EQ(papers.size(), 2u);
    EXPECT_EQ(papers[1].source_id, "doi:10.1/e");
    // A search treats an unreadable body as no results, whereas a DOI lookup reports it as an
    // error.
    EXPECT_TRUE(parse_crossref_search_response("<html>").empty());
    EXPECT_TRUE(parse_crossref_search_response(R"({"message": {}})").empty());
}

class CrossrefLookupTest : public testing::SourcesTest {};

// A lookup ends in one of three ways. A titled work gives a record; a 404, a missing "message" or
// an empty title gives none; a 500 or a body that is not JSON throws.
TEST_F(CrossrefLookupTest, MissingRecordsAndBrokenAnswers) {
    // The served DOI differs in letter case from the one asked for, so the id below shows which
    // was used.
    serve("/works/10.1/found", R"({"message": {"title": ["Found"], "DOI": "10.1/FOUND"}})");
    serve("/works/10.1/gone", "{}", "application/json", 404);
    serve("/works/10.1/nomessage", R"({"status": "ok"})");
    serve("/works/10.1/notitle", R"({"message": {"title": []}})");
    serve("/works/10.1/broken", "<html>");
    serve("/works/10.1/down", "{}", "application/json", 500);

    std::optional<SourcePaper> found = crossref_lookup_doi("10.1/found", "me@x.test");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source_id, "doi:10.1/found");
    // The contact address reaches Crossref in the user agent.
    EXPECT_EQ(seen()[0].user_agent, "norVex/1.0 (mailto:me@x.test)");
    for (const char* doi : {"10.1/gone", "10.1/nomessage", "10.1/notitle"}) {
        EXPECT_EQ(crossref_lookup_doi(doi, ""), std::nullopt) << doi;
    }
    // This answer fails on its body, so the message names that instead of an HTTP status.
    ServiceError e = service_error_of([] { crossref_lookup_doi("10.1/broken", ""); });
    EXPECT_EQ(e.kind(), ServiceError::Upstream);
    EXPECT_STREQ(e.what(), "CrossRef DOI lookup failed: invalid response body");
    e = service_error_of([] { crossref_lookup_doi("10.1/down", ""); });
    EXPECT_STREQ(e.what(), "CrossRef DOI lookup failed: HTTP 500");

    // Here a missing record becomes an error, which quotes the id as the caller wrote it. The
    // "doi:" prefix is gone by the time of the request, since the served path has none.
    e = service_error_of([] { fetch_work_by_id("crossref", "doi:10.1/gone"); });
    EXPECT_EQ(e.kind(), ServiceError::Validation);
    EXPECT_STREQ(e.what(), "CrossRef: no record found for DOI 'doi:10.1/gone'");
    EXPECT_EQ(fetch_work_by_id("crossref", "doi:10.1/found").title, "Found");
}

TEST_F(CrossrefLookupTest, ADoiIsPathDataAndCannotChangeTheRequest) {
    // The result is ignored because only the request matters. Slashes stay as separators, while
    // "..", "?" and "#" are escaped so that they cannot climb the path, start a query or cut off
    // the rest.
    crossref_lookup_doi("10.1/../../other?q=1#frag", "");
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(seen()[0].path, "/works/10.1/%2E%2E/%2E%2E/other%3Fq=1%23frag");
}

}  // namespace
}  // namespace norvex::core
