#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/export/bibtex_reader.hpp"
#include "core/export/writers.hpp"
#include "core/formats/identifiers.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

base::Date day(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / d}; }

// One row per trait the writers treat differently: arXiv ids new and old style, a DOI id with
// "/" and ".", empty and missing optionals, year -44 and a five-digit year, escapes, Greek and
// Chinese, inverted author names, tags in mixed case, lone braces, ids whose keys collide.
std::vector<PaperRow> sample_rows() {
    std::vector<PaperRow> rows(9);
    auto& a = rows[0];
    a.source_id = "2401.12345v2";
    a.title = "Sparse attention at scale";
    a.authors = {"Vaswani, Ashish", "Noam Shazeer"};
    a.published = day(2024, 3, 5);
    a.doi = "";
    a.summary = "We study sparse attention.";
    a.category = "cs.LG";
    a.tags = {"ml", "Attention"};

    auto& b = rows[1];
    b.source_id = "doi:10.1000/182";
    b.title = "\xce\xa0\xce\xb5\xcf\x81\xe1\xbd\xb6 \"quoted\" back\\slash\nnew line";
    b.published = day(-44, 3, 15);
    b.doi = "10.1000/182";
    b.url = "https://example.org/a)b";
    b.summary = "";
    b.journal_ref = "Journal {of} Things";
    b.category = "";
    b.tags = {"ml", "ancient"};

    auto& c = rows[2];  // nothing but empty texts
    c.source_id = "";
    c.title = "";

    auto& d = rows[3];
    d.source_id = "";
    d.title = "Unbalanced {brace";
    d.published = day(12024, 1, 2);
    d.summary = "closing } first {then open}";
    d.tags = {"Zeta"};

    auto& e = rows[4];
    e.source_id = "local:a.b";
    e.title = "\xe6\xb3\xa8\xe6\x84\x8f\xe5\x8a\x9b [draft]";
    e.url = "";
    e.journal_ref = "";

    auto& f = rows[5];
    f.source_id = "local:a/b";
    f.title = "Second ] bracket";

    auto& g = rows[6];
    g.source_id = "local:a_b";
    g.title = "Third";

    auto& h = rows[7];
    h.source_id = "hep-th/9901001";
    h.title = "Old style";
    h.authors = {"E. Witten"};
    h.published = day(1999, 1, 1);

    auto& i = rows[8];
    i.source_id = "local:x y,z{1}";
    i.title = "Key with blanks";
    i.url = "https://example.org/x";
    return rows;
}

