/*
 * Checks the import of BibTeX text, chiefly through parse_bibtex: tables of short entries go in
 * and the fields of the resulting SourcePaper records are compared with the expected ones.
 * papers_of turns a refused text into a test failure, while error_of hands back the message for
 * the test that expects one. The date and integer readers are called directly, with no entry
 * around the value. The last test reads whole .bib files of an installed TeX distribution and is
 * skipped where one is missing.
 */
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "core/export/bibtex_reader.hpp"

namespace norvex::core {
namespace {

// A refused text is reported as a non-fatal failure together with the text, and the caller gets an
// empty vector. A test that goes on to index the result therefore asserts the size first, or it
// would read past the end.
std::vector<SourcePaper> papers_of(std::string_view text) {
    auto r = parse_bibtex(text);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e << " for:\n" << text;
        return {};
    }
    return std::get<std::vector<SourcePaper>>(r);
}

// The "(parsed)" marker makes a text that is wrongly accepted show up as a plain mismatch against
// the expected message.
std::string error_of(std::string_view text) {
    auto r = parse_bibtex(text);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return "(parsed)";
}

// The rows fix the fallbacks of a record: the key stands in for a missing title, "local:" and the
// key for a missing DOI, and 1900-01-01 for a year that is absent or unreadable. A year alone
// gives January 1st, and so does a full date: 2020-05-01 comes out as 2020-01-01.
TEST(BibtexReader, RecordFields) {
    struct Case {
        const char* name;
        const char* text;
        // Number of records the whole text gives; with 0 the remaining columns are not compared.
        size_t count;
        const char* source_id;  // of the first record
        const char* title;
        const char* published;
    };
    // The year 300000 reads as an integer but lies outside the range of std::chrono::year, which
    // ends at 32767, so that row expects the fallback date. The Roman rows show that mixed case
    // and a non-canonical form such as IIII are no years either.
    const Case cases[] = {
        {"empty", "", 0, "", "", ""},
        {"only comments", "% a comment\n@comment{ignored {nested}}\nfree text\n", 0, "", "", ""},
        {"blank doi", "@article{k1, doi = {   }, title={T}, year=2001}", 1, "local:k1", "T", "2001-01-01"},
        {"doi given as a resolver link", "@article{k, doi = { https://doi.org/10.1/X }}", 1, "doi:10.1/X", "k",
         "1900-01-01"},
        {"doi given as an old resolver link", "@article{k, doi = {http://dx.doi.org/10.1/Y}}", 1, "doi:10.1/Y", "k",
         "1900-01-01"},
        {"doi that is only a resolver", "@article{k, doi = {https://doi.org/}}", 1, "local:k", "k", "1900-01-01"},
        {"date but no year", "@article{k, date = {2020-05-01}}", 1, "local:k", "k", "2020-01-01"},
        {"date of a year only", "@article{k, date = {2006}}", 1, "local:k", "k", "2006-01-01"},
        {"year wins over date", "@article{k, date = {2006}, year = 2007}", 1, "local:k", "k", "2007-01-01"},
        {"unreadable date", "@article{k, date = {spring 2006}}", 1, "local:k", "k", "1900-01-01"},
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
        {"protective braces", "@article{k, title = \"The {GPU} {\\\"o}\"}", 1, "local:k", "The GPU \u00f6",
         "1900-01-01"},
        {"string and concatenation", "@string{acm = \"Assoc. \"}\n@article{k, title = acm # {X} # \"Y\"}", 1,
         "local:k", "Assoc. XY", "1900-01-01"},
        {"parentheses", "@article(k, title = {P}, )", 1, "local:k", "P", "1900-01-01"},
        // A "%" comment between entries runs to the end of its line, "@" and all.
        {"an address and an entry in comment lines",
         "% Maintained by A. Person <a.person@example.org>\n%@article{old, title = {Commented out}\n"
         "@article{k, title={T}, year=2001} % see @misc{gone\n",
         1, "local:k", "T", "2001-01-01"},
        // The key our export gives a local paper is its id.
        {"key that is a local id", "@article{local:3f2a9c0d1e2b4a5c, title = {T}}", 1, "local:3f2a9c0d1e2b4a5c", "T",
         "1900-01-01"},
        {"key that is only the local prefix", "@article{local:, title = {T}}", 1, "local:local:", "T", "1900-01-01"},
        {"local key with a doi", "@article{local:x, doi = {10.1/z}}", 1, "doi:10.1/z", "local:x", "1900-01-01"},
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
        // The sign is written apart from the digits because a width of 4 counts the minus: -50
        // under {:04} would give "-050", while this gives "-0050".
        EXPECT_EQ(fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "", y < 0 ? -y : y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                  c.published);
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.source, "bibtex");
    }
}

