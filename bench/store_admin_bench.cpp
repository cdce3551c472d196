// The library graph, the ORCID backfill candidates and the import of a whole library, on the
// generated 100,000-paper library of store_bench, each beside the raw statements it runs on
// the same connection. Graph and import also report peak memory: how far the process's
// resident high-water mark rose above its resident size at the start of the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/service/db_admin.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/graph.hpp"
#include "core/storage/queries/version_checks.hpp"

namespace {

using namespace norvex;
namespace fs = std::filesystem;
using base::sql::Connection;
using bench::compare;
using bench::fixture_path;
using bench::RawStatement;
using bench::Side;

base::sql::Connection& conn() { return bench::fixture_connection(); }

// Each root's newest version by one descent of PAPER's (SOURCE_FK, VERSION) index, the roots
// walked in key order (the order asked for, so no row is sorted before the first comes back).
constexpr const char* kNewestOfRoot = "p.VERSION = (SELECT MAX(VERSION) FROM PAPER WHERE SOURCE_FK = r.SOURCE_FK)";

// The cheapest statements giving the graph's rows: its papers, the authors of those papers
// (sorted by position only within each root) and, for the filtered graph, every active author
// link over all versions (the fewest rows that tell an author of one paper from others), the
// tag labels, the active projects with their active papers and tags, and the categories from
// one grouped pass.
struct GraphRaw {
    Connection& c;
    bool exclude;
    RawStatement papers, authors, author_roots, tags, projects, categories;
    GraphRaw(Connection& conn, bool exclude_single_authors)
        : c(conn),
          exclude(exclude_single_authors),
          papers(c, fmt::format("SELECT r.SOURCE_FK, r.SOURCE_ID, p.TITLE, p.CATEGORY, m.TAGS, p.HAS_PDF, "
                                "m.PUBLISHED, m.URL, m.DOI, m.SUMMARY FROM PAPER_ROOTS r CROSS JOIN PAPER p ON "
                                "p.SOURCE_FK = r.SOURCE_FK AND {} CROSS JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID "
                                "WHERE r.STATUS = 'active' ORDER BY r.SOURCE_FK",
                                kNewestOfRoot)),
          authors(c, fmt::format("SELECT r.SOURCE_FK, a.AUTHOR_FK, a.AUTHOR_FULL_NAME FROM PAPER_ROOTS r CROSS JOIN "
                                 "PAPER p ON p.SOURCE_FK = r.SOURCE_FK AND {} CROSS JOIN PAPER_TO_AUTHOR pta ON "
                                 "pta.PAPER_ID = p.PAPER_ID CROSS JOIN AUTHOR a ON a.AUTHOR_FK = pta.AUTHOR_FK WHERE "
                                 "r.STATUS = 'active' AND a.AUTHOR_FULL_NAME IS NOT NULL ORDER BY r.SOURCE_FK, "
                                 "pta.AUTHOR_INDEX",
                                 kNewestOfRoot)),
          author_roots(c,
                       "SELECT pta.AUTHOR_FK, p.SOURCE_FK FROM PAPER_TO_AUTHOR pta JOIN PAPER p ON p.PAPER_ID = "
                       "pta.PAPER_ID JOIN PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = 'active'"),
          tags(c, "SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG"),
          projects(c,
                   "SELECT PROJECT_FK, NAME, DESCRIPTION, COLOR, STATUS, CREATED_AT, UPDATED_AT, ARCHIVED_AT, SHARE_ID "
                   "FROM PROJECT WHERE STATUS = ?"),
          categories(c,
                     "SELECT p.CATEGORY FROM (SELECT PAPER_ID, MAX(VERSION) FROM PAPER GROUP BY SOURCE_ID) n JOIN PAPER p "
                     "ON p.PAPER_ID = n.PAPER_ID JOIN PAPER_ROOTS r ON r.SOURCE_FK = p.SOURCE_FK WHERE r.STATUS = "
                     "'active' AND p.CATEGORY IS NOT NULL AND EXISTS (SELECT 1 FROM PAPER_META m WHERE m.PAPER_ID = "
                     "p.PAPER_ID) GROUP BY p.CATEGORY") {}

