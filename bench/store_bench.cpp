// The library store against the raw statements it runs, on a generated 100,000-paper library.
// Every benchmark alternates our operation with the same SQL run raw on the same connection
// (prepared once, stepped, every column read), so both see the same cache and machine load;
// `ratio` is ours over raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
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

// A raw statement: prepared once, every run binds, steps to the end and reads each column.
class Raw {
public:
    explicit Raw(const std::string& sql) {
        if (sqlite3_prepare_v3(conn().handle(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(conn().handle()), sql.c_str());
            std::abort();
        }
    }
    ~Raw() { sqlite3_finalize(st_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Binds the values to ?1.. and returns the rows' first columns as text.
    template <typename... Args>
    std::vector<std::string> run(const Args&... args) {
        sqlite3_reset(st_);
        int i = 0;
        (bind(++i, args), ...);
        std::vector<std::string> first;
        const int n = sqlite3_column_count(st_);
        while (sqlite3_step(st_) == SQLITE_ROW) {
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(st_, c)) {
                    case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st_, c)); break;
                    case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st_, c)); break;
                    case SQLITE_NULL: break;
                    // The bytes as they lie in the record, the cheapest read SQLite offers.
                    default:
                        benchmark::DoNotOptimize(sqlite3_column_blob(st_, c));
                        benchmark::DoNotOptimize(sqlite3_column_bytes(st_, c));
                        break;
                }
            }
            const auto* t = sqlite3_column_text(st_, 0);
            first.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        return first;
    }

private:
    void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, int v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    sqlite3_stmt* st_ = nullptr;
};

// Runs ours and raw alternately and reports both means and their ratio.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& raw) {
    ours();  // warm both: statement caches and pages
    raw();
    double ours_ms = 0, raw_ms = 0;
    bool ours_first = true;
    auto timed = [](const std::function<void()>& f, double& total) {
        const auto t = Clock::now();
        f();
        total += ms_since(t);
    };
    for (auto _ : state) {
        // Taking turns at going first shares out whatever the first run leaves in the caches.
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
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["raw_ms"] = raw_ms / n;
    state.counters["ratio"] = ours_ms / raw_ms;
}

const char* sort_name(core::PaperSort s) {
    switch (s) {
        case core::PaperSort::Published: return "published";
        case core::PaperSort::Added: return "added";
        case core::PaperSort::Title: return "title";
    }
    return "?";
}

std::string page_sql(core::PaperSort sort, bool desc) {
    return std::string("SELECT ") + core::PAPER_LIST_COLUMNS + " FROM latest_papers" + core::order_by(sort, desc) +
           " LIMIT ? OFFSET ?";
}

void BM_ListPage(benchmark::State& state, core::PaperSort sort, bool desc, int64_t offset) {
    Raw raw(page_sql(sort, desc));
    size_t rows = 0;
    compare(
        state,
        [&] { rows = core::list_latest_papers(conn(), 200, offset, std::nullopt, sort, desc).size(); },
        [&] { benchmark::DoNotOptimize(raw.run(int64_t{200}, offset)); });
    state.counters["rows"] = static_cast<double>(rows);
}

// An IN-list statement prepared afresh, as the store prepares its IN lists, bound and stepped.
template <typename Bind>
size_t run_in_list(const std::string& head, size_t n, const char* separator, Bind&& bind) {
    std::string marks;
    for (size_t i = 0; i < n; ++i) marks += i ? std::string(separator) + "?" : "?";
    const auto sql = head + marks + ")";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn().handle(), sql.c_str(), -1, &st, nullptr);
    for (size_t i = 0; i < n; ++i) bind(st, static_cast<int>(i + 1), i);
    size_t rows = 0;
    const int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        ++rows;
    }
    sqlite3_finalize(st);
    return rows;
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
            auto hits = papers.run(expr, int64_t{limit});
            for (auto& h : notes.run(expr, int64_t{limit})) hits.push_back(std::move(h));
            if (hits.size() > limit) hits.resize(limit);
            size_t listed = 0;
            if (!hits.empty()) {
                listed = run_in_list(by_id, hits.size(), ", ", [&](sqlite3_stmt* st, int i, size_t k) {
                    sqlite3_bind_text(st, i, hits[k].c_str(), -1, SQLITE_STATIC);
                });
            }
            if (listed >= limit) return;
            const auto fks = like.run(core::like_contains_pattern(query), int64_t{limit});
            if (fks.empty()) return;
            run_in_list(by_fk, fks.size(), ",", [&](sqlite3_stmt* st, int i, size_t k) {
                sqlite3_bind_int64(st, i, std::stoll(fks[k]));
            });
        });
    state.counters["rows"] = static_cast<double>(found);
}

void BM_CountLibrary(benchmark::State& state) {
    Raw papers("SELECT COUNT(*) FROM latest_papers"), pdfs("SELECT COUNT(*) FROM latest_papers WHERE has_pdf <> 0"),
        tags("SELECT TAG_FK, TAG FROM TAG WHERE TAG IS NULL OR TAG <> ? COLLATE NOCASE ORDER BY TAG"),
        cats("SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category"),
        recent(page_sql(core::PaperSort::Published, true));
    compare(
        state, [&] { benchmark::DoNotOptimize(core::count_library(conn())); },
        [&] {
            papers.run();
            pdfs.run();
            tags.run(std::string("reading-list"));
            cats.run();
            recent.run(int64_t{10}, int64_t{0});
        });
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
            lookup.run(bare, "arxiv:" + bare, "doi:" + bare, "openalex:" + bare, "local:" + bare);
            read.run("arxiv:" + bare);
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
            auto st = conn().prepare("EXPLAIN QUERY PLAN " + page_sql(sort, desc));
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