// Each author list goes through parsing and comes back as display names in the order given,
// prefix, family, suffix, whichever of the input forms it used. The "and" that splits the list is
// matched in any case, but not inside braces.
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
        // In a format string a doubled brace is one literal brace, so the author text ends up in a
        // single pair. A row that brings its own braces, such as {Barnes and Noble}, is then read
        // from {{Barnes and Noble}}, and the inner pair is what keeps the name whole.
        const auto papers = papers_of(fmt::format("@article{{k, author = {{{}}}}}", c.author));
        ASSERT_EQ(papers.size(), 1u);
        EXPECT_EQ(papers[0].authors, c.expected);
    }
    // No author field: no authors, the editor does not stand in.
    EXPECT_TRUE(papers_of("@book{k, editor = {A. Editor}}")[0].authors.empty());
}

// A range gives the year of its start, or of its end when the start is empty or "..". The parts
// need their full width, so 206, 20061 and 2006-3-1 are refused. The month position also takes 21,
// a season code in BibLaTeX dates, but not 13.
TEST(BibtexReader, DateYears) {
    struct Case {
        const char* date;
        std::optional<int64_t> year;
    };
    const Case cases[] = {
        {"2006", 2006},        {" 2006-03 ", 2006},   {"2006-03-01", 2006},     {"2006-03-01T10:00:00", 2006},
        {"2006-21", 2006},     {"2006?", 2006},       {"2006-03~", 2006},       {"1958/1959", 1958},
        {"/2007", 2007},       {"../2007-05", 2007},  {"2006-03-01/..", 2006},  {"-0044-03-15", -44},
        {"+1999", 1999},       {"20061", std::nullopt}, {"206", std::nullopt},  {"2006-13", std::nullopt},
        {"2006-03-32", std::nullopt}, {"2006-3-1", std::nullopt}, {"n.d.", std::nullopt}, {"", std::nullopt},
        {"/", std::nullopt},   {"19XX", std::nullopt},
    };
    // The date is added to the message because the loop sets no trace, and two optional years
    // alone would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(bibtex_date_year(c.date), c.year) << c.date;
}

