/*
 * Checks the feed parser, the date parser and the id list builder through their public functions.
 * Complete feeds come from fixture files and are compared with expected records, while the smaller
 * cases build a feed in place with the helpers feed and entry, so that one id, date or markup
 * fault can be varied at a time.
 */
#include "core/sources/arxiv_atom.hpp"

#include <gtest/gtest.h>

#include "core/sources/sources_test_support.hpp"

#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono;

using testing::fixture;

base::Date ymd(int y, unsigned m, unsigned d) { return base::Date{year{y} / month{m} / day{d}}; }

// The strings go in unescaped. The default date is valid, so a test that varies just the id does
// not lose its entry to a date error. extra lands inside the entry, after published.
std::string entry(const std::string& id, const std::string& published = "2020-01-01T00:00:00Z",
                  const std::string& extra = "") {
    return "<entry><id>" + id + "</id><published>" + published + "</published>" + extra +
           "</entry>";
}

std::string feed(const std::string& entries) {
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\">" + entries + "</feed>";
}

TEST(ArxivAtom, FeedsWithZeroOneAndTwoEntries) {
    EXPECT_TRUE(parse_arxiv_atom(fixture("atom_empty.xml")).empty());

    std::vector<SourcePaper> one = parse_arxiv_atom(fixture("atom_one.xml"));
    ASSERT_EQ(one.size(), 1u);
    SourcePaper want;
    want.source_id = "arxiv:2101.00001";
    want.version = 2;
    want.title = "Attention over Many Lines & Spaces";
    want.authors = {"Ada Lovelace", "Alan Turing", "A. M. Turing"};
    want.published = ymd(2021, 1, 1);
    want.updated = ymd(2021, 2, 3);
    // Inner line breaks and double spaces survive, as a summary is trimmed at its ends alone; a
    // title has its whitespace collapsed to single spaces.
    want.summary = "First line.\n  Second line <b> with \u03b1 and  kept apart.";
    want.category = "cs.LG";
    want.categories = std::vector<std::string>{"cs.LG", "stat.ML"};
    want.doi = "10.1000/example.1";
    want.journal_ref = "J. Examples 1 (2021) 1-12";
    want.comment = "12 pages, 3 figures";
    want.url = "http://arxiv.test/pdf/2101.00001v2?a=1&amp;b=2";  // attributes as written
    want.source = "arxiv";
    EXPECT_EQ(one[0], want);

    std::vector<SourcePaper> two = parse_arxiv_atom(fixture("atom_two_old_style.xml"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].source_id, "arxiv:hep-th/9901001");
    EXPECT_EQ(two[0].version, 1);
    // finish falls back to the href of a doi link when the entry has no doi element, so a full URL
    // can appear here.
    EXPECT_EQ(two[0].doi, "https://doi.test/10.1000/old");
    EXPECT_EQ(two[0].category, "hep-th");
    EXPECT_EQ(two[0].categories, std::vector<std::string>{});
    EXPECT_EQ(two[0].published, ymd(1999, 1, 4));
    EXPECT_EQ(two[1].source_id, "arxiv:solv-int/9901001");
    EXPECT_EQ(two[1].version, 1);
    EXPECT_EQ(two[1].updated, std::nullopt);
    EXPECT_EQ(two[1].summary, "");
    // An empty-element tag has no end tag, so it sets nothing.
    EXPECT_EQ(two[1].comment, std::nullopt);
}

