// How the library's reads grow with its size: the first page of the list, one project's page,
// a search for a rare word, the start screen's figures and the graph, on generated libraries
// of 1,000, 10,000 and 100,000 papers of the same shape (store_bench's fixture and two smaller
// ones beside it). Each iteration runs the operation once on every size, taking turns at
// which size goes first, so all sizes see the same machine load.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/graph.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/search.hpp"
#include "core/storage/queries/versions.hpp"

namespace {

using namespace norvex;
using base::sql::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::array<size_t, 3> kSizes = {1'000, 10'000, 100'000};

Connection& library(size_t papers) {
    static std::array<std::unique_ptr<Connection>, kSizes.size()> open;
    for (size_t i = 0; i < kSizes.size(); ++i) {
        if (kSizes[i] != papers) continue;
        if (!open[i]) {
            const auto path = bench::fixture_path_for(papers);
            bench::ensure_library_fixture(path, bench::shape_of(papers));
            open[i] = std::make_unique<Connection>(core::open_db(path));
        }
        return *open[i];
    }
    std::abort();
}

using Operation = std::function<void(Connection&)>;

void BM_Growth(benchmark::State& state, const Operation& op) {
    for (size_t papers : kSizes) op(library(papers));  // warm: statements prepared, pages read once
    std::array<double, kSizes.size()> ms{};
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < kSizes.size(); ++k) {
            const size_t i = (turn + k) % kSizes.size();
            const auto t = Clock::now();
            op(library(kSizes[i]));
            ms[i] += bench::ms_since(t);
        }
        ++turn;
    }
    const auto n = static_cast<double>(state.iterations());
    for (size_t i = 0; i < kSizes.size(); ++i) state.counters[fmt::format("ms_{}k", kSizes[i] / 1000)] = ms[i] / n;
    state.counters["x_10k_to_100k"] = ms[2] / ms[1];
    state.counters["x_1k_to_10k"] = ms[1] / ms[0];
}

void register_all() {
    const std::vector<std::pair<std::string, Operation>> ops = {
        {"list/first_page", [](Connection& c) {
             benchmark::DoNotOptimize(
                 core::list_latest_papers(c, 200, 0, std::nullopt, core::PaperSort::Published, true));
         }},
        {"list/last_page", [](Connection& c) {
             // The last 200 papers of the library, whatever its size (counted once, outside the timing
             // of later runs).
             static std::map<Connection*, int64_t> counted;
             auto [it, fresh] = counted.try_emplace(&c, 0);
             if (fresh) it->second = core::count_library(c).paper_count;
             benchmark::DoNotOptimize(core::list_latest_papers(c, 200, std::max<int64_t>(0, it->second - 200),
                                                               std::nullopt, core::PaperSort::Published, true));
         }},
        {"project_page", [](Connection& c) {
             benchmark::DoNotOptimize(core::list_latest_papers(c, 200, 0, int64_t{1}, core::PaperSort::Published, true));
         }},
        {"search/rare", [](Connection& c) {
             benchmark::DoNotOptimize(core::search_library(c, bench::kRareTerm, 50));
         }},
        {"stats", [](Connection& c) { benchmark::DoNotOptimize(core::count_library(c)); }},
        {"graph", [](Connection& c) { benchmark::DoNotOptimize(core::write_graph_view(c, false)); }},
    };
    for (const auto& [name, op] : ops) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Growth, op)->Unit(benchmark::kMillisecond);
        if (name == "graph") b->Iterations(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
