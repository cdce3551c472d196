#include "core/export/bibtex_import.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/testing/child.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/error/service_error.hpp"
#include "core/export/writers.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/paper_rows.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class BibtexImport : public testing::StoreTest {};

int year_of(const std::optional<base::Date>& d) {
    return d ? static_cast<int>(std::chrono::year_month_day{*d}.year()) : 0;
}

// Files made small enough to write here and large enough to hurt: each is imported in a child
// process on its own connection to the test's library, so a crash or a blown stack shows as a
// failed row. Refused files must leave the library as it was, and no row may grow the child's
// resident memory past its bound: 64 MiB where the reader's output budget is 16 MiB and a little
// (the rest is room for the sanitizers); a file that expanded as written would take 256 MiB and
// more.
TEST_F(BibtexImport, HostileFilesAreRefusedWithinBounds) {
    const auto doubling = [](int levels) {
        std::string text = "@string{s0 = \"xxxxxxxx\"}\n";
        for (int k = 1; k <= levels; ++k) text += fmt::format("@string{{s{} = s{} # s{}}}\n", k, k - 1, k - 1);
        return text;
    };
    std::string many_strings = doubling(17);  // s17 is 1 MiB, just within a field's bound
    for (int k = 0; k < 40; ++k) many_strings += fmt::format("@string{{t{} = s17}}\n", k);
    many_strings += "@article{k, title = t0}\n";

    std::string copying_children = "@proceedings{p, title = {P}, abstract = {" + std::string(512 << 10, 'a') + "}}\n";
    for (int k = 0; k < 400; ++k) copying_children += fmt::format("@inproceedings{{c{}, crossref = {{p}}}}\n", k);

    std::string chain;  // each entry names the next as its parent; only the last has a title
    constexpr int kChain = 100'000;
    for (int k = 0; k < kChain - 1; ++k) chain += fmt::format("@misc{{e{}, crossref = {{e{}}}}}\n", k, k + 1);
    chain += fmt::format("@misc{{e{}, title = {{End of the chain}}}}\n", kChain - 1);

    const auto fields = [](int n) {
        std::string text = "@misc{wide";
        for (int k = 0; k < n; ++k) text += fmt::format(", f{} = {{v}}", k);
        return text + "}\n";
    };

    struct Case {
        const char* name;
        std::string text;
        std::string result;  // "stored N" (or "read N" for a file only read) or the start of the error
        long max_rss_mib = 64;
        bool store = true;
    };
    const Case cases[] = {
        {"an abbreviation doubling itself", doubling(24) + "@article{k, title = s24}\n",
         "BadRequest: BibTeX parse error: field value larger than 1048576 bytes: "},
        {"many abbreviations at the field bound", many_strings,
         fmt::format("BadRequest: BibTeX parse error: text expands to more than {} bytes: ",
                     bibtex_expansion_budget(many_strings.size()))},
        {"children copying a large parent", copying_children,
         fmt::format("BadRequest: BibTeX parse error: text expands to more than {} bytes: ",
                     bibtex_expansion_budget(copying_children.size()))},
        {"too many fields in one entry", fields(20'000),
         "BadRequest: BibTeX parse error: entry with more than 1000 fields: 0-"},
        {"as many fields as an entry may have", fields(1000), "stored 1"},
        {"two entries naming each other", "@misc{a, crossref = {b}}\n@misc{b, crossref = {a}, title = {B}}\n",
         "stored 2"},
        // Read only, since storing a hundred thousand papers shows nothing more about the reader;
        // its memory grows with the entries (under the sanitizers, a few KiB each).
        {"a long cross-reference chain", chain, fmt::format("read {}, the first in End of the chain", kChain), 512,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t papers_before = count("SELECT COUNT(*) FROM PAPER");
        const fs::path db = db_file();
        const auto run = norvex::testing::run_measured_in_child([&] {
            const BibtexParse parsed = parse_bibtex(c.text);
            if (!c.store) {
                const auto& papers = std::get<std::vector<SourcePaper>>(parsed);
                return fmt::format("read {}, the first in {}", papers.size(), papers.at(0).journal_ref.value_or(""));
            }
            auto conn = open_db(db);
            try {
                return fmt::format("stored {}", import_parsed_bibtex(conn, parsed, std::nullopt).size());
            } catch (const ServiceError& e) {
                return std::string(ServiceError::kind_name(e.kind())) + ": " + e.display();
            }
        });
        ASSERT_TRUE(run.returned) << run.ending() << ": " << run.text;
        EXPECT_THAT(run.text, StartsWith(c.result));
        EXPECT_LT(run.rss_growth_kib, c.max_rss_mib * 1024);
        if (!c.result.starts_with("stored")) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER"), papers_before);
        }
    }
}

// A bibliography typed over the years (testdata/export/accents.bib) goes into the library, out
// again as CSL-JSON and BibTeX, and reads back the same: the titles and authors as letters, the
// DOIs bare, the years from year or date, the papers of one proceedings volume each on its own.
TEST_F(BibtexImport, AccentedBibliographyRoundTrip) {
    const std::string bib = norvex::testing::read_file(norvex::testing::source_dir() / "testdata/export/accents.bib");
    const auto ids = import_bibtex(c(), bib, std::nullopt);

    struct Expected {
        const char* source_id;
        const char* title;
        std::vector<std::string> authors;
        std::optional<std::string> doi;
        std::optional<std::string> journal;
        int year;
    };
    const Expected expected[] = {
        {"doi:10.1007/b99374", "On the Schrödinger picture of codes", {"J. André", "H. Jürgensen"}, "10.1007/b99374",
         "Journal of Formal Languages and Automata", 2001},
        {"local:ozturk2006", "Words that avoid \\emph{marked} squares", {"Ayşe Öztürk", "François Château"},
         std::nullopt, "Developments in Language Theory", 2006},
        {"doi:10.1007/11779148_3", "Tiling $\\mathbb{R}^n$ with Gödel numbers", {"Antonín Dvořák", "Łukasz Kowalski"},
         "10.1007/11779148_3", "Developments in Language Theory", 2006},
        {"doi:10.1007/11779148", "Developments in Language Theory", {}, "10.1007/11779148",
         "Developments in Language Theory", 2006},
        {"local:nunez2019", "Étude des langages à la Française", {"María Núñez", "Jörg Müller", "Søren Østergaard"},
         std::nullopt, std::nullopt, 2019},
        {"local:lukasiewicz1958", "Elementy logiki matematycznej", {"Jan Łukasiewicz"}, std::nullopt, std::nullopt,
         1958},
    };
    ASSERT_EQ(ids.size(), std::size(expected));
    std::vector<PaperRow> rows;
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(expected[i].source_id);
        EXPECT_EQ(ids[i], expected[i].source_id);
        auto row = query_paper_rows(c(), ids[i], std::nullopt);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->title, expected[i].title);
        EXPECT_EQ(row->authors, expected[i].authors);
        EXPECT_EQ(row->doi, expected[i].doi);
        EXPECT_EQ(row->journal_ref, expected[i].journal);
        EXPECT_EQ(year_of(row->published), expected[i].year);
        rows.push_back(std::move(*row));
    }

    // CSL-JSON: the same titles, and each author as one literal name.
    const base::Json csl = base::parse_json(write_csl_json(rows));
    ASSERT_EQ(csl.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(csl[i]["title"], expected[i].title);
        std::vector<std::string> authors;
        if (csl[i].contains("author")) {
            for (const auto& a : csl[i]["author"]) authors.push_back(a["literal"].get<std::string>());
        }
        EXPECT_EQ(authors, expected[i].authors);
    }

    // BibTeX: our reader gets the same papers back, under the same ids and with their authors...
    const std::string exported = write_bibtex(rows);
    const auto again = parse_bibtex(exported);
    ASSERT_TRUE(std::holds_alternative<std::vector<SourcePaper>>(again)) << std::get<std::string>(again);
    const auto& papers = std::get<std::vector<SourcePaper>>(again);
    ASSERT_EQ(papers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(papers[i].source_id, expected[i].source_id);
        EXPECT_EQ(papers[i].title, expected[i].title);
        EXPECT_EQ(papers[i].authors, expected[i].authors);
        EXPECT_EQ(papers[i].doi, expected[i].doi);
        EXPECT_EQ(year_of(papers[i].published), expected[i].year);
    }
    // ...so importing the export beside the library it came from adds no paper.
    const int64_t roots = count("SELECT COUNT(*) FROM PAPER_ROOTS");
    EXPECT_EQ(import_bibtex(c(), exported, std::nullopt), ids);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS"), roots);

    // ...and so does an independent reader (python3-bibtexparser).
    const auto python = norvex::testing::python3_with_modules({"bibtexparser"});
    if (!python) GTEST_SKIP() << "python3-bibtexparser missing: run scripts/install-deps";
    const auto entries = std::get<std::vector<BibEntry>>(parse_bibtex_entries(exported));
    norvex::testing::TempDir tmp;
    std::ofstream(tmp / "out.bib", std::ios::binary) << exported;
    base::Json keyed = base::Json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        keyed.push_back({{"ID", entries[i].key}, {"title", expected[i].title}, {"doi", expected[i].doi.value_or("")}});
    }
    std::ofstream(tmp / "expected.json", std::ios::binary) << keyed.dump();
    const std::string cmd = "'" + python->string() + "' '" +
                            (norvex::testing::source_dir() / "core/export/testing/bibtexparser_check.py").string() +
                            "' '" + (tmp / "out.bib").string() + "' '" + (tmp / "expected.json").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The library is locked only to store: the file is parsed first, and a refused one is refused
// after the project check as before.
TEST_F(BibtexImport, ParsedBeforeStoringAndCheckedInOrder) {
    const BibtexParse bad = parse_bibtex("@misc{a}\n@misc{a}");
    try {
        import_parsed_bibtex(c(), bad, int64_t{99});
        ADD_FAILURE() << "imported";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::ProjectNotFound);
    }
    try {
        import_parsed_bibtex(c(), bad, std::nullopt);
        ADD_FAILURE() << "imported";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::BadRequest);
        EXPECT_EQ(e.message(), "BibTeX parse error: duplicate key a: 9-17");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER"), 0);
}

}  // namespace
}  // namespace norvex::core
