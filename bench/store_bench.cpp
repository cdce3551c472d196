// The library store against the raw statements it runs, on a generated 100,000-paper library.
// Every benchmark alternates our operation with the same SQL run raw on the same connection
// (prepared once, stepped, every column read), so both see the same cache and machine load;
// `ratio` is ours over raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/search.hpp"
#include "core/storage/queries/versions.hpp"

namespace {

using namespace norvex;
using base::sql::Connection;
using Clock = std::chrono::steady_clock;
using bench::fixture_path;
using bench::ms_since;

base::sql::Connection& conn() { return bench::fixture_connection(); }

using bench::compare;

// A raw statement on the library's connection.
struct Raw : bench::RawStatement {
    explicit Raw(const std::string& sql) : RawStatement(conn(), sql) {}
};

const char* sort_name(core::PaperSort s) {
    switch (s) {
        case core::PaperSort::Published: return "published";
        case core::PaperSort::Added: return "added";
        case core::PaperSort::Title: return "title";
    }
    return "?";
}

using bench::latest_page_sql;

void BM_ListPage(benchmark::State& state, core::PaperSort sort, bool desc, int64_t offset) {
    Raw raw(latest_page_sql(sort, desc));
    size_t rows = 0;
    compare(
        state,
        [&] { rows = core::list_latest_papers(conn(), 200, offset, std::nullopt, sort, desc).size(); },
        [&] { benchmark::DoNotOptimize(raw.first_column(int64_t{200}, offset)); });
    state.counters["rows"] = static_cast<double>(rows);
}

// A deep page against the first page of the same order, both ours, with the library unchanged
// since the last page: the connection remembers what the first deep page's walk learnt, and a
// deep page reads its own rows only. `raw_ms` is the first page here.
void BM_DeepOverFirst(benchmark::State& state, core::PaperSort sort, bool desc) {
    compare(
        state, [&] { benchmark::DoNotOptimize(core::list_latest_papers(conn(), 200, 99'800, std::nullopt, sort, desc)); },
        [&] { benchmark::DoNotOptimize(core::list_latest_papers(conn(), 200, 0, std::nullopt, sort, desc)); });
}

// A copy of the library that benchmarks may write to, in NORVEX_BENCH_SCRATCH (else a temporary
// folder), removed at exit; the fixture itself is never written.
struct WritableCopy {
    std::filesystem::path dir, db;
    bool own_dir = false;
    std::optional<Connection> conn;
    WritableCopy() {
        bench::fixture_connection();  // makes the fixture on first use
        if (const char* env = std::getenv("NORVEX_BENCH_SCRATCH"); env && *env) {
            dir = env;
            std::filesystem::create_directories(dir);
        } else {
            char tmpl[] = "/tmp/store-bench-XXXXXX";
            dir = ::mkdtemp(tmpl);
            own_dir = true;
        }
        db = dir / "store-bench-copy.db";
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
        std::filesystem::copy_file(fixture_path(), db);
        if (const auto wal = fixture_path().string() + "-wal"; std::filesystem::exists(wal)) {
            std::filesystem::copy_file(wal, db.string() + "-wal");
        }
        conn.emplace(core::open_db(db));
    }
    ~WritableCopy() {
        conn.reset();
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);
        if (own_dir) std::filesystem::remove_all(dir, ec);
    }
};

WritableCopy& writable() {
    static WritableCopy copy;
    return copy;
}

// The deep page just after a write, when nothing remembered holds any more: before each page (and
// outside its time) one paper's metadata is edited and committed on the same connection, as an
// edit in the application would be. Against the first page of the same order after the same
// kind of write, turn about.
void BM_DeepAfterWrite(benchmark::State& state, core::PaperSort sort, bool desc) {
    Connection& c = *writable().conn;
    int64_t edits = 0;
    auto edit = [&] {
        ++edits;
        c.execute("UPDATE PAPER_META SET UPDATED_AT = datetime('2025-01-01', '+' || ? || ' seconds') WHERE PAPER_ID = ?",
                  edits, 1 + edits % 1000);
    };
    auto timed = [&](int64_t offset) {
        edit();
        const auto t = Clock::now();
        benchmark::DoNotOptimize(core::list_latest_papers(c, 200, offset, std::nullopt, sort, desc));
        return ms_since(t);
    };
    timed(99'800);
    timed(0);
    double deep_ms = 0, first_ms = 0;
    bool deep_first = true;
    for (auto _ : state) {
        if (deep_first) {
            deep_ms += timed(99'800);
            first_ms += timed(0);
        } else {
            first_ms += timed(0);
            deep_ms += timed(99'800);
        }
        deep_first = !deep_first;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = deep_ms / n;
    state.counters["raw_ms"] = first_ms / n;
    state.counters["ratio"] = deep_ms / first_ms;
}

// A shallow page (below the offset where pages walk) with the order remembered, against the
// statement such a page runs while nothing is remembered.
void BM_ShallowRemembered(benchmark::State& state, core::PaperSort sort, bool desc, int64_t offset) {
    core::list_latest_papers(conn(), 200, 99'800, std::nullopt, sort, desc);
    Raw raw(latest_page_sql(sort, desc));
    compare(
        state, [&] { benchmark::DoNotOptimize(core::list_latest_papers(conn(), 200, offset, std::nullopt, sort, desc)); },
        [&] { benchmark::DoNotOptimize(raw.first_column(int64_t{200}, offset)); });
}

// An IN-list statement prepared afresh, as the store prepares its IN lists, bound and stepped.
template <typename Bind>
size_t run_in_list(const std::string& head, size_t n, const char* separator, Bind&& bind) {
    Raw in(head + bench::placeholders(n, separator) + ")");
    sqlite3_stmt* st = in.start();
    for (size_t i = 0; i < n; ++i) bind(st, static_cast<int>(i + 1), i);
    return in.drain();
}

// The statements search_library runs for a query, in the same order, run raw.
void BM_Search(benchmark::State& state, std::string query) {
    constexpr size_t limit = 50;
    const auto expr = *core::fts_match_expression(query);
    Raw papers(core::RANKED_PAPER_HITS_SQL), notes(core::RANKED_NOTE_HITS_SQL), like(core::NOTE_TEXT_LIKE_SQL);
    const std::string by_id = fmt::format("SELECT {} FROM latest_papers WHERE source_id IN (", core::PAPER_LIST_COLUMNS);
    const std::string by_fk = fmt::format("SELECT {} FROM latest_papers WHERE source_fk IN (", core::PAPER_LIST_COLUMNS);
    size_t found = 0;
    compare(
        state, [&] { found = core::search_library(conn(), query, limit).size(); },
        [&] {
            auto hits = papers.first_column(expr, int64_t{limit});
            for (auto& h : notes.first_column(expr, int64_t{limit})) hits.push_back(std::move(h));
            if (hits.size() > limit) hits.resize(limit);
            size_t listed = 0;
            if (!hits.empty()) {
                listed = run_in_list(by_id, hits.size(), ", ", [&](sqlite3_stmt* st, int i, size_t k) {
                    sqlite3_bind_text(st, i, hits[k].c_str(), -1, SQLITE_STATIC);
                });
            }
            if (listed >= limit) return;
            const auto fks = like.first_column(core::like_contains_pattern(query), int64_t{limit});
            if (fks.empty()) return;
            run_in_list(by_fk, fks.size(), ",", [&](sqlite3_stmt* st, int i, size_t k) {
                sqlite3_bind_int64(st, i, std::stoll(fks[k]));
            });
        });
    state.counters["rows"] = static_cast<double>(found);
}

void BM_CountLibrary(benchmark::State& state) {
    bench::CountLibraryRaw raw(conn());
    compare(
        state, [&] { benchmark::DoNotOptimize(core::count_library(conn())); }, [&] { raw.run(); });
}

// A paper typed without its prefix: resolved, then read. Raw reads the papers ours read 5,000
// iterations earlier: the same papers, long gone from the connection's page cache.
void BM_GetPaper(benchmark::State& state) {
    Raw lookup("SELECT SOURCE_ID, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID IN (?,?,?,?,?)");
    Raw read(std::string("SELECT ") + core::PAPER_LIST_COLUMNS + " FROM latest_papers WHERE source_id = ?");
    int64_t i = 0;
    auto id = [&](int64_t k) {
        const int64_t n = (k * 7919) % 99'000;
        return fmt::format("{:04}.{:05}", 1000 + n / 90'000, n % 90'000);
    };
    compare(
        state,
        [&] {
            ++i;
            benchmark::DoNotOptimize(core::get_paper(conn(), core::PaperRef::source_id(id(i + 5000))));
        },
        [&] {
            const auto bare = id(i);
            lookup.first_column(bare, "arxiv:" + bare, "doi:" + bare, "openalex:" + bare, "local:" + bare);
            read.first_column("arxiv:" + bare);
        });
}

// The handle opens a connection per operation; against the kept connection above.
void BM_GetPaperThroughAppDb(benchmark::State& state) {
    conn();
    core::AppDb db(fixture_path());
    const auto ref = core::PaperRef::source_id("1000.04242");
    double ours_ms = 0, kept_ms = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(core::with_app_db(db, [&](Connection& c) { return core::get_paper(c, ref); }));
        ours_ms += ms_since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(core::get_paper(conn(), ref));
        kept_ms += ms_since(t);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["with_app_db_ms"] = ours_ms / n;
    state.counters["kept_ms"] = kept_ms / n;
    state.counters["ratio"] = ours_ms / kept_ms;
}

// The plan of every sorted page, and whether it sorts the whole library.
void print_plans() {
    for (auto sort : {core::PaperSort::Published, core::PaperSort::Added, core::PaperSort::Title}) {
        for (bool desc : {false, true}) {
            auto st = conn().prepare("EXPLAIN QUERY PLAN " + latest_page_sql(sort, desc));
            st.bind_all(int64_t{200}, int64_t{99'800});
            std::string plan;
            while (st.step()) plan += "  " + st.row().get_text(3) + "\n";
            const bool sorts = plan.find("USE TEMP B-TREE FOR ORDER BY") != std::string::npos;
            std::printf("%s %s: %s\n%s", sort_name(sort), desc ? "desc" : "asc",
                        sorts ? "SORTS THE WHOLE LIBRARY" : "walks an index", plan.c_str());
        }
    }
}

void register_all() {
    for (auto sort : {core::PaperSort::Published, core::PaperSort::Added, core::PaperSort::Title}) {
        for (bool desc : {false, true}) {
            for (int64_t offset : {0, 99'800}) {
                benchmark::RegisterBenchmark(
                    fmt::format("list_latest_papers/{}/{}/offset:{}", sort_name(sort), desc ? "desc" : "asc", offset)
                        .c_str(),
                    BM_ListPage, sort, desc, offset)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (auto sort : {core::PaperSort::Published, core::PaperSort::Added, core::PaperSort::Title}) {
        for (bool desc : {false, true}) {
            benchmark::RegisterBenchmark(
                fmt::format("deep_over_first_page/{}/{}", sort_name(sort), desc ? "desc" : "asc").c_str(),
                BM_DeepOverFirst, sort, desc)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (auto sort : {core::PaperSort::Published, core::PaperSort::Added, core::PaperSort::Title}) {
        for (bool desc : {false, true}) {
            benchmark::RegisterBenchmark(
                fmt::format("deep_after_write_over_first_page/{}/{}", sort_name(sort), desc ? "desc" : "asc").c_str(),
                BM_DeepAfterWrite, sort, desc)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int64_t offset : {200, 4'800}) {
        benchmark::RegisterBenchmark(fmt::format("shallow_page_remembered/title/asc/offset:{}", offset).c_str(),
                                     BM_ShallowRemembered, core::PaperSort::Title, false, offset)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("search_library/common", BM_Search, std::string(bench::kCommonTerm))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("search_library/rare", BM_Search, std::string(bench::kRareTerm))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("count_library", BM_CountLibrary)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("get_paper", BM_GetPaper)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("get_paper/with_app_db_vs_kept", BM_GetPaperThroughAppDb)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    conn();
    print_plans();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