    void run() {
        if (exclude) {
            author_roots.start();
            author_roots.drain();
        }
        papers.start();
        papers.drain();
        authors.start();
        authors.drain();
        sqlite3_bind_text(tags.start(), 1, "reading-list", -1, SQLITE_STATIC);
        tags.drain();
        sqlite3_bind_text(projects.start(), 1, "active", -1, SQLITE_STATIC);
        std::vector<int64_t> keys;
        while (projects.step()) keys.push_back(projects.i64(0));
        if (!keys.empty()) {
            for (const char* sql :
                 {"SELECT p2p.PROJECT_FK, p2p.SOURCE_FK FROM PROJECT_TO_PAPER p2p JOIN PAPER_ROOTS r ON r.SOURCE_FK "
                  "= p2p.SOURCE_FK WHERE p2p.PROJECT_FK IN ({}) AND r.STATUS = 'active' ORDER BY "
                  "p2p.PROJECT_TO_PAPER_FK",
                  "SELECT DISTINCT ptt.PROJECT_FK, t.TAG_FK, t.TAG FROM TAG t JOIN PROJECT_TO_TAG ptt ON ptt.TAG_FK "
                  "= t.TAG_FK WHERE ptt.PROJECT_FK IN ({}) ORDER BY t.TAG"}) {
                RawStatement in(c, fmt::format(fmt::runtime(sql), bench::placeholders(keys.size())));
                auto* st = in.start();
                for (size_t i = 0; i < keys.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), keys[i]);
                in.drain();
            }
        }
        categories.start();
        categories.drain();
    }
};

