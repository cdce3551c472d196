// Text exports of 100,000 papers (CSL-JSON, BibTeX, Markdown) beside a plain compact JSON dump
// of the same rows, and the BibTeX import of 20,000 entries (reading alone, and reading plus
// storing into a fresh library) beside Debian's python3-bibtexparser reading the same file.
// NORVEX_BENCH_PAPERS changes the export size for a quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/export/bibtex_import.hpp"
#include "core/export/bibtex_reader.hpp"
#include "core/export/writers.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvex;

// Unset means 100,000. Text that does not start with a number reads as 0 and gives an empty
// export. rows() asks once, so a later change of the variable has no effect.
size_t export_size() {
    const char* env = std::getenv("NORVEX_BENCH_PAPERS");
    return env ? static_cast<size_t>(std::strtoull(env, nullptr, 10)) : 100'000;
}

// Deterministic rows of the library's usual shape: five authors, three tags, an abstract of
// about 1 KB, a DOI on half of them.
const std::vector<core::PaperRow>& rows() {
    // Built on the first call and shared afterwards, so the export benchmarks all work on
    // identical rows.
    static const std::vector<core::PaperRow> kRows = [] {
        std::vector<core::PaperRow> out(export_size());
        for (size_t i = 0; i < out.size(); ++i) {
            auto& r = out[i];
            r.paper_id = static_cast<int64_t>(i + 1);
            // Odd rows get a number-style id and even rows a DOI: row 1 gives "2001.00001", row 0
            // gives "doi:10.1000/journal.0". The DOI field below uses the same arithmetic and must
            // stay in step with this.
            r.source_id = i % 2 ? fmt::format("{:04}.{:05}", 2000 + i % 24, i % 100000)
                                : fmt::format("doi:10.{}/journal.{}", 1000 + i % 9000, i);
            r.version = 1;
            r.title = fmt::format("On the {} of networks with {} layers", i % 7 ? "depth" : "width", i % 97);
            // The sentence has 54 characters, so it is added 19 times and the abstract ends at
            // 1,026.
            std::string summary;
            while (summary.size() < 1000) summary += "We study how signals propagate through deep networks. ";
            r.summary = summary;
            // Days stop at 28, so the date exists in whichever month it falls. Row 40 gives
            // 1995-05-13.
            r.published = std::chrono::sys_days{std::chrono::year{static_cast<int>(1990 + i % 35)} /
                                                std::chrono::month{static_cast<unsigned>(1 + i % 12)} /
                                                std::chrono::day{static_cast<unsigned>(1 + i % 28)}};
            if (i % 2 == 0) r.doi = fmt::format("10.{}/journal.{}", 1000 + i % 9000, i);
            r.url = fmt::format("https://example.org/paper/{}", i);
            // Missing on every third row, starting with row 0, so the writers also meet the absent
            // case.
            r.journal_ref = i % 3 ? std::optional<std::string>("Journal of Examples 12 (2020)") : std::nullopt;
            r.category = "cs.LG";
            for (int a = 0; a < 5; ++a) r.authors.push_back(fmt::format("Author{} Name{}", a, i % 1000));
            r.tags = {fmt::format("tag{}", i % 50), fmt::format("topic{}", i % 13), "Reading"};
        }
        return out;
    }();
    return kRows;
}

