// The change journal on the generated 100,000-paper library: the start-up pass (every document
// new), an idle pass beside reading the data version and the project list, and a pass after one
// retitle beside reading the library's model alone, saving its document whole and the raw
// SELECT of the latest papers, all in the same run; the longest wait for the library lock during
// each of those passes and the p99 of GET /api/stats answered while passes run; and the change
// list and one diff of a document of 1,000 changes beside one load of that document.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

// The longest a library operation waits while `work` runs on this thread: a probe takes the
// library lock over and over from another thread.
template <typename F>
double longest_lock_wait_ms(core::AppDb& db, F&& work) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread probe([&] {
        while (!done.load()) {
            const auto t = Clock::now();
            core::with_app_db(db, [](base::sql::Connection&) {});
            longest = std::max(longest, ms_between(t, Clock::now()));
            // Leaves the lock to the work most of the time, as routes do between requests.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done = true;
    probe.join();
    return longest;
}

// Resident memory of the process, in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_Passes(benchmark::State& state) {
    auto& s = scratch();
    double start_ms = 0, idle_ms = 0, retitle_ms = 0, restart_ms = 0, model_ms = 0, raw_ms = 0, base_ms = 0, save_ms = 0;
    double start_wait = 0, idle_wait = 0, retitle_wait = 0, restart_wait = 0, kept_mib = 0;
    for (auto _ : state) {
        fs::remove_all(s.journal());
        const double rss_before = resident_mib();
        server::Journal journal(*s.app_db, s.journal());
        auto t0 = Clock::now();
        start_wait = std::max(start_wait, longest_lock_wait_ms(*s.app_db, [&] { journal.pass(); }));
        auto t1 = Clock::now();
        kept_mib = std::max(kept_mib, resident_mib() - rss_before);
        idle_wait = std::max(idle_wait, longest_lock_wait_ms(*s.app_db, [&] { journal.pass(); }));
        auto t2 = Clock::now();
        idle_baseline(*s.app_db);
        auto t2b = Clock::now();
        retitle_newest(*s.app_db);
        auto t3 = Clock::now();
        retitle_wait = std::max(retitle_wait, longest_lock_wait_ms(*s.app_db, [&] { journal.pass(); }));
        auto t4 = Clock::now();
        const auto model = core::with_app_db(*s.app_db, [](base::sql::Connection& c) { return server::library_document_model(c); });
        auto t5 = Clock::now();
        benchmark::DoNotOptimize(raw_latest_select());
        auto t6 = Clock::now();
        benchmark::DoNotOptimize(model.papers.size());
        // What a pass that writes the library's document cannot do without: saving it whole
        // (the file is what a full save writes) through the temporary file.
        auto doc = share::model::read_project_doc(s.journal(), share::model::ShareId::require("library"));
        const auto s0 = Clock::now();
        share::model::write_project_doc(s.dir / "saved", share::model::ShareId::require("library"), doc.save());
        save_ms += ms_between(s0, Clock::now());
        // The first pass after a restart: every document loaded from its file, the library
        // read whole.
        restart_wait = std::max(restart_wait, longest_lock_wait_ms(*s.app_db, [&] { server::run_journal_pass(*s.app_db, s.journal()); }));
        auto t7 = Clock::now();
        start_ms += ms_between(t0, t1);
        idle_ms += ms_between(t1, t2);
        base_ms += ms_between(t2, t2b);
        retitle_ms += ms_between(t3, t4);
        model_ms += ms_between(t4, t5);
        raw_ms += ms_between(t5, t6);
        restart_ms += ms_between(t6, t7);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["startup_pass_ms"] = start_ms / n;
    state.counters["idle_pass_ms"] = idle_ms / n;
    state.counters["idle_baseline_ms"] = base_ms / n;
    state.counters["one_title_pass_ms"] = retitle_ms / n;
    state.counters["restart_pass_ms"] = restart_ms / n;
    state.counters["library_model_ms"] = model_ms / n;
    state.counters["raw_select_ms"] = raw_ms / n;
    state.counters["idle_over_baseline"] = idle_ms / base_ms;
    state.counters["idle_over_model"] = idle_ms / model_ms;
    state.counters["one_title_over_model"] = retitle_ms / model_ms;
    state.counters["library_save_ms"] = save_ms / n;
    state.counters["one_title_over_save"] = retitle_ms / save_ms;
    state.counters["model_over_raw"] = model_ms / raw_ms;
    state.counters["startup_lock_wait_ms"] = start_wait;
    state.counters["idle_lock_wait_ms"] = idle_wait;
    state.counters["one_title_lock_wait_ms"] = retitle_wait;
    state.counters["restart_lock_wait_ms"] = restart_wait;
    state.counters["kept_documents_mib"] = kept_mib;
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
