// The API router end to end against the raw row read, on the generated 100,000-paper library:
// GET /api/papers?limit=5000 and GET /api/stats through route_request (matching, query
// reading, the store, the answer's JSON value and its compact text), beside the same
// statements stepped raw with every column read (text as the bytes in the record). Each
// benchmark alternates the two on the same file and reports both means and `ratio` (route over
// raw). Both library handle modes are measured: a kept connection behind the lock, and a
// connection opened per operation as the application runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/config/data_layout.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/library.hpp"
#include "server/routes/groups.hpp"

namespace {

using namespace norvex;
using Clock = std::chrono::steady_clock;
using bench::fixture_path;
using bench::ms_since;

base::sql::Connection& raw_conn() { return bench::fixture_connection(); }

// Time spent writing answers as text, so the report can show routing and writing apart.
double g_text_ms = 0;

// Warms both, measures them by turns and reports both means and their ratio.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& raw) {
    ours();
    raw();
    g_text_ms = 0;
    const auto c = bench::measure_by_turns(state, ours, raw);
    bench::report(state, c, "route");
    state.counters["of_which_text_ms"] = g_text_ms / c.iterations;
}

enum class Mode { Kept, PerOperation };

core::AppState app_state(Mode mode) {
    raw_conn();
    const auto dir = fixture_path().parent_path();
    auto db = mode == Mode::Kept ? std::make_shared<core::AppDb>(fixture_path(), core::open_db(fixture_path()))
                                 : std::make_shared<core::AppDb>(fixture_path());
    return core::AppState{dir / core::data_layout::kPdfFolder, dir / core::data_layout::kVaultFolder, std::move(db)};
}

// The answer as the page receives it: routed, then written as compact text.
size_t route(core::AppState& state, const std::string& path) {
    auto result = server::route_request(state, server::ApiRequest{"GET", path, std::nullopt});
    if (!result.ok()) {
        std::fprintf(stderr, "%s: %d %s\n", path.c_str(), result.error().status, result.error().detail.c_str());
        std::abort();
    }
    const auto t = Clock::now();
    const std::string text = base::to_compact(result.value());
    benchmark::DoNotOptimize(text.data());
    g_text_ms += ms_since(t);
    return text.size();
}

void BM_ListPapers(benchmark::State& state, Mode mode) {
    auto app = app_state(mode);
    bench::RawStatement raw(raw_conn(), bench::latest_page_sql(core::PaperSort::Published, true));
    size_t bytes = 0, rows = 0;
    compare(
        state, [&] { bytes = route(app, "/api/papers?limit=5000"); },
        [&] { rows = raw.run(5000, 0); });
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Stats(benchmark::State& state, Mode mode) {
    auto app = app_state(mode);
    bench::CountLibraryRaw raw(raw_conn());
    compare(
        state, [&] { route(app, "/api/stats"); }, [&] { raw.run(); });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    raw_conn();
    for (auto [mode, name] : {std::pair{Mode::Kept, "kept_connection"}, std::pair{Mode::PerOperation, "per_operation"}}) {
        benchmark::RegisterBenchmark((std::string("GET /api/papers?limit=5000/") + name).c_str(), BM_ListPapers, mode)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("GET /api/stats/") + name).c_str(), BM_Stats, mode)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