// Takes the size of one iteration's text. The counter shows that size in units of a million bytes,
// while the throughput multiplies it by the number of iterations, so this must be called after the
// loop.
void report(benchmark::State& state, size_t bytes) {
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_export_plain_json_dump(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        // The tree is built anew in each iteration, so the cost of turning rows into JSON counts
        // along with the dump, just as the writers start from the bare rows.
        base::Json all = base::Json::array();
        for (const auto& r : rows()) all.push_back(r.to_json());
        const std::string text = base::to_compact(all);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    report(state, bytes);
}

// The one loop behind the three format benchmarks, so that they differ in nothing but the writer
// passed in.
void run_writer(benchmark::State& state, core::ExportWriter writer) {
    // Lives outside the loop because the text itself is gone at the end of each iteration.
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = writer(rows());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    report(state, bytes);
}
void BM_export_csl_json(benchmark::State& s) { run_writer(s, core::write_csl_json); }
void BM_export_bibtex(benchmark::State& s) { run_writer(s, core::write_bibtex); }
void BM_export_markdown(benchmark::State& s) { run_writer(s, core::write_markdown); }

// 20,000 entries of a hand-kept file's variety: strings and "#", months, braces, authors in
// both name forms, a crossref on every tenth.
const std::string& bib_text() {
    static const std::string kText = [] {
        std::string t = "@string{jex = \"Journal of Examples\"}\n% generated\n";
        for (size_t i = 0; i < 20'000; ++i) {
            // Nine articles, then one conference paper whose crossref names the article just
            // before it: entry 19 points to e18. That makes 18,000 articles and 2,000 conference
            // papers. Doubled braces in the format strings come out as single ones.
            if (i % 10 == 9) {
                t += fmt::format(
                    "@inproceedings{{e{},\n  title = {{A {{GPU}} study {}}},\n  author = {{van der Berg, Jan and "
                    "Doe, Jr, John}},\n  crossref = {{e{}}},\n  pages = {{1--10}}\n}}\n\n",
                    i, i, i - 1);
            } else {
                // The journal field joins the jex string defined at the top, a space and a number
                // in braces, so entry 12 reads "Journal of Examples 12". The month is a bare name,
                // which a parser must know without a definition in the file.
                t += fmt::format(
                    "@article{{e{},\n  title = \"Signals in deep networks, part {}\",\n  author = {{Ada Lovelace and "
                    "Charles Babbage and Alan M. Turing}},\n  journal = jex # \" \" # {{{}}},\n  year = {},\n  month = "
                    "jan,\n  doi = {{10.1000/e{}}},\n  abstract = {{We study how signals propagate through deep "
                    "networks,\n    over several lines of text.}}\n}}\n\n",
                    i, i, i % 40, 1990 + i % 35, i);
            }
        }
        return t;
    }();
    return kText;
}

void BM_bibtex_parse_20k(benchmark::State& state) {
    for (auto _ : state) {
        auto r = core::parse_bibtex(bib_text());
        // The parser returns a variant, and anything but the list of papers marks the benchmark as
        // failed, so a parse that gave up early is not reported as a fast one.
        if (!std::holds_alternative<std::vector<core::SourcePaper>>(r)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    report(state, bib_text().size());
}

fs::path temp_dir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string rather than a
    // literal. The caller has to remove the folder.
    std::string tmpl = (fs::temp_directory_path() / "norvex-export-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

void BM_bibtex_import_20k(benchmark::State& state) {
    const fs::path dir = temp_dir();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new database file per iteration, so the import never meets entries stored by an
        // earlier one. Opening it and running the migrations are left out of the time.
        const fs::path db = dir / fmt::format("papers-{}.db", round++);
        auto conn = core::open_db(db);
        core::run_migrations(conn);
        state.ResumeTiming();
        auto ids = core::import_bibtex(conn, bib_text(), std::nullopt);
        benchmark::DoNotOptimize(ids);
    }
    // The connections are local to the loop body, so they are closed by the time their files are
    // removed.
    fs::remove_all(dir);
    report(state, bib_text().size());
}

// The baseline: python3-bibtexparser reading the same file, timed inside python so process
// start-up is not counted.
void BM_bibtex_parse_20k_python_bibtexparser(benchmark::State& state) {
    const fs::path dir = temp_dir();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // python opens it.
    std::ofstream(dir / "in.bib", std::ios::binary) << bib_text();
    // The script prints the seconds and the entry count on one line, which the scan below expects
    // in that order. common_strings=True defines the month names, which the entries use without
    // quotes.
    const std::string cmd = fmt::format(
        "/usr/bin/python3 -c \"import time,bibtexparser\nfrom bibtexparser.bparser import BibTexParser\n"
        "s=open('{}').read()\nt=time.perf_counter()\ndb=bibtexparser.loads(s,parser=BibTexParser(common_strings=True))\n"
        "print(time.perf_counter()-t, len(db.entries))\"",
        (dir / "in.bib").string());
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = 0;
        size_t entries = 0;
        // Requires both numbers and a clean exit, so a missing module or a crash in python fails
        // the benchmark instead of giving a time.
        if (!p || std::fscanf(p, "%lf %zu", &seconds, &entries) != 2 || pclose(p) != 0) {
            state.SkipWithError("python3-bibtexparser did not run");
            // SkipWithError does not leave the loop by itself; without the break, a time that was
            // never read would be reported.
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["entries"] = static_cast<double>(entries);
    }
    fs::remove_all(dir);
    report(state, bib_text().size());
}

// MinTime lets the library choose enough iterations to fill about two seconds. The database import
// and the python run have fixed counts instead, as one iteration there creates a database or
// starts an interpreter.
BENCHMARK(BM_export_plain_json_dump)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_export_csl_json)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_export_bibtex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_export_markdown)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_bibtex_parse_20k)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_bibtex_import_20k)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time takes the seconds python measured, not the time this process spent waiting for it.
BENCHMARK(BM_bibtex_parse_20k_python_bibtexparser)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
