#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "core/export/bibtex_reader.hpp"

namespace norvex::core {
namespace {

std::vector<SourcePaper> papers_of(std::string_view text) {
    auto r = parse_bibtex(text);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e << " for:\n" << text;
        return {};
    }
    return std::get<std::vector<SourcePaper>>(r);
}

std::string error_of(std::string_view text) {
    auto r = parse_bibtex(text);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return "(parsed)";
}

TEST(BibtexReader, RecordFields) {
    struct Case {
        const char* name;
        const char* text;
        size_t count;
        const char* source_id;  // of the first record
        const char* title;
        const char* published;
    };
    const Case cases[] = {
        {"empty", "", 0, "", "", ""},
        {"only comments", "% a comment\n@comment{ignored {nested}}\nfree text\n", 0, "", "", ""},
        {"blank doi", "@article{k1, doi = {   }, title={T}, year=2001}", 1, "local:k1", "T", "2001-01-01"},
        {"doi kept as written", "@article{k, doi = { https://doi.org/10.1/X }}", 1, "doi:https://doi.org/10.1/X", "k",
         "1900-01-01"},
        {"date but no year", "@article{k, date = {2020-05-01}}", 1, "local:k", "k", "1900-01-01"},
        {"year in double braces", "@article{k, year = {{1999}}}", 1, "local:k", "k", "1999-01-01"},
        {"upper roman year", "@article{k, year = {MCMXCIX}}", 1, "local:k", "k", "1999-01-01"},
        {"lower roman year", "@article{k, year = \"mcmxcix\"}", 1, "local:k", "k", "1999-01-01"},
        {"mixed roman year", "@article{k, year = {McmXcix}}", 1, "local:k", "k", "1900-01-01"},
        {"non-canonical roman", "@article{k, year = {IIII}}", 1, "local:k", "k", "1900-01-01"},
        {"n.d.", "@article{k, year = {n.d.}}", 1, "local:k", "k", "1900-01-01"},
        {"year too far", "@article{k, year = 300000}", 1, "local:k", "k", "1900-01-01"},
        {"negative year", "@article{k, year = {-50}}", 1, "local:k", "k", "-0050-01-01"},
        {"title over lines", "@article{k, title = {A long\n   title\r\nover lines}}", 1, "local:k",
         "A long title over lines", "1900-01-01"},
        {"protective braces", "@article{k, title = \"The {GPU} {\\\"o}\"}", 1, "local:k", "The GPU \\\"o",
         "1900-01-01"},
        {"string and concatenation", "@string{acm = \"Assoc. \"}\n@article{k, title = acm # {X} # \"Y\"}", 1,
         "local:k", "Assoc. XY", "1900-01-01"},
        {"parentheses", "@article(k, title = {P}, )", 1, "local:k", "P", "1900-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto papers = papers_of(c.text);
        ASSERT_EQ(papers.size(), c.count);
        if (c.count == 0) continue;
        const auto& p = papers[0];
        EXPECT_EQ(p.source_id, c.source_id);
        EXPECT_EQ(p.title, c.title);
        const std::chrono::year_month_day ymd{p.published};
        const int y = static_cast<int>(ymd.year());
        EXPECT_EQ(fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "", y < 0 ? -y : y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                  c.published);
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.source, "bibtex");
    }
}

TEST(BibtexReader, Names) {
    struct Case {
        const char* author;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Ludwig van Beethoven", {"Ludwig van Beethoven"}},
        {"van Beethoven, Ludwig", {"Ludwig van Beethoven"}},
        {"van Beethoven, Jr, Ludwig", {"Ludwig van Beethoven Jr"}},
        {"Doe, Jane and Richard Roe AND Knuth", {"Jane Doe", "Richard Roe", "Knuth"}},
        {"{Barnes and Noble}", {"Barnes and Noble"}},
        {"{van der Berg}, Jan", {"Jan van der Berg"}},
        {"family=Doe, given=Jane, prefix=de", {"Jane de Doe"}},
        {"Jean de la Fontaine", {"Jean de la Fontaine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.author);
        const auto papers = papers_of(fmt::format("@article{{k, author = {{{}}}}}", c.author));
        ASSERT_EQ(papers.size(), 1u);
        EXPECT_EQ(papers[0].authors, c.expected);
    }
    // No author field: no authors, the editor does not stand in.
    EXPECT_TRUE(papers_of("@book{k, editor = {A. Editor}}")[0].authors.empty());
}

TEST(BibtexReader, JournalCrossrefAndDuplicateDois) {
    const auto papers = papers_of(
        "@inproceedings{child, title = {Child}, crossref = {parent}}\n"
        "@proceedings{parent, title = {Proc. of Things}, year = 2010, month = jul}\n"
        "@article{a, doi = {10.1/x}, journal = {J}, booktitle = {B}}\n"
        "@article{b, doi = {10.1/x}}\n");
    ASSERT_EQ(papers.size(), 4u);
    EXPECT_EQ(papers[0].journal_ref, "Proc. of Things");
    EXPECT_EQ(papers[0].title, "Child");
    EXPECT_EQ(papers[0].published, base::parse_date("2010-01-01"));
    EXPECT_EQ(papers[2].journal_ref, "J");
    EXPECT_EQ(papers[2].source_id, "doi:10.1/x");
    EXPECT_EQ(papers[3].source_id, "doi:10.1/x");
}

TEST(BibtexReader, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        // The second entry starts at byte 14 and ends before 27.
        {"@misc{a, x=1}\n@misc{a, x=2}", "BibTeX parse error: duplicate key a: 14-27"},
        {"@article{k, title = {unclosed}", "BibTeX parse error: unexpected end of file: 30-30"},
        {"@article{k, title = {open {inner}", "BibTeX parse error: unexpected end of file: 33-33"},
        {"@article{k, title = nosuch}", "BibTeX parse error: unknown abbreviation nosuch: 20-26"},
        {"@{k}", "BibTeX parse error: malformed command: 0-1"},
        {"@article{k, title {x}}", "BibTeX parse error: unexpected opening brace: 18-19"},
        {"@article{k title = {x}}", "BibTeX parse error: expected comma: 11-12"},
        {"@article{k, = {x}}", "BibTeX parse error: unexpected equals: 12-13"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    // Entries before the error are not returned either.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_bibtex("@misc{ok}\n@misc{bad, x = {")));
}

TEST(BibtexReader, IntegerReading) {
    EXPECT_EQ(parse_bibtex_integer(" +42 "), 42);
    EXPECT_EQ(parse_bibtex_integer("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_bibtex_integer("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_bibtex_integer("MMMMCMXCIX"), 4999);
    EXPECT_EQ(parse_bibtex_integer("MMMMM"), std::nullopt);
    EXPECT_EQ(parse_bibtex_integer("+-1"), std::nullopt);
    EXPECT_EQ(parse_bibtex_integer(""), std::nullopt);
}

// Files that come with the TeX distribution (texlive-base), written long before this reader:
// strings, "#", crossref, comments outside entries, parentheses, month macros, odd spacing.
TEST(BibtexReader, DistributedFiles) {
    struct Case {
        const char* path;
        size_t entries;
        size_t with_authors;
    };
    const Case cases[] = {
        // 25 entries name authors, two more inherit theirs through crossref.
        {"/usr/share/texlive/texmf-dist/bibtex/bib/base/xampl.bib", 36, 27},
        {"/usr/share/doc/texlive-doc/bibtex/base/btxdoc.bib", 10, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (!std::filesystem::exists(c.path)) GTEST_SKIP() << c.path << " missing (scripts/install-deps installs it)";
        const auto papers = papers_of(norvex::testing::read_file(c.path));
        EXPECT_EQ(papers.size(), c.entries);
        size_t with_authors = 0;
        for (const auto& p : papers) with_authors += p.authors.empty() ? 0 : 1;
        EXPECT_EQ(with_authors, c.with_authors);
    }
}

}  // namespace
}  // namespace norvex::core