// NORVEX_UPDATE_GOLDEN=1 rewrites the files instead of comparing (review the diff).
void expect_golden(const std::string& name, const std::string& actual) {
    const fs::path path = norvex::testing::source_dir() / "testdata/export" / name;
    if (std::getenv("NORVEX_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(norvex::testing::read_file(path), actual) << "golden file " << path;
}

TEST(ExportWriters, GoldenFiles) {
    const auto rows = sample_rows();
    expect_golden("sample.csl.json", write_csl_json(rows));
    expect_golden("sample.bib", write_bibtex(rows));
    expect_golden("sample.md", write_markdown(rows));
}

TEST(ExportWriters, EmptyInputs) {
    EXPECT_EQ(write_csl_json({}), "[]");
    EXPECT_EQ(write_bibtex({}), "");
    EXPECT_EQ(write_markdown({}), "---\npapers: 0\n---\n\n# Selected Papers\n");
}

TEST(ExportWriters, CslItemKeysInFixedOrder) {
    const auto items = base::parse_json(write_csl_json(sample_rows()));
    const std::vector<std::string> order{"id",  "type",     "title",    "author",         "issued",
                                         "DOI", "URL",      "abstract", "container-title"};
    for (const auto& item : items) {
        size_t at = 0;
        for (const auto& [key, value] : item.items()) {
            while (at < order.size() && order[at] != key) ++at;
            EXPECT_LT(at, order.size()) << key << " out of order in " << item.dump();
            EXPECT_FALSE(value.is_null());
        }
        EXPECT_EQ(item["type"], "article-journal");
    }
    EXPECT_EQ(items[1]["issued"]["date-parts"], base::parse_json("[[1900,3,15]]"));
    EXPECT_EQ(items[3]["issued"]["date-parts"], base::parse_json("[[12024,1,2]]"));
    EXPECT_FALSE(items[0].contains("DOI"));
    EXPECT_FALSE(items[2].contains("author"));
    EXPECT_FALSE(items[2].contains("issued"));
}

// Every exported file must import back, whatever the ids and texts: keys unique, the values'
// text unchanged apart from braces that were protective.
TEST(ExportWriters, BibtexReadsBackWithTheSameEntries) {
    const auto rows = sample_rows();
    const std::string bib = write_bibtex(rows);
    auto parsed = parse_bibtex_entries(bib);
    ASSERT_TRUE(std::holds_alternative<std::vector<BibEntry>>(parsed)) << std::get<std::string>(parsed);
    const auto& entries = std::get<std::vector<BibEntry>>(parsed);
    ASSERT_EQ(entries.size(), rows.size());
    std::set<std::string> keys;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(keys.insert(entries[i].key).second) << entries[i].key;
        EXPECT_EQ(entries[i].type, "article");
        if (rows[i].title.find('\n') == std::string::npos) {
            EXPECT_EQ(bibtex_field_text(entries[i], "title").value_or(""), base::trim(rows[i].title));
        }
        EXPECT_EQ(bibtex_field_text(entries[i], "doi"),
                  rows[i].doi && !rows[i].doi->empty() ? rows[i].doi : std::nullopt);
    }
    EXPECT_EQ(entries[0].key, "2401_12345v2");
    EXPECT_EQ(entries[1].key, "doi:10_1000_182");
    EXPECT_EQ(entries[2].key, "unknown");
    EXPECT_EQ(entries[3].key, "unknown_2");
    EXPECT_EQ(entries[5].key, "local:a_b_2");
    EXPECT_EQ(entries[6].key, "local:a_b_3");
    EXPECT_EQ(entries[8].key, "local:x_y_z_1_");
    EXPECT_EQ(bibtex_field_text(entries[3], "abstract"), "closing } first then open");
    EXPECT_EQ(bibtex_field_text(entries[1], "journal"), "Journal of Things");
    EXPECT_EQ(bibtex_field_text(entries[1], "year"), "-0044");

    // The same file through Debian's python3-bibtexparser: same keys, titles and DOIs.
    norvex::testing::TempDir dir;
    std::ofstream(dir / "out.bib", std::ios::binary) << bib;
    base::Json expected = base::Json::array();
    for (const auto& e : entries) {
        expected.push_back({{"ID", e.key},
                            {"title", bibtex_field_text(e, "title").value_or("")},
                            {"doi", bibtex_field_text(e, "doi").value_or("")}});
    }
    std::ofstream(dir / "expected.json", std::ios::binary) << expected.dump();
    const std::string cmd = "/usr/bin/python3 '" +
                            (norvex::testing::source_dir() / "core/export/testing/bibtexparser_check.py").string() +
                            "' '" + (dir / "out.bib").string() + "' '" + (dir / "expected.json").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Title values as the file carries them, and as our reader gives them back. TeX's specials are
// escaped where they are text; what is TeX already (commands, escapes, math) stays.
TEST(ExportWriters, BibtexEscapesTexSpecials) {
    struct Case {
        const char* title;
        const char* written;  // the value between its delimiters
        const char* read;     // through our reader; the title itself when null
    };
    const Case cases[] = {
        {"Ecology & evolution", "Ecology \\& evolution", nullptr},
        {"50% of #tags", "50\\% of \\#tags", nullptr},
        {"k_B T ~ x^2", "k\\_B T \\textasciitilde{} x\\textasciicircum{}2", nullptr},
        {"$k_B T$ at 5%", "$k_B T$ at 5\\%", nullptr},
        {"$a & b # c$ ~ $x^2_i$", "$a \\& b \\# c$ \\textasciitilde{} $x^2_i$", "$a \\& b \\# c$ ~ $x^2_i$"},
        // A dollar without its partner is the sign; our reader keeps its escape.
        {"Cost $5 per GPU", "Cost \\$5 per GPU", "Cost \\$5 per GPU"},
        {"Already \\& escaped, \\emph{x}_y and \\'e", "Already \\& escaped, \\emph{x}\\_y and \\'e",
         "Already & escaped, \\emph{x}_y and \u00e9"},
        {"ends in C:\\", "ends in C:\\textbackslash{}", nullptr},
        {"Unbalanced {brace & 100%", "Unbalanced \\textbraceleft{}brace \\& 100\\%", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        PaperRow row;
        row.source_id = "local:t";
        row.title = c.title;
        row.journal_ref = c.title;
        row.doi = "10.1000/a_b%7E#c";
        row.url = "https://example.org/a%20b?x=1&y=2#frag";
        const std::string bib = write_bibtex({row});
        EXPECT_NE(bib.find(std::string("title = \"") + c.written + "\",\n"), std::string::npos) << bib;
        EXPECT_NE(bib.find(std::string("journal = \"") + c.written + "\",\n"), std::string::npos) << bib;
        // DOIs and links are verbatim fields: as they are.
        EXPECT_NE(bib.find("doi = \"10.1000/a_b%7E#c\",\n"), std::string::npos) << bib;
        EXPECT_NE(bib.find("url = \"https://example.org/a%20b?x=1&y=2#frag\"\n"), std::string::npos) << bib;
        const auto back = parse_bibtex(bib);
        ASSERT_TRUE(std::holds_alternative<std::vector<SourcePaper>>(back)) << std::get<std::string>(back);
        const auto& paper = std::get<std::vector<SourcePaper>>(back).at(0);
        EXPECT_EQ(paper.title, c.read ? c.read : c.title);
        EXPECT_EQ(paper.doi, row.doi);
        EXPECT_EQ(paper.url, row.url);
    }
}

// The authors as BibTeX reads persons ("von Last, Jr, First", joined by "and"), and back
// through our reader as the names they were.
TEST(ExportWriters, BibtexAuthorsAsPersons) {
    struct Case {
        std::vector<std::string> authors;
        const char* written;  // the author value; none when null
        std::vector<std::string> read;
    };
    const Case cases[] = {
        {{"Jane Q. Doe", "Ludwig van Beethoven"}, "Doe, Jane Q. and van Beethoven, Ludwig",
         {"Jane Q. Doe", "Ludwig van Beethoven"}},
        {{"Jean de La Fontaine"}, "de La Fontaine, Jean", {"Jean de La Fontaine"}},
        {{"Martin Luther King Jr."}, "King, Jr., Martin Luther", {"Martin Luther King Jr."}},
        {{"de la Cruz Jr."}, "de la Cruz Jr.", {"de la Cruz Jr."}},
        {{"Vaswani, Ashish"}, "Vaswani, Ashish", {"Ashish Vaswani"}},
        {{"Plato", "bell hooks"}, "Plato and bell hooks", {"Plato", "bell hooks"}},
        {{"Procter and Gamble Research"}, "Research, Procter {and} Gamble", {"Procter and Gamble Research"}},
        {{"Anna O'Neil & Co_op"}, "Co\\_op, Anna O'Neil \\&", {"Anna O'Neil & Co_op"}},
        {{"J\u00f6rg M\u00fcller", "  S\u00f8ren   \u00d8stergaard "}, "M\u00fcller, J\u00f6rg and \u00d8stergaard, S\u00f8ren",
         {"J\u00f6rg M\u00fcller", "S\u00f8ren \u00d8stergaard"}},
        {{"", "  "}, nullptr, {}},
        {{}, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written ? c.written : "(none)");
        PaperRow row;
        row.source_id = "local:a";
        row.title = "T";
        row.authors = c.authors;
        const std::string bib = write_bibtex({row});
        if (c.written) {
            EXPECT_NE(bib.find(std::string("    title = \"T\",\n    author = \"") + c.written + "\",\n    year = "),
                      std::string::npos)
                << bib;
        } else {
            EXPECT_EQ(bib.find("author"), std::string::npos) << bib;
        }
        const auto back = parse_bibtex(bib);
        ASSERT_TRUE(std::holds_alternative<std::vector<SourcePaper>>(back)) << std::get<std::string>(back);
        EXPECT_EQ(std::get<std::vector<SourcePaper>>(back).at(0).authors, c.read);
    }
}

struct CommandRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

CommandRun run_command(const std::string& cmd) {
    CommandRun run;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What a person does with the export: cite every entry from a LaTeX document and typeset it,
// once through BibTeX (plain style) and once through Biber (biblatex). Each run must be clean
// (BibTeX and Biber warn of nothing, such as an empty author; LaTeX stops at no error, such as
// "Misplaced alignment tab character &"), and the bibliography shows each title whole, a "%"
// in it included, with its authors.
TEST(ExportWriters, BibtexTypesetsUnderBibtexAndBiber) {
    std::vector<std::optional<fs::path>> programs;
    for (const char* name : {"pdflatex", "bibtex", "biber", "kpsewhich", "pdftotext"}) {
        programs.push_back(norvex::testing::oracle_program(name));
    }
    for (const auto& p : programs) {
        if (!p) GTEST_SKIP() << "TeX Live, Biber or pdftotext missing: run scripts/install-deps";
    }
    if (run_command("kpsewhich biblatex.sty").output.empty()) {
        norvex::testing::note_missing_oracle("biblatex.sty (texlive-bibtex-extra)");
        GTEST_SKIP() << "biblatex missing: run scripts/install-deps";
    }

    std::vector<PaperRow> rows(2);
    rows[0].source_id = "doi:10.1016/j.tree.2020.01.001";
    rows[0].title = "Ecology & evolution: 50% of #hashtags, k_B and x^2 ~ y, coda";
    rows[0].authors = {"Jane Q. Doe", "Ludwig van Beethoven"};
    rows[0].published = day(2020, 1, 1);
    rows[0].summary = "An abstract with 100% & more";
    rows[0].doi = "10.1016/j.tree.2020.01.001";
    rows[0].journal_ref = "Trends in Ecology & Evolution";
    rows[0].url = "https://example.org/a%20b?x=1&y=2#frag";
    rows[1].source_id = "local:3f2a9c0d1e2b4a5c";
    rows[1].title = "Tiling with $x^2$ and G\u00f6del numbers";
    rows[1].authors = {"Martin Luther King Jr.", "S\u00f8ren \u00d8stergaard"};
    rows[1].published = day(2006, 5, 1);
    rows[1].journal_ref = "Journal of Things";
    const std::string bib = write_bibtex(rows);

    norvex::testing::TempDir dir;
    std::ofstream(dir / "export.bib", std::ios::binary) << bib;
    // No hyphenation, so the bibliography reads back as the words it holds.
    const std::string body =
        "\\hyphenpenalty=10000 \\exhyphenpenalty=10000 \\sloppy\n"
        "\\begin{document}\n\\nocite{*}\n";
    std::ofstream(dir / "with_bibtex.tex", std::ios::binary)
        << "\\documentclass{article}\n" << body << "\\bibliographystyle{plain}\n\\bibliography{export}\n\\end{document}\n";
    std::ofstream(dir / "with_biber.tex", std::ios::binary)
        << "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n\\addbibresource{export.bib}\n" << body
        << "\\printbibliography\n\\end{document}\n";

    const std::string in_dir = "cd '" + dir.path().string() + "' && ";
    const std::string latex = "pdflatex -interaction=nonstopmode -halt-on-error ";
    struct Backend {
        const char* name;
        const char* job;
        const char* tool;
    };
    // Each backend on its own: a failure of one does not hide how the other fares.
    const auto typeset = [&](const Backend& b) {
        SCOPED_TRACE(b.name);
        const CommandRun first = run_command(in_dir + latex + b.job);
        ASSERT_EQ(first.status, 0) << first.output;
        const CommandRun tool = run_command(in_dir + b.tool);
        EXPECT_EQ(tool.status, 0) << tool.output;
        EXPECT_EQ(tool.output.find("Warning"), std::string::npos) << tool.output;
        EXPECT_EQ(tool.output.find("WARN"), std::string::npos) << tool.output;
        EXPECT_EQ(tool.output.find("ERROR"), std::string::npos) << tool.output;
        for (int pass = 0; pass < 2; ++pass) {
            const CommandRun again = run_command(in_dir + latex + b.job);
            ASSERT_EQ(again.status, 0) << again.output;
        }
        const CommandRun text = run_command(in_dir + "pdftotext -enc UTF-8 " + b.job + ".pdf -");
        ASSERT_EQ(text.status, 0) << text.output;
        std::string words;
        for (const auto w : base::split_white_space(text.output)) words += (words.empty() ? "" : " ") + std::string(w);
        for (const char* shown : {"Ecology & evolution: 50% of #hashtags, k", "coda", "Doe", "Beethoven",
                                  "Trends in Ecology & Evolution", "Tiling with", "del numbers", "King", "stergaard"}) {
            EXPECT_NE(words.find(shown), std::string::npos) << shown << " not in:\n" << words;
        }
    };
    typeset({"bibtex", "with_bibtex", "bibtex with_bibtex"});
    typeset({"biber", "with_biber", "biber --quiet with_biber"});
}

// citeproc (npm, under node) renders a bibliography from the export: every item with its title
// and year.
TEST(ExportWriters, CslJsonRendersWithCiteproc) {
    const fs::path oracle = norvex::testing::source_dir() / "core/export/oracle";
    if (!norvex::testing::node_package_oracle(oracle, "citeproc")) GTEST_SKIP() << "node or citeproc missing: run scripts/install-deps";
    norvex::testing::TempDir dir;
    std::ofstream(dir / "items.json", std::ios::binary) << write_csl_json(sample_rows());
    const std::string cmd = "node '" + (oracle / "render.cjs").string() + "' '" + (dir / "items.json").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The Markdown file read back by a YAML reader (the front matter) and a CommonMark reader (the
// body), not by us: the front matter values, the title, one section per paper in order, and
// in each the labelled lines with the paper's own values, heading text and link included (a
// line break in a value reads back as a space); no raw HTML anywhere.
void expect_markdown_reads_back(const std::vector<PaperRow>& rows, const fs::path& md) {
    const auto python = norvex::testing::python3_with_modules({"markdown_it", "yaml"});
    if (!python) GTEST_SKIP() << "python3-markdown-it or python3-yaml missing: run scripts/install-deps";
    const std::string cmd = "'" + python->string() + "' '" +
                            (norvex::testing::source_dir() / "core/export/testing/markdown_read.py").string() + "' '" +
                            md.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p.release()), 0) << cmd << "\n" << out;
    const auto seen = base::Json::parse(out);

    std::set<std::string> tags;
    for (const auto& r : rows) tags.insert(r.tags.begin(), r.tags.end());
    EXPECT_EQ(seen["front_matter"], (base::Json{{"papers", rows.size()}, {"tags", tags}}));
    EXPECT_EQ(seen["h1"], base::Json::array({"Selected Papers"}));
    ASSERT_EQ(seen["sections"].size(), rows.size());

    auto joined = [](const std::vector<std::string>& v) {
        std::string text;
        for (const auto& x : v) text += (text.empty() ? "" : ", ") + x;
        return text;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const auto& s = seen["sections"][i];
        SCOPED_TRACE("paper " + std::to_string(i) + ": " + r.title);
        const bool arxiv = is_arxiv_id(r.source_id);
        const std::string link = r.url && !r.url->empty() ? *r.url : arxiv ? "https://arxiv.org/abs/" + r.source_id : "";
        base::Json fields = base::Json::object();
        if (!arxiv) fields["Paper-ID"] = r.source_id;
        if (!r.authors.empty()) fields["Authors"] = joined(r.authors);
        if (r.category && !r.category->empty()) fields["Category"] = *r.category;
        if (!r.tags.empty()) fields["Tags"] = joined(r.tags);
        EXPECT_EQ(s["fields"], fields);
        std::string flat_title = r.title;
        std::replace(flat_title.begin(), flat_title.end(), '\n', ' ');
        EXPECT_EQ(s["title"], flat_title);
        EXPECT_EQ(s["link"], link);
    }
    EXPECT_EQ(seen["html"], 0) << "raw HTML in the note";
}

TEST(ExportWriters, MarkdownReadsBackWithCommonMarkAndYaml) {
    expect_markdown_reads_back(sample_rows(), norvex::testing::source_dir() / "testdata/export/sample.md");
}

// Values that once broke their heading's link or reached the note as raw HTML.
TEST(ExportWriters, MarkdownValuesReadBackAsTextNeverAsLinksOrHtml) {
    std::vector<PaperRow> rows;
    auto add = [&](std::string title, std::optional<std::string> url, std::vector<std::string> authors = {}) {
        PaperRow r;
        r.source_id = "local:" + std::to_string(rows.size());
        r.title = std::move(title);
        r.url = std::move(url);
        r.authors = std::move(authors);
        rows.push_back(std::move(r));
    };
    add("A ] closes early", "https://example.org/x");
    add("[nested](javascript:alert(1))", std::nullopt);
    add("<img src=x onerror=alert(1)>", std::nullopt, {"<b>bold</b>"});
    add("<script>alert(1)</script>", "https://example.org/a)b");
    add("back\\slash \\] and `tick", "https://example.org/with space/<x>");
    add("trailing \\", "https://example.org/back\\slash");
    rows.back().category = "<!-- c -->";
    rows.back().tags = {"<i>t</i>", "[x]"};
    norvex::testing::TempDir dir;
    const fs::path md = dir.path() / "hostile.md";
    std::ofstream(md, std::ios::binary) << write_markdown(rows);
    expect_markdown_reads_back(rows, md);
}

TEST(ExportWriters, MarkdownLinksAndTagSet) {
    const std::string md = write_markdown(sample_rows());
    EXPECT_NE(md.find("tags:\n  - Attention\n  - Zeta\n  - ancient\n  - ml\n---"), std::string::npos) << md;
    EXPECT_NE(md.find("## [Sparse attention at scale](https://arxiv.org/abs/2401.12345v2)\n\n**Authors:**"),
              std::string::npos);
    EXPECT_NE(md.find("## [Old style](https://arxiv.org/abs/hep-th/9901001)"), std::string::npos);
    EXPECT_NE(md.find("## [Second \\] bracket]()\n\n**Paper-ID:** local:a/b\n\n"), std::string::npos);
    EXPECT_EQ(md.back(), '\n');
}

// A line break in a tag or a title once ended the front matter's value and started keys and
// headings of its own. Each value now stays one item of the list and one line of the body.
TEST(ExportWriters, MarkdownValuesCannotAddKeysOrHeadings) {
    struct Case {
        const char* what;
        std::string tag;
        std::string item;  // the tag's line in the front matter
    };
    const Case cases[] = {
        {"plain", "ml", "  - ml"},
        {"line feed and a key", "x\nevil: true", R"(  - "x\nevil: true")"},
        {"carriage return", "x\r---", R"(  - "x\r---")"},
        {"a key of its own", "a: b", R"(  - "a: b")"},
        {"a comment", "#draft", R"(  - "#draft")"},
        {"a nested list", "- y", R"(  - "- y")"},
        {"quotes and backslash", "\"q\\", R"(  - "\"q\\")"},
        {"a line separator", "a\xe2\x80\xa8" "b", R"(  - "a\Lb")"},
        {"a control byte", std::string("a\x01" "b"), R"(  - "a\x01b")"},
        {"spaces inside", "deep learning", "  - deep learning"},
    };
    for (const auto& c : cases) {
        PaperRow row;
        row.source_id = "local:1";
        row.title = "First\n# Injected heading\r\n\nand more";
        row.tags = {c.tag};
        const std::string md = write_markdown({row});
        std::vector<std::string> lines;
        for (size_t start = 0;;) {
            const size_t nl = md.find('\n', start);
            if (nl == std::string::npos) break;
            lines.push_back(md.substr(start, nl - start));
            start = nl + 1;
        }
        ASSERT_GE(lines.size(), 6u) << c.what;
        EXPECT_EQ((std::vector<std::string>(lines.begin(), lines.begin() + 5)),
                  (std::vector<std::string>{"---", "papers: 1", "tags:", c.item, "---"}))
            << c.what << "\n" << md;
        size_t headings = 0;
        for (const auto& l : lines) {
            if (l.starts_with("#")) ++headings;
            EXPECT_EQ(l.find('\r'), std::string::npos) << c.what;
        }
        EXPECT_EQ(headings, 2u) << c.what << "\n" << md;
        EXPECT_NE(md.find("## [First # Injected heading and more]()"), std::string::npos) << md;
    }
}

}  // namespace
}  // namespace norvex::core