// Titles and authors as TeX writes them: accents become letters by the feed reader's table,
// whether the braces go around the command or around its letter; a brace group right after a
// command, and math, keep their braces.
TEST(BibtexReader, TexInTitlesAndAuthors) {
    struct Case {
        const char* title;
        const char* read;
    };
    // Braces that only protect letters go, those that hold a command's argument stay:
    // \emph{marked} is unchanged, while {\em quiet} loses its pair because the group stands around
    // the command. The row with \c{c} and \cc checks that a command name is read to its last
    // letter before it is taken for an accent.
    const Case titles[] = {
        {"On the {Schr\\\"odinger} picture", "On the Schr\u00f6dinger picture"},
        {"{\\'E}tude {\\`a} la {Fran\\c c}aise", "\u00c9tude \u00e0 la Fran\u00e7aise"},
        {"Words that avoid \\emph{marked} squares", "Words that avoid \\emph{marked} squares"},
        {"\\textbf{Bold {and} more} {\\em quiet}", "\\textbf{Bold and more} \\em quiet"},
        {"Tiling $\\mathbb{R}^n$ with {G}{\\\"o}del numbers", "Tiling $\\mathbb{R}^n$ with G\u00f6del numbers"},
        {"$a_{i}$ and {b}", "$a_{i}$ and b"},
        {"\\textbraceleft{}open and close\\textbraceright{}", "{open and close}"},
        {"Cost in \\$ of {GPU}s", "Cost in \\$ of GPUs"},
        {"\\c{c} is not \\cc", "\u00e7 is not \\cc"},
        // Escaped special characters are the characters, except in math.
        {"50\\% of \\#tags \\& a\\_b \\textasciitilde{}1 x\\textasciicircum{}2 C:\\textbackslash{}",
         "50% of #tags & a_b ~1 x^2 C:\\"},
        {"$50\\%$ and \\_", "$50\\%$ and _"},
    };
    for (const auto& c : titles) {
        const auto papers = papers_of(fmt::format("@article{{k, title = {{{}}}}}", c.title));
        ASSERT_EQ(papers.size(), 1u) << c.title;
        EXPECT_EQ(papers[0].title, c.read) << c.title;
    }

    struct Names {
        const char* author;
        std::vector<std::string> read;
    };
    // The comma rows also check that accents survive the move of the given name to the front. In
    // \L{}ukasiewicz the empty group ends the command, so the letter joins the rest of the word.
    const Names names[] = {
        {"J. Andr\\'e and H. J\\\"urgensen", {"J. Andr\u00e9", "H. J\u00fcrgensen"}},
        {"{\\\"O}zt{\\\"u}rk, Ay{\\c{s}}e", {"Ay\u015fe \u00d6zt\u00fcrk"}},
        {"Fran\\c cois Ch\\^ateau", {"Fran\u00e7ois Ch\u00e2teau"}},  // one word, not two
        {"{\\L}ukasz Kowalski and \\L{}ukasiewicz, Jan", {"\u0141ukasz Kowalski", "Jan \u0141ukasiewicz"}},
        {"Dvo\\v{r}\\'ak, Anton\\'{i}n", {"Anton\u00edn Dvo\u0159\u00e1k"}},
        {"S{\\o}ren {\\O}stergaard", {"S\u00f8ren \u00d8stergaard"}},
        {"de la Fontaine, Jean", {"Jean de la Fontaine"}},
    };
    for (const auto& c : names) {
        const auto papers = papers_of(fmt::format("@article{{k, author = {{{}}}}}", c.author));
        ASSERT_EQ(papers.size(), 1u) << c.author;
        EXPECT_EQ(papers[0].authors, c.read) << c.author;
    }
    // Other fields keep their commands: only title and authors are text people read.
    const auto other = papers_of("@article{k, journal = {Zeitschrift f{\\\"u}r \\emph{Physik}}}");
    ASSERT_EQ(other.size(), 1u);
    // The pair around the accented letter is dropped as protective, yet the accent command itself
    // stays, and \emph keeps the braces of its argument.
    EXPECT_EQ(other[0].journal_ref, "Zeitschrift f\\\"ur \\emph{Physik}");
}

