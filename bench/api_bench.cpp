// The API router end to end against the raw row read, on the generated 100,000-paper library:
// GET /api/papers?limit=5000 and GET /api/stats through route_request (matching, query
// reading, the store, the answer's JSON value and its compact text), beside the same
// statements stepped raw with every column read. Each benchmark alternates the two on the same
// file and reports both means and `ratio` (route over raw). Both library handle modes are
// measured: a kept connection behind the lock, and a connection opened per operation as the
// application runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "bench/library_fixture.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/rows.hpp"
#include "server/routes/groups.hpp"

namespace {

using namespace norvex;
using Clock = std::chrono::steady_clock;
using bench::fixture_path;
using bench::ms_since;

base::sql::Connection& raw_conn() { return bench::fixture_connection(); }

// One statement prepared once; each run binds, steps to the end and reads every column.
class Raw {
public:
    explicit Raw(const std::string& sql) {
        if (sqlite3_prepare_v3(raw_conn().handle(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) !=
            SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(raw_conn().handle()), sql.c_str());
            std::abort();
        }
    }
    ~Raw() { sqlite3_finalize(st_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    size_t run(int64_t a = -1, int64_t b = -1, const char* text = nullptr) {
        sqlite3_reset(st_);
        if (a >= 0) sqlite3_bind_int64(st_, 1, a);
        if (b >= 0) sqlite3_bind_int64(st_, 2, b);
        if (text) sqlite3_bind_text(st_, 1, text, -1, SQLITE_STATIC);
        const int n = sqlite3_column_count(st_);
        size_t rows = 0;
        while (sqlite3_step(st_) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(st_, c)) {
                    case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st_, c)); break;
                    case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st_, c)); break;
                    case SQLITE_NULL: break;
                    default:
                        benchmark::DoNotOptimize(sqlite3_column_text(st_, c));
                        benchmark::DoNotOptimize(sqlite3_column_bytes(st_, c));
                        break;
                }
            }
        }
        return rows;
    }

private:
    sqlite3_stmt* st_ = nullptr;
};

// Time spent writing answers as text, so the report can show routing and writing apart.
double g_text_ms = 0;

// Alternates the two, taking turns at going first, and reports both means and their ratio.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& raw) {
    ours();
    raw();
    g_text_ms = 0;
    double ours_ms = 0, raw_ms = 0;
    bool ours_first = true;
    auto timed = [](const std::function<void()>& f, double& total) {
        const auto t = Clock::now();
        f();
        total += ms_since(t);
    };
    for (auto _ : state) {
        if (ours_first) {
            timed(ours, ours_ms);
            timed(raw, raw_ms);
        } else {
            timed(raw, raw_ms);
            timed(ours, ours_ms);
        }
        ours_first = !ours_first;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["route_ms"] = ours_ms / n;
    state.counters["raw_ms"] = raw_ms / n;
    state.counters["ratio"] = ours_ms / raw_ms;
    state.counters["of_which_text_ms"] = g_text_ms / n;
}

enum class Mode { Kept, PerOperation };

server::AppState app_state(Mode mode) {
    raw_conn();
    const auto dir = fixture_path().parent_path();
    auto db = mode == Mode::Kept ? std::make_shared<core::AppDb>(fixture_path(), core::open_db(fixture_path()))
                                 : std::make_shared<core::AppDb>(fixture_path());
    return server::AppState{dir / "pdfs", dir / "vaults", std::move(db)};
}

// The answer as the page receives it: routed, then written as compact text.
size_t route(server::AppState& state, const std::string& path) {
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
    Raw raw(std::string("SELECT ") + core::PAPER_LIST_COLUMNS + " FROM latest_papers" +
            core::order_by(core::PaperSort::Published, true) + " LIMIT ? OFFSET ?");
    size_t bytes = 0, rows = 0;
    compare(
        state, [&] { bytes = route(app, "/api/papers?limit=5000"); },
        [&] { rows = raw.run(5000, 0); });
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Stats(benchmark::State& state, Mode mode) {
    auto app = app_state(mode);
    Raw papers("SELECT COUNT(*) FROM latest_papers"), pdfs("SELECT COUNT(*) FROM latest_papers WHERE has_pdf <> 0"),
        tags("SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG"),
        cats("SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category"),
        recent(std::string("SELECT ") + core::PAPER_LIST_COLUMNS + " FROM latest_papers" +
               core::order_by(core::PaperSort::Published, true) + " LIMIT ? OFFSET ?");
    compare(
        state, [&] { route(app, "/api/stats"); },
        [&] {
            papers.run();
            pdfs.run();
            tags.run(-1, -1, "reading-list");
            cats.run();
            recent.run(10, 0);
        });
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