TEST(ArxivAtom, IdentifierTailsAndVersions) {
    struct Case {
        const char* id;
        const char* source_id;
        int64_t version;
    };
    // The first rows cover the /abs/, /pdf/ and last-slash tails and a bare id. Then come ids
    // whose v is no version: no digits after it, nothing before it, or a number beyond int64_t.
    // There the v stays in the id and the version is 1.
    const Case cases[] = {
        {"http://arxiv.test/abs/2101.00001v12", "arxiv:2101.00001", 12},
        {"http://arxiv.test/pdf/2101.00001v3", "arxiv:2101.00001", 3},
        {"http://other.test/x/2101.00001v3", "arxiv:2101.00001", 3},
        {"2101.00001", "arxiv:2101.00001", 1},
        {"http://arxiv.test/abs/2101.00001v", "arxiv:2101.00001v", 1},
        {"http://arxiv.test/abs/v123", "arxiv:v123", 1},
        {"http://arxiv.test/abs/2101.00001v99999999999999999999", "arxiv:2101.00001v99999999999999999999", 1},
        {"", "arxiv:", 1},
    };
    for (const Case& c : cases) {
        auto papers = parse_arxiv_atom(feed(entry(c.id)));
        ASSERT_EQ(papers.size(), 1u) << c.id;
        EXPECT_EQ(papers[0].source_id, c.source_id) << c.id;
        EXPECT_EQ(papers[0].version, c.version) << c.id;
    }
}

TEST(ArxivAtom, EntriesWithBadDatesAreSkippedUnlessNoneIsLeft) {
    auto mixed = parse_arxiv_atom(
        feed(entry("a", "2020-01-01") + entry("b", "garbage") + entry("c", "2020-02-02")));
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[1].source_id, "arxiv:c");

    try {
        // Three unusable dates in a row: the error thrown is that of the last one, whose month is
        // 13.
        parse_arxiv_atom(feed(entry("a", "bad-1") + entry("b", "") + entry("c", "2020-13-01")));
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Upstream);
        EXPECT_EQ(std::string(e.what()).rfind("arXiv bad date 2020-13-01: ", 0), 0u) << e.what();
    }
    // A bad "updated" drops the entry the same way.
    auto updated_bad = parse_arxiv_atom(
        feed(entry("a", "2020-01-01", "<updated>x</updated>") + entry("b", "2020-01-01")));
    ASSERT_EQ(updated_bad.size(), 1u);
    EXPECT_EQ(updated_bad[0].source_id, "arxiv:b");
}

TEST(ArxivAtom, BrokenMarkupFailsEvenAfterCompleteEntries) {
    // A stray '<' behind a finished feed, then two feeds with an entry that lacks its end tag. The
    // whole text is loaded before the first entry is read, so the complete entry a is not returned
    // either.
    for (const std::string& xml : {feed(entry("a")) + "<", feed(entry("a") + "<entry><id>b</id>"),
                                  std::string("<feed><entry></feed>")}) {
        try {
            parse_arxiv_atom(xml);
            ADD_FAILURE() << xml;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::Upstream);
            EXPECT_EQ(std::string(e.what()).rfind("arXiv XML parse: ", 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(parse_arxiv_atom("").empty());
}

TEST(ArxivAtom, DatesAndIdLists) {
    EXPECT_EQ(parse_arxiv_date("2021-01-01T00:00:00Z"), ymd(2021, 1, 1));
    EXPECT_EQ(parse_arxiv_date("2021-01-01"), ymd(2021, 1, 1));
    // Nine characters and a two-byte one make 11 bytes. Byte 10 is the second half of that last
    // character, so the text is not cut and fails to parse as a whole.
    EXPECT_THROW(parse_arxiv_date("2021-01-0\xc3\xa9"), ServiceError);

    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("arxiv:" + std::to_string(i));
    std::optional<std::string> list = arxiv_id_list(many);
    ASSERT_TRUE(list);
    // 99 commas separate 100 ids, so the last 50 of the 150 are cut off.
    EXPECT_EQ(std::count(list->begin(), list->end(), ','), 99);
    // The id that is empty after stripping leaves no trailing comma.
    EXPECT_EQ(arxiv_id_list({"arxiv:2101.00001", "2101.00002", "arxiv:"}),
              "2101.00001,2101.00002");
    EXPECT_EQ(arxiv_id_list({"arxiv:", ""}), std::nullopt);
}

}  // namespace
}  // namespace norvex::core
