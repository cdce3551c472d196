/*
 * Pins down by example what the PDF text heuristics accept, reject and cut off. The larger tests
 * hold a table of inputs with expected results, and one loop runs the rows through the function
 * under test, so a new case is a new row. An expected std::nullopt means that the function must
 * find nothing, which is not the same as finding an empty text. The tests share no state and need
 * no set order. Only the check of latest_accepted_year depends on the clock.
 */
#include "core/pdf/pdf_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvex::core {
namespace {

using Opt = std::optional<std::string>;

// A match needs all its parts: "10.123/abc" has three digits where four are the least, and
// "10.12345/" has nothing after the slash. From "10.1234/abc.def)." both closing marks go, while
// the dot inside the suffix stays.
TEST(PdfScan, DoiInPageText) {
    struct Case {
        const char* text;
        Opt doi;
    } cases[] = {
        {"see doi:10.1234/abc.def).", "10.1234/abc.def"},
        {"x10.1234/abc", std::nullopt},
        {"10.123/abc", std::nullopt},
        {"ends in 10.12345/", std::nullopt},
        {"first 10.1234/one, then 10.5678/two", "10.1234/one"},
        // A word character before a first match does not stop the search at a later one.
        {"x10.1234/abc and (10.9999/ok)", "10.9999/ok"},
        // Only space, tab, line feed, form feed and carriage return end it.
        {"10.1000/a\vb c", "10.1000/a\vb"},
        {"10.1000/a\rb", "10.1000/a"},
        // Template placeholders are passed over, and the search goes on after them.
        {"doi:10.1007/DOI-NUMBER", std::nullopt},
        {"https://doi.org/10.1214/YY-TN", std::nullopt},
        {"10.1145/nnnnnnn.nnnnnnn then 10.1145/3368089.3409741", "10.1145/3368089.3409741"},
        {"DOI 10.1007/xxxx", std::nullopt},
        {"doi = {10.1234/5678}", std::nullopt},
        {"doi:10.1234/5678}", std::nullopt},
        {"10.1002/(SICI)1097-4636{x}", "10.1002/(SICI)1097-4636{x}"},
        // Written as a path, only a DOI resolver's address makes it one.
        {"xnotdoi.org/10.1234/5678", std::nullopt},
        {"https://example.com/files/10.1234/5678.pdf", std::nullopt},
        {"(https://doi.org/10.1234/5678)", "10.1234/5678"},
        {"http://dx.doi.org/10.1234/5678", "10.1234/5678"},
        {"HTTPS://WWW.DOI.ORG/10.1234/5678", "10.1234/5678"},
        {"doi.org/10.1234/5678", "10.1234/5678"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row
    // failed, since the rows share one source position.
    for (const Case& c : cases) EXPECT_EQ(scan_doi(c.text), c.doi) << c.text;
}

// The head keeps the line feed before the cut, and a heading on the first line leaves it empty.
// The two long lists mark how far apart neighbouring numbers may stand: "8." five lines after "7."
// still makes a list, while "2." six lines after "1." does not.
TEST(PdfScan, PageHeadEndsAtTheReferenceList) {
    struct Case {
        const char* text;
        const char* head;
    } cases[] = {
        {"Title\nbody 10.1234/own\nReferences\n[1] Erd\u0151s, 10.2307/1969346", "Title\nbody 10.1234/own\n"},
        {"Title\n  7. Bibliography  \nrest", "Title\n"},
        {"Title\nVII. REFERENCES:\nrest", "Title\n"},
        {"Title\nR\u00c9F\u00c9RENCES\nrest", "Title\n"},
        {"Title\ntext\n[1] A. Author, A cited work.\n[2] Another.", "Title\ntext\n"},
        // Words that only begin like a heading, and a later citation mark, are body text.
        {"Title\nReferences to earlier work are in Section 2.\nsee [1] and [2]\n[12] x", "Title\nReferences to earlier work are in Section 2.\nsee [1] and [2]\n[12] x"},
        // Endnote-style numbered lists, wherever their numbers start, and a manual's steps.
        {"Title\nDOI 10.1234/own\nbody\n1. A. Author, Title, J. Things 12 (2001).\n2. doi:10.5555/cited",
         "Title\nDOI 10.1234/own\nbody\n"},
        {"A letter\ntext\n35. C. Writer, doi:10.2307/1969346\n36. Ibid., p. 4.", "A letter\ntext\n"},
        {"T\n  7.\tFirst note wraps\n   over\n   three\n   four lines\n   five\n8. Second", "T\n"},
        {"User guide\n1. Open the dialog.\n2. Enter a DOI such as 10.1000/182.", "User guide\n"},
        // Numbered headings a paragraph apart, decimals, years and gaps in the numbering are text.
        {"T\n1. Introduction\na\nb\nc\nd\ne\n2. Methods\nDOI: 10.1234/own",
         "T\n1. Introduction\na\nb\nc\nd\ne\n2. Methods\nDOI: 10.1234/own"},
        {"T\n1.5 mm thick\n2.5 mm wide\n2020. In press\n2021. Out\n1. one\n3. three\n4.\n5.",
         "T\n1.5 mm thick\n2.5 mm wide\n2020. In press\n2021. Out\n1. one\n3. three\n4.\n5."},
        {"no list at all", "no list at all"},
        {"References\nonly", ""},
    };
    // The returned view is compared with the literal by content, not by address.
    for (const Case& c : cases) EXPECT_EQ(page_head(c.text), c.head) << c.text;
}

// At most five digits are taken after the dot, so "2101.123456" gives "2101.12345", and three are
// too few. The version suffix keeps its letter case and needs a digit: "V12rest" adds "V12", a
// lone "v" adds nothing.
TEST(PdfScan, ArxivIdInPageText) {
    struct Case {
        const char* text;
        Opt id;
    } cases[] = {
        {"arXiv:2101.12345v3 [cs.LG]", "2101.12345v3"},
        {"ARXIV:2101.123456", "2101.12345"},
        {"arxiv:hep-th/9901001", std::nullopt},
        {"arXiv:2101.1234", "2101.1234"},
        {"arXiv:2101.123", std::nullopt},
        {"arXiv:21012.12345", std::nullopt},
        {"arXiv:2101.12345V12rest", "2101.12345V12"},
        {"arXiv:2101.12345v", "2101.12345"},
        {"bad arXiv:x then arXiv:1905.00001", "1905.00001"},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_arxiv_id(c.text), c.id) << c.text;
}

// Blank lines before the title are skipped, but one after it has begun ends it. A citation line
// stops the search instead of being skipped, so "Nature, 583 (2020)" on top gives none although a
// title follows.
TEST(PdfScan, TitleFromPageText) {
    struct Case {
        const char* text;
        Opt title;
    } cases[] = {
        {"Deep Learning\nfor Cats\nAlice Smith1, Bob Jones2\n\nAbstract",
         "Deep Learning for Cats Alice Smith1, Bob Jones2"},
        {"Nature, 583 (2020)\nA Title", std::nullopt},
        {"\n\n  A Title  \n\nmore", "A Title"},
        {"One\nTwo\nThree\nFour", "One Two Three"},
        {"A Title\nJournal of Physics, 12 (2001)", "A Title"},
        {"", std::nullopt},
        {"\n \n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(title_from_page_text(c.text), c.title) << c.text;
    EXPECT_EQ(title_from_page_text(std::string(400, 'x'))->size(), 300u);
    // Characters, not bytes: a cut never splits a UTF-8 sequence.
    std::string accented;
    // Each letter takes two bytes: 350 letters fill 700 bytes, and the 300 that are kept fill 600.
    for (int i = 0; i < 350; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(title_from_page_text(accented)->size(), 600u);
}

// The upper bound is passed in as 2027, so these results do not change as the years go by.
TEST(PdfScan, YearFromPdfDate) {
    EXPECT_EQ(year_from_pdf_date("D:20200315120000Z", 2027), 2020);
    EXPECT_EQ(year_from_pdf_date("D:18991231", 2027), std::nullopt);
    // Later digit groups are not tried.
    EXPECT_EQ(year_from_pdf_date("D:1899 2020", 2027), std::nullopt);
    // The bound is inclusive: 2028 lies one past it and gives none, while 2027 is kept.
    EXPECT_EQ(year_from_pdf_date("D:2028", 2027), std::nullopt);
    EXPECT_EQ(year_from_pdf_date("D:2027", 2027), 2027);
    EXPECT_EQ(year_from_pdf_date("D:123", 2027), std::nullopt);
    // This reads the real clock, so only a lower limit can be checked.
    EXPECT_GE(latest_accepted_year(), 2026);
}

TEST(PdfScan, PlaceholderTitlesAndAuthors) {
    EXPECT_TRUE(is_placeholder_title("Microsoft Word - paper.docx"));
    EXPECT_TRUE(is_placeholder_title("Untitled"));
    EXPECT_TRUE(is_placeholder_title("POWERPOINT presentation"));
    EXPECT_FALSE(is_placeholder_title("Untitle"));
    // Titles are matched from their very first character without trimming, whereas the author "
    // Admin  " is recognised despite its blanks.
    EXPECT_FALSE(is_placeholder_title(" Untitled"));
    EXPECT_TRUE(is_placeholder_author("Windows User"));
    EXPECT_TRUE(is_placeholder_author("  Admin  "));
    EXPECT_TRUE(is_placeholder_author("utilisateur"));
    EXPECT_TRUE(is_placeholder_author("Jane (windows)"));
    // "Windows" counts only as a whole word, and "Admin" only when it is the whole value.
    EXPECT_FALSE(is_placeholder_author("Jane Windowsmith"));
    EXPECT_FALSE(is_placeholder_author("Admin Smith"));
}

TEST(PdfScan, KeptInfoValue) {
    EXPECT_EQ(kept_info_value("  "), std::nullopt);
    // Blanks around a value are kept; only a value made of nothing else is dropped.
    EXPECT_EQ(kept_info_value(" A "), " A ");
    EXPECT_EQ(kept_info_value(std::string(301, 'a'))->size(), 300u);
}

}  // namespace
}  // namespace norvex::core
