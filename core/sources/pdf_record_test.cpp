/*
 * Covers the path from extracted PDF fields to a stored record: title comparison, author
 * splitting, the choice of date and the JSON form. It also checks the reader that takes the
 * extraction worker's JSON answer. Most tests are tables of input and expected result, and each
 * failure message prints the input so that the failing row can be found.
 */
#include "core/sources/pdf_record.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono;

TEST(TitleSimilarity, Cases) {
    struct Case {
        const char* a;
        const char* b;
        double want;
    };
    const Case cases[] = {
        {"Deep Learning: a Survey", "deep learning -- A SURVEY!", 1.0},
        {"", "Anything at all", 0.0},
        {"!!!", "!!!", 0.0},
        // {a b c d} vs {a b e f}: 2 shared of 6 distinct.
        {"alpha beta gamma delta", "alpha beta epsilon zeta", 1.0 / 3.0},
        // Hyphens and apostrophes split words: {self, supervised} vs {self, supervised}.
        {"self-supervised", "Self Supervised", 1.0},
        {"it's", "it s", 1.0},
        // Underscores and non-ASCII letters belong to words; full lower-casing folds Ä.
        {"snake_case ÄRGER", "snake_case ärger", 1.0},
    };
    for (const auto& c : cases) {
        // The similarity is a quotient such as 1/3, so the comparison allows for rounding in the
        // last places.
        EXPECT_DOUBLE_EQ(title_similarity(c.a, c.b), c.want) << c.a << " | " << c.b;
    }
}

TEST(TitleSimilarity, AcceptsExactlyHalf) {
    SourcePaper found;
    found.source_id = "arxiv:2401.00001";
    found.version = 3;
    found.title = "graph neural networks";  // {graph neural networks} vs {graph neural} = 2/3
    EXPECT_TRUE(accept_if_title_matches("Graph Neural", found));
    // Sits exactly on the threshold, so a change from "at least" to "more than" half would fail
    // here. The checks after it also pin that id and version come from the found paper.
    found.title = "graph neural nets rock";  // 2 shared of 4 = 0.5 exactly
    const auto hit = accept_if_title_matches("graph neural", found);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, "arxiv:2401.00001");
    EXPECT_EQ(hit->second, 3);
    found.title = "graph nets rock";  // 1 of 4
    EXPECT_FALSE(accept_if_title_matches("graph neural", found));
}

TEST(ParseAuthorList, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V want;
    };
    // "Smith, John; Doe, Jane" keeps its commas because a semicolon takes over as separator. In
    // "Smith, Doe, Brown" the single words are paired from the left, and the odd one at the end
    // stays alone.
    const Case cases[] = {
        {"Smith, John; Doe, Jane", {"Smith, John", "Doe, Jane"}},
        {"Smith, John, Doe, Jane", {"Smith, John", "Doe, Jane"}},
        {"John Smith, Jane Doe", {"John Smith", "Jane Doe"}},
        {"Smith, Doe, Brown", {"Smith, Doe", "Brown"}},
        {" ; Ann Lee ;; ", {"Ann Lee"}},
        {"Lee", {"Lee"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_author_list(c.text), c.want) << c.text;
}

TEST(PaperFromPdfMetadata, PublishedDatePreference) {
    // Read once before the table is built, since several rows expect the fallback to the current
    // day.
    const auto today = floor<days>(system_clock::now());
    struct Case {
        std::optional<int32_t> year;
        std::optional<std::string> arxiv_id;
        sys_days want;
    };
    // The first row shows the year beating the id. The rows expecting today have an old-style id,
    // a month of 13, an id shorter than four characters, and a year beyond what std::chrono::year
    // can hold.
    const Case cases[] = {
        {1999, "2401.00001", sys_days{1999y / January / 1}},
        {std::nullopt, "2401.00001", sys_days{2024y / January / 1}},
        {std::nullopt, "0712.1234v2", sys_days{2007y / December / 1}},
        {std::nullopt, "hep-th/9901001", today},
        {std::nullopt, "2413.00001", today},
        {std::nullopt, "240", today},
        {100000, std::nullopt, today},
    };
    for (const auto& c : cases) {
        Extracted e;
        e.year = c.year;
        e.arxiv_id = c.arxiv_id;
        const auto p = paper_from_pdf_metadata("local:x", e);
        // A run across midnight may see the next day.
        if (c.want == today) {
            EXPECT_LE(p.published - today, days{1}) << c.arxiv_id.value_or("-");
        } else {
            EXPECT_EQ(p.published, c.want) << c.arxiv_id.value_or("-");
        }
    }
}

TEST(PaperFromPdfMetadata, Fields) {
    Extracted e;
    e.title = "A Title";
    e.authors = "Smith, John; Doe, Jane";
    e.doi = "10.1/x";
    e.year = 2020;
    const auto p = paper_from_pdf_metadata("local:abc", e);
    const auto j = p.to_json();
    // Comparing the whole text pins the order of the keys as well as the values, and shows that
    // unset fields are written as null rather than left out.
    EXPECT_EQ(base::to_compact(j),
              R"({"source_id":"local:abc","version":1,"title":"A Title","authors":["Smith, John","Doe, Jane"],)"
              R"("published":"2020-01-01","updated":null,"summary":"","category":null,"categories":null,)"
              R"("doi":"10.1/x","journal_ref":null,"comment":null,"url":null,"tags":null,"source":"pdf",)"
              R"("author_orcids":null})");
    // With nothing extracted, the title is an empty string and not null, the author list is empty,
    // and the DOI stays unset.
    const auto empty = paper_from_pdf_metadata("local:e", Extracted{});
    EXPECT_EQ(empty.title, "");
    EXPECT_TRUE(empty.authors.empty());
    EXPECT_FALSE(empty.doi);
}

TEST(Extracted, WorkerAnswersAreReadStrictly) {
    // The values stand in field order: title, authors, DOI, arXiv id, year. Writing them as JSON
    // and reading them back must give an equal object.
    Extracted full{"T", "A; B", "10.1/x", "2101.00001v2", 2021};
    EXPECT_EQ(parse_extracted_json(base::to_compact(full.to_json())), full);

    struct Case {
        const char* text;
        std::optional<Extracted> want;
    };
    // An answer may be an object or an array of exactly five values in field order. Unknown keys
    // are ignored, even with duplicates nested inside, but a repeated known key is refused. The
    // year must be an integer within 32 bits: -2147483648 is read, while 2147483648, 2021.0 and
    // "2021" are not. Text after the closing brace also fails the whole answer.
    const Case cases[] = {
        {R"( {"year": 1999, "title": "T"} )", Extracted{"T", {}, {}, {}, 1999}},
        {R"({"title": null, "other": [1, {"x": 1, "x": 2}]})", Extracted{}},
        {R"(["T", null, null, "2101.00001", null])", Extracted{"T", {}, {}, "2101.00001", {}}},
        {R"({"year": -2147483648})", Extracted{{}, {}, {}, {}, INT32_MIN}},
        {R"({"title": "a", "title": "b"})", std::nullopt},
        {R"({"year": 2021.0})", std::nullopt},
        {R"({"year": "2021"})", std::nullopt},
        {R"({"year": 2147483648})", std::nullopt},
        {R"({"doi": 10})", std::nullopt},
        {R"(["T", null, null, null])", std::nullopt},
        {R"({"title": "T"} x)", std::nullopt},
        {R"("T")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_extracted_json(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace norvex::core
