// The change journal on the generated 100,000-paper library: the start-up pass (every document
// new), an idle pass beside reading the data version and the project list, and a pass after one
// retitle beside reading the library's model alone, saving its document whole and the raw
// SELECT of the latest papers; the journal started again, with nothing changed and after a
// retitle made while it was stopped, beside loading every document from its file; the longest
// hold of the library lock in each pass beside a plain read of what it had to read; the memory
// the kept documents take beside the library's model; all in the same run. Then the p99 of
// GET /api/stats answered while passes run, and the change list and one diff of a document of
// 1,000 changes beside one load of that document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/service/app_db.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/project_list.hpp"
#include "server/history/history.hpp"
#include "server/journal/journal.hpp"
#include "server/routes/groups.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/write.hpp"

namespace {

using namespace norvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A private copy of the fixture, so the passes' edits and documents stay out of it.
struct Scratch {
    fs::path dir;
    fs::path db;
    std::shared_ptr<core::AppDb> app_db;
    Scratch() {
        char tmpl[] = "/tmp/journal-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        db = dir / "papers.db";
        bench::fixture_connection();  // makes the fixture on first use
        fs::copy_file(bench::fixture_path(), db);
        app_db = std::make_shared<core::AppDb>(db);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path journal() const { return dir / "journal"; }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

size_t raw_latest_select() {
    auto& c = bench::fixture_connection();
    auto st = c.prepare(bench::latest_page_sql(core::PaperSort::Published, true));
    st.bind(1, int64_t{-1});
    st.bind(2, int64_t{0});
    size_t n = 0;
    while (st.step()) ++n;
    return n;
}

// What an idle pass cannot do without: the library's data version and the project list.
void idle_baseline(core::AppDb& db) {
    core::with_app_db(db, [](base::sql::Connection& c) {
        benchmark::DoNotOptimize(c.data_version());
        benchmark::DoNotOptimize(core::list_projects(c, core::ProjectFilter{}).size());
    });
}

void retitle_newest(core::AppDb& db) {
    core::with_app_db(db, [](base::sql::Connection& c) {
        c.execute("UPDATE PAPER SET TITLE = TITLE || '.' WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)");
    });
}

// Resident memory of the process, in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Heap in use (what the allocator handed out and has not had back), in MiB: what a structure
// kept alive costs, without the pages a freed peak leaves with the allocator.
double heap_mib() {
    const auto m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// A plain read of the rows one retitled paper changes, and of what leads from it to the
// documents holding it: the paper and its metadata, its authors and tags, its projects.
void changed_rows_read(base::sql::Connection& c, int64_t paper_id) {
    static const char* const kSql[] = {
        "SELECT * FROM PAPER WHERE PAPER_ID = ?1",
        "SELECT * FROM PAPER_META WHERE PAPER_ID = ?1",
        "SELECT a.* FROM PAPER_TO_AUTHOR pa JOIN AUTHOR a ON a.AUTHOR_FK = pa.AUTHOR_FK WHERE pa.PAPER_ID = ?1 ORDER BY pa.AUTHOR_INDEX",
        "SELECT t.* FROM PAPER_TO_TAG pt JOIN TAG t ON t.TAG_FK = pt.TAG_FK WHERE pt.PAPER_ID = ?1",
        "SELECT pp.PROJECT_FK FROM PROJECT_TO_PAPER pp JOIN PAPER p ON p.SOURCE_FK = pp.SOURCE_FK WHERE p.PAPER_ID = ?1",
    };
    for (const char* sql : kSql) {
        auto& st = c.cached(sql);
        st.bind_all(paper_id);
        size_t n = 0;
        while (st.step()) ++n;
        benchmark::DoNotOptimize(n);
    }
}

// A plain read of `rows` latest papers: 2,000 is the yardstick a whole read's holds are held
// to, 1,000 the rows of one of its pieces.
void piece_read(base::sql::Connection& c, int64_t rows) {
    auto st = c.prepare(bench::latest_page_sql(core::PaperSort::Published, true));
    st.bind(1, rows);
    st.bind(2, int64_t{0});
    size_t n = 0;
    while (st.step()) ++n;
    benchmark::DoNotOptimize(n);
}

template <typename F>
double timed_ms(F&& f) {
    const auto t = Clock::now();
    f();
    return ms_between(t, Clock::now());
}

// Every history document loaded from its file, as a journal without a state must.
void load_every_document(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".automerge") continue;
        benchmark::DoNotOptimize(
            share::model::read_project_doc(dir, share::model::ShareId::require(e.path().stem().string())).heads());
    }
}

void BM_Passes(benchmark::State& state) {
    auto& s = scratch();
    std::map<std::string, double> f;
    auto at_most = [&](const char* k, double v) { f[k] = std::max(f[k], v); };
    auto add = [&](const char* k, double v) { f[k] += v; };
    const int64_t newest = core::with_app_db(*s.app_db, [](base::sql::Connection& c) {
        auto st = c.prepare("SELECT MAX(PAPER_ID) FROM PAPER");
        st.step();
        return st.row().get_i64(0);
    });
    for (auto _ : state) {
        fs::remove_all(s.journal());
        ::malloc_trim(0);
        const double heap0 = heap_mib();
        const double rss0 = resident_mib();
        auto journal = std::make_unique<server::Journal>(*s.app_db, s.journal());
        add("startup_pass_ms", timed_ms([&] { journal->pass(); }));
        at_most("startup_hold_ms", journal->last_pass().longest_hold_ms);
        at_most("kept_heap_mib", heap_mib() - heap0);
        at_most("kept_rss_mib", resident_mib() - rss0);
        add("idle_pass_ms", timed_ms([&] { journal->pass(); }));
        at_most("idle_hold_ms", journal->last_pass().longest_hold_ms);
        add("idle_baseline_ms", timed_ms([&] { idle_baseline(*s.app_db); }));
        retitle_newest(*s.app_db);
        add("one_title_pass_ms", timed_ms([&] { journal->pass(); }));
        at_most("one_title_hold_ms", journal->last_pass().longest_hold_ms);
        add("one_title_appended", static_cast<double>(journal->last_pass().changes_appended));
        add("changed_rows_read_ms",
            timed_ms([&] { core::with_app_db(*s.app_db, [&](base::sql::Connection& c) { changed_rows_read(c, newest); }); }));
        // The shorter read first: the longer one after it reads its rows from the cache the
        // first one filled, which leaves the 2,000-row yardstick lower rather than higher.
        add("piece_read_1000_ms",
            timed_ms([&] { core::with_app_db(*s.app_db, [](base::sql::Connection& c) { piece_read(c, 1'000); }); }));
        add("piece_read_ms", timed_ms([&] { core::with_app_db(*s.app_db, [](base::sql::Connection& c) { piece_read(c, 2'000); }); }));
        const double heap_m0 = heap_mib();
        std::optional<share::model::SharedProject> model;
        add("library_model_ms", timed_ms([&] {
                model = core::with_app_db(*s.app_db, [](base::sql::Connection& c) { return server::library_document_model(c); });
            }));
        at_most("library_model_heap_mib", heap_mib() - heap_m0);
        model.reset();
        add("raw_select_ms", timed_ms([&] { benchmark::DoNotOptimize(raw_latest_select()); }));
        {
            // What a pass that saves the library's document whole costs: the save through the
            // temporary file (the document loaded outside the timing).
            auto doc = share::model::read_project_doc(s.journal(), share::model::ShareId::require("library"));
            add("library_save_ms", timed_ms([&] {
                    share::model::write_project_doc(s.dir / "saved", share::model::ShareId::require("library"), doc.save());
                }));
            at_most("library_file_mib", static_cast<double>(fs::file_size(s.journal() / "library.automerge")) / (1024.0 * 1024.0));
        }
        add("stop_ms", timed_ms([&] { journal.reset(); }));
        ::malloc_trim(0);

        // Started again with nothing changed meanwhile, then after a retitle made while no
        // journal ran; beside them, loading every document from its file.
        add("load_every_document_ms", timed_ms([&] { load_every_document(s.journal()); }));
        const double heap_r0 = heap_mib();
        journal = std::make_unique<server::Journal>(*s.app_db, s.journal());
        add("restart_pass_ms", timed_ms([&] { journal->pass(); }));
        at_most("restart_hold_ms", journal->last_pass().longest_hold_ms);
        add("restart_loaded", static_cast<double>(journal->last_pass().documents_loaded));
        at_most("restart_kept_heap_mib", heap_mib() - heap_r0);
        journal.reset();
        retitle_newest(*s.app_db);
        journal = std::make_unique<server::Journal>(*s.app_db, s.journal());
        add("restart_after_edit_pass_ms", timed_ms([&] { journal->pass(); }));
        at_most("restart_after_edit_hold_ms", journal->last_pass().longest_hold_ms);
        add("restart_after_edit_loaded", static_cast<double>(journal->last_pass().documents_loaded));
        at_most("loaded_kept_heap_mib", heap_mib() - heap_r0);
        journal.reset();
    }
    const double n = static_cast<double>(state.iterations());
    for (const char* k : {"startup_pass_ms", "idle_pass_ms", "idle_baseline_ms", "one_title_pass_ms", "one_title_appended",
                          "changed_rows_read_ms", "piece_read_ms", "piece_read_1000_ms", "library_model_ms", "raw_select_ms", "library_save_ms",
                          "stop_ms", "load_every_document_ms", "restart_pass_ms", "restart_loaded",
                          "restart_after_edit_pass_ms", "restart_after_edit_loaded"}) {
        f[k] /= n;
    }
    for (const auto& [k, v] : f) state.counters[k] = v;
    state.counters["idle_over_baseline"] = f["idle_pass_ms"] / f["idle_baseline_ms"];
    state.counters["idle_over_model"] = f["idle_pass_ms"] / f["library_model_ms"];
    state.counters["one_title_over_model"] = f["one_title_pass_ms"] / f["library_model_ms"];
    state.counters["one_title_over_save"] = f["one_title_pass_ms"] / f["library_save_ms"];
    state.counters["model_over_raw"] = f["library_model_ms"] / f["raw_select_ms"];
    state.counters["restart_over_load_every_document"] = f["restart_pass_ms"] / f["load_every_document_ms"];
    state.counters["restart_after_edit_over_load_every_document"] =
        f["restart_after_edit_pass_ms"] / f["load_every_document_ms"];
    state.counters["one_title_hold_over_changed_rows_read"] = f["one_title_hold_ms"] / f["changed_rows_read_ms"];
    state.counters["idle_hold_over_baseline"] = f["idle_hold_ms"] / f["idle_baseline_ms"];
    state.counters["startup_hold_over_piece_read"] = f["startup_hold_ms"] / f["piece_read_ms"];
    state.counters["restart_hold_over_piece_read"] = f["restart_hold_ms"] / f["piece_read_ms"];
    state.counters["restart_after_edit_hold_over_piece_read"] = f["restart_after_edit_hold_ms"] / f["piece_read_ms"];
    // A pass that reads the library whole has every row to read: its rows' plain read is the
    // whole library's latest papers, which is what each of its holds is measured against here.
    state.counters["startup_hold_over_whole_read"] = f["startup_hold_ms"] / f["raw_select_ms"];
    state.counters["restart_hold_over_whole_read"] = f["restart_hold_ms"] / f["raw_select_ms"];
    state.counters["restart_after_edit_hold_over_whole_read"] = f["restart_after_edit_hold_ms"] / f["raw_select_ms"];
    state.counters["kept_heap_over_model_heap"] = f["kept_heap_mib"] / f["library_model_heap_mib"];
    state.counters["loaded_kept_heap_over_file"] = f["loaded_kept_heap_mib"] / f["library_file_mib"];
}
BENCHMARK(BM_Passes)->Unit(benchmark::kMillisecond)->Iterations(2);

// GET /api/stats from another thread while the start-up pass (everything read, every document
// new) and then a pass after a retitle run: the requests wait for each hold of the library lock.
void BM_StatsDuringAPass(benchmark::State& state) {
    auto& s = scratch();
    core::AppState app{s.dir / "pdfs", s.dir / "vaults", s.app_db};
    std::vector<double> lat;
    for (auto _ : state) {
        fs::remove_all(s.journal());
        server::Journal journal(*s.app_db, s.journal());
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                const auto t = Clock::now();
                benchmark::DoNotOptimize(server::route_request(app, server::ApiRequest{"GET", "/api/stats", std::nullopt}));
                lat.push_back(ms_between(t, Clock::now()));
            }
        });
        journal.pass();
        retitle_newest(*s.app_db);
        journal.pass();
        done = true;
        reader.join();
    }
    std::sort(lat.begin(), lat.end());
    state.counters["stats_requests"] = static_cast<double>(lat.size());
    state.counters["stats_p50_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
    state.counters["stats_p99_ms"] = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["stats_max_ms"] = lat.empty() ? 0 : lat.back();
}
BENCHMARK(BM_StatsDuringAPass)->Unit(benchmark::kMillisecond)->Iterations(2);

// A document of 1,000 changes, each one retitle of a 100-paper project.
fs::path thousand_change_doc() {
    static const fs::path dir = [] {
        const fs::path d = scratch().dir / "history";
        share::model::SharedProject p;
        p.share_id = "p1";
        p.name = "Bench";
        for (int i = 0; i < 100; ++i) {
            share::model::SharedPaper x;
            x.source_id = "arxiv:" + std::to_string(2400 + i);
            x.version = 1;
            x.title = "Paper " + std::to_string(i);
            p.papers.push_back(x);
        }
        for (int i = 0; i < 1000; ++i) {
            p.papers[static_cast<size_t>(i % 100)].title = "Paper " + std::to_string(i);
            share::model::commit_project_doc(d, p);
        }
        return d;
    }();
    return dir;
}

void BM_ListAndDiffOfAThousandChanges(benchmark::State& state) {
    const auto dir = thousand_change_doc();
    auto& s = scratch();
    core::AppState app{s.dir / "pdfs", s.dir / "vaults", s.app_db};
    const auto list = server::history_list(dir, "p1");
    const std::string middle = list["changes"][500]["hash"];
    double list_ms = 0, diff_ms = 0, load_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(server::history_list(dir, "p1"));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(server::history_diff(app, dir, "p1", server::QueryMap{{"at", middle}}));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(share::model::read_project_doc(dir, share::model::ShareId::require("p1")));
        auto t3 = Clock::now();
        list_ms += ms_between(t0, t1);
        diff_ms += ms_between(t1, t2);
        load_ms += ms_between(t2, t3);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["list_ms"] = list_ms / n;
    state.counters["diff_ms"] = diff_ms / n;
    state.counters["load_ms"] = load_ms / n;
    state.counters["list_over_load"] = list_ms / load_ms;
    state.counters["diff_over_load"] = diff_ms / load_ms;
}
BENCHMARK(BM_ListAndDiffOfAThousandChanges)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