// Accents and letters as BibTeX typesets them, in titles and in names, wherever the braces
// stand: around the whole letter, around its base, or around a letter command glued to the
// next word, which must not become a longer command once the braces go.
TEST(BibtexReader, AccentsBecomeLetters) {
    struct Case {
        const char* tex;
        const char* text;
    };
    // An accent over the dotless \i gives the ordinary accented letter, as in í, whether the
    // braces hold the accent and the letter or the letter alone. The row with \d{d} mixes a
    // command with a letter that is already Unicode, which must pass through unchanged.
    const Case cases[] = {
        {"Tipograf{\\'\\i}a", "Tipograf\u00eda"},
        {"Tipograf\\'{\\i}a", "Tipograf\u00eda"},
        {"Serge{\\u{\\i}}", "Serge\u012d"},
        {"{\\^\\i}le", "\u00eele"},
        {"Sa{\\\"\\i}d", "Sa\u00efd"},
        {"{p\\aa}", "p\u00e5"},
        {"Gro{\\ss}", "Gro\u00df"},
        {"Proze{\\ss}automatisierung", "Proze\u00dfautomatisierung"},
        {"Encyclop{\\ae}dia", "Encyclop\u00e6dia"},
        {"{\\AE}sthetics", "\u00c6sthetics"},
        {"Man{\\oe}uvres", "Man\u0153uvres"},
        {"{\\AA}ngstr{\\\"o}m", "\u00c5ngstr\u00f6m"},
        {"\\d{d}\u0101d", "\u1e0d\u0101d"},
        {"{\\o}re", "\u00f8re"},
        {"H{\\o}j{\\o}", "H\u00f8j\u00f8"},
        {"{\\L}{\\'o}d{\\'z}", "\u0141\u00f3d\u017a"},
        {"Bj{\\\"o}rk {\\TH}{\\'o}r", "Bj\u00f6rk \u00de\u00f3r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tex);
        // The same text is used as title and as family name, so one row covers both paths. The
        // comma form keeps a family name of two words together, where "Ann" would otherwise have
        // to be told apart by position.
        const auto papers = papers_of(fmt::format("@article{{k, title = {{{0}}}, author = {{{0}, Ann}}}}", c.tex));
        ASSERT_EQ(papers.size(), 1u);
        EXPECT_EQ(papers[0].title, c.text);
        EXPECT_EQ(papers[0].authors, (std::vector<std::string>{std::string("Ann ") + c.text}));
    }
}

// A paper is identified by its own DOI: the papers of one proceedings volume are as many papers,
// not one, and none of them takes the volume's DOI.
TEST(BibtexReader, CrossrefDoesNotLendItsDoi) {
    // The children stand before the volume they refer to, so the references must resolve forwards.
    // The xdata pair is the contrast to crossref: there the shared DOI is passed on, and the
    // @xdata entry yields a record of its own too, which makes six records from six entries.
    const auto papers = papers_of(
        "@inproceedings{a, title = {A}, crossref = {vol}}\n"
        "@inproceedings{b, title = {B}, crossref = {vol}, doi = {10.1007/11779148_2}}\n"
        "@inproceedings{c, title = {C}, crossref = {vol}}\n"
        "@proceedings{vol, title = {Volume}, doi = {10.1007/11779148}, year = 2006, url = {https://v.test/}}\n"
        "@xdata{shared, doi = {10.9/shared}}\n"
        "@article{d, xdata = {shared}}\n");
    ASSERT_EQ(papers.size(), 6u);
    const char* ids[] = {"local:a", "doi:10.1007/11779148_2", "local:c", "doi:10.1007/11779148", "doi:10.9/shared",
                         "doi:10.9/shared"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(papers[i].source_id, ids[i]) << i;
    // The id alone would not show a DOI that was inherited but left unused, so the field is
    // checked as well.
    EXPECT_EQ(papers[0].doi, std::nullopt);
    EXPECT_EQ(papers[2].doi, std::nullopt);
    // Everything else still comes from the volume.
    for (size_t i : {0u, 1u, 2u}) {
        // The volume's title reaches the child as the name of the place it appeared in, not as its
        // own title.
        EXPECT_EQ(papers[i].journal_ref, "Volume") << i;
        EXPECT_EQ(papers[i].published, base::parse_date("2006-01-01")) << i;
        EXPECT_EQ(papers[i].url, "https://v.test/") << i;
    }
}

// Entries that share a DOI stay separate records with the same source_id; merging them is not the
// parser's work. The month is read as a predefined abbreviation but does not reach the date, so
// July 2010 is published on 2010-01-01. Where an entry has both journal and booktitle, journal
// gives the reference.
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

// The offsets count bytes from the start of the text, and the end is exclusive. A range such as
// 20-26 covers the six letters of "nosuch", and 30-30 is the empty range at the end of a text of
// 30 bytes.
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

// The lowest int64_t is the edge case of the sign: its digits, 9223372036854775808, are one more
// than the type can hold as a positive number, so they read with a minus and not without.
// MMMMCMXCIX is 4000 + 900 + 90 + 9 = 4999, the top of the Roman range, and MMMMM would be 5000.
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
        // Records whose author list is not empty after cross-references are resolved.
        size_t with_authors;
    };
    const Case cases[] = {
        // 25 entries name authors, two more inherit theirs through crossref.
        {"/usr/share/texlive/texmf-dist/bibtex/bib/base/xampl.bib", 36, 27},
        {"/usr/share/doc/texlive-doc/bibtex/base/btxdoc.bib", 10, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (!std::filesystem::exists(c.path)) {
            // Leaves a note of the missing file besides the skip. GTEST_SKIP returns from the
            // whole test, so rows after a missing file are not read either.
            norvex::testing::note_missing_oracle(std::string(c.path) +
                                                 " (texlive-base, which scripts/install-deps installs)");
            GTEST_SKIP() << c.path << " missing";
        }
        const auto papers = papers_of(norvex::testing::read_file(c.path));
        EXPECT_EQ(papers.size(), c.entries);
        size_t with_authors = 0;
        for (const auto& p : papers) with_authors += p.authors.empty() ? 0 : 1;
        EXPECT_EQ(with_authors, c.with_authors);
    }
}

}  // namespace
}  // namespace norvex::core