// The graph answer written while the library is read, against GraphRaw; with peak memory
// beside the answer's own size.
void BM_Graph(benchmark::State& state, bool exclude_single_authors) {
    Connection& c = conn();
    GraphRaw raw(c, exclude_single_authors);
    size_t bytes = 0;
    compare(
        state,
        [&] {
            const auto text = core::write_graph_view(c, exclude_single_authors);
            bytes = text.view().size();
        },
        [&] { raw.run(); }, true);
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

// The candidates' statement stepped until `limit` distinct authors came up.
void BM_OrcidCandidates(benchmark::State& state, int64_t limit) {
    Connection& c = conn();
    RawStatement raw(
        c,
        "SELECT a.AUTHOR_FK, a.AUTHOR_FULL_NAME, lp.doi FROM AUTHOR a JOIN PAPER_TO_AUTHOR pta ON pta.AUTHOR_FK = "
        "a.AUTHOR_FK JOIN latest_papers lp ON lp.paper_id = pta.PAPER_ID WHERE a.AUTHOR_ORCID IS NULL AND lp.doi IS "
        "NOT NULL AND lp.doi != '' ORDER BY RANDOM()");
    size_t found = 0;
    compare(
        state, [&] { found = core::orcid_backfill_candidates(c, limit).size(); },
        [&] {
            raw.start();
            std::unordered_set<int64_t> taken;
            while (static_cast<int64_t>(taken.size()) < limit && raw.step()) taken.insert(raw.i64(0));
        },
        false);
    state.counters["candidates"] = static_cast<double>(found);
}

// The fixture imported into an empty library: import_library_db against its own statements run
// bare on a connection of the same kind (attach, one transaction, the PDF candidates read, the
// temporary maps dropped, detach). Each run starts from a fresh copy of an empty library.
void BM_Import(benchmark::State& state) {
    conn();
    const fs::path work = fixture_path().parent_path() / "import-work";
    fs::create_directories(work / "pdfs");
    const fs::path empty = work / "empty.db";
    if (!fs::exists(empty)) {
        auto e = core::open_db(empty);
        core::run_migrations(e);
        e.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const fs::path live = work / "live.db";
    auto clear = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(live.string() + suffix);
    };
    const std::string source = fixture_path().string();
    core::ImportCounts counts;

    auto ours = [&](Connection& c) { counts = core::import_library_db(c, source, work / "pdfs"); };
    auto raw = [&](Connection& c) {
        c.execute("ATTACH DATABASE ?1 AS src", source);
        c.exec("BEGIN IMMEDIATE");
        for (const auto& step : core::import_statements()) c.exec(step.sql);
        {
            RawStatement candidates(c, R"(SELECT p.PAPER_ID, m.PDF_PATH
                 FROM PAPER p
                 JOIN temp.paper_map map ON map.dst_id = p.PAPER_ID
                 LEFT JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID
                 WHERE p.HAS_PDF = 1 OR m.PDF_PATH IS NOT NULL)");
            candidates.start();
            candidates.drain();
        }
        c.exec("DROP TABLE temp.root_map; DROP TABLE temp.paper_map; DROP TABLE temp.author_map; "
               "DROP TABLE temp.tag_map; DROP TABLE temp.project_map;");
        c.exec("COMMIT");
        c.exec("DETACH DATABASE src");
    };
    Side o_total, r_total;
    int64_t o_indexed = 0, r_indexed = 0;  // full-text rows the import's triggers wrote
    auto one = [&](const std::function<void(Connection&)>& f, Side& total, int64_t& indexed) {
        clear();
        fs::copy_file(empty, live);
        // The previous run's written pages reach the disk first, so no run pays for another's.
        ::sync();
        {
            auto c = core::open_db(live);
            const Side r = bench::measure([&] { f(c); }, true);
            total.ms += r.ms;
            total.peak_mb = std::max(total.peak_mb, r.peak_mb);
            auto st = c.prepare("SELECT (SELECT COUNT(*) FROM papers_fts) + (SELECT COUNT(*) FROM notes_fts)");
            st.step();
            indexed = st.row().get_i64(0);
        }
        clear();
    };
    bench::by_turns(
        state, [&] { one(ours, o_total, o_indexed); }, [&] { one(raw, r_total, r_indexed); });
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_fts_rows"] = static_cast<double>(o_indexed);
    state.counters["raw_fts_rows"] = static_cast<double>(r_indexed);
    state.counters["ours_s"] = o_total.ms / n / 1000.0;
    state.counters["raw_s"] = r_total.ms / n / 1000.0;
    state.counters["ratio"] = o_total.ms / r_total.ms;
    state.counters["ours_peak_MB"] = o_total.peak_mb;
    state.counters["raw_peak_MB"] = r_total.peak_mb;
    state.counters["papers"] = static_cast<double>(counts.papers);
    state.counters["notes"] = static_cast<double>(counts.notes);
}

void register_all() {
    for (bool exclude : {false, true}) {
        benchmark::RegisterBenchmark(exclude ? "write_graph_view/exclude_single_authors" : "write_graph_view",
                                     BM_Graph, exclude)
            ->Iterations(2)  // each order once: the first run pays for pages the second finds cached
            ->Unit(benchmark::kMillisecond);
    }
    for (int64_t limit : {20, 100}) {
        benchmark::RegisterBenchmark(fmt::format("orcid_backfill_candidates/limit:{}", limit).c_str(),
                                     BM_OrcidCandidates, limit)
            ->Iterations(4)
            ->Unit(benchmark::kMillisecond);
    }
    // Minutes per run at full size; NORVEX_BENCH_IMPORT_RUNS asks for more than one pair.
    int64_t runs = 1;
    if (const char* env = std::getenv("NORVEX_BENCH_IMPORT_RUNS"); env && *env) runs = std::stoll(env);
    benchmark::RegisterBenchmark("import_library_db", BM_Import)
        ->Iterations(runs)
        ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    conn();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
