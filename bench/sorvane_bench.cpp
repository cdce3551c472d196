// Set reconciliation cost and commit-graph reduction speed.
//
// Reconciliation: coded symbols needed per difference, for sets of 10,000 documents and
// differences from 10 to 10,000, next to the asymptote of about 1.35 symbols per difference
// published for this scheme (counters "per_diff" and "vs_1.35").
//
// Reduction: Stratree::minimal and summarize over histories of 10^3 to 10^5 commits, against
// a baseline measured in the same run: copying the loose commits and sorting them by hash,
// which any reduction of the list has to beat at least.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <random>

#include "sorvane/riblt.hpp"
#include "sorvane/stratree.hpp"

namespace {

using namespace norvex::sorvane;

SourceSymbol random_symbol(std::mt19937_64& rng) {
    SourceSymbol s;
    for (auto& b : s.doc_id.bytes) b = static_cast<std::uint8_t>(rng());
    for (auto& b : s.digest.bytes) b = static_cast<std::uint8_t>(rng());
    return s;
}

// Symbols needed to decode a difference of d between two sets of n.
std::size_t symbols_needed(std::size_t n, std::size_t d, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    RibltEncoder remote;
    RibltDecoder local;
    auto add_remote = [&](const SourceSymbol& s) {
        std::uint64_t h = riblt_symbol_hash(s);
        remote.add_symbol(HashedSymbol{s, h}, SymbolMapping{h, 0});
    };
    for (std::size_t i = 0; i < n - d / 2; ++i) {
        SourceSymbol s = random_symbol(rng);
        add_remote(s);
        local.add_local_symbol(s);
    }
    for (std::size_t i = 0; i < d / 2; ++i) add_remote(random_symbol(rng));
    for (std::size_t i = 0; i < d - d / 2; ++i) local.add_local_symbol(random_symbol(rng));
    std::size_t used = 0;
    do {
        local.add_coded_symbol(remote.produce_next(CodedSymbol{}, 1));
        ++used;
        if (!local.try_decode()) return 0;
    } while (!local.is_decoded());
    return used;
}

void BM_ReconcileSymbolsPerDifference(benchmark::State& state) {
    const auto d = static_cast<std::size_t>(state.range(0));
    const std::size_t n = 10000;
    std::uint64_t seed = 1;
    double symbols = 0;
    double runs = 0;
    for (auto _ : state) {
        symbols += static_cast<double>(symbols_needed(n, d, seed++));
        runs += 1;
    }
    double per_diff = symbols / runs / static_cast<double>(d);
    state.counters["per_diff"] = per_diff;
    state.counters["vs_1.35"] = per_diff / 1.35;
    state.counters["diffs/s"] = benchmark::Counter(static_cast<double>(d) * runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReconcileSymbolsPerDifference)
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
    ->Iterations(8)->Unit(benchmark::kMillisecond);

// A linear history with merges, and a few strata over its boundaries.
Stratree history(std::size_t n) {
    std::mt19937_64 rng(n);
    Stratree t;
    t.loose_commits.reserve(n);
    std::vector<CommitHash> boundaries;
    for (std::size_t i = 0; i < n; ++i) {
        LooseCommit c;
        for (auto& b : c.hash.bytes) b = static_cast<std::uint8_t>(rng());
        if (i > 0) c.parents.push_back(t.loose_commits[i - 1].hash);
        if (i > 10 && rng() % 8 == 0) c.parents.push_back(t.loose_commits[rng() % (i - 1)].hash);
        c.blob.size = 64;
        if (is_boundary(c.hash)) boundaries.push_back(c.hash);
        t.loose_commits.push_back(std::move(c));
    }
    for (std::size_t i = 0; i + 1 < boundaries.size() && i < 64; i += 2) {
        Stratum s;
        s.start = boundaries[i];
        s.end = boundaries[i + 1];
        t.strata.push_back(s);
    }
    std::shuffle(t.loose_commits.begin(), t.loose_commits.end(), rng);  // storage order
    return t;
}

void BM_Minimal(benchmark::State& state) {
    Stratree t = history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(t.minimal());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Summarize(benchmark::State& state) {
    Stratree t = history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(t.minimal().summarize());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BaselineCopyAndSort(benchmark::State& state) {
    Stratree t = history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto copy = t.loose_commits;
        std::sort(copy.begin(), copy.end(),
                  [](const LooseCommit& a, const LooseCommit& b) { return a.hash < b.hash; });
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BaselineCopyAndSort)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Minimal)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summarize)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process: otherwise every iteration above 10^4 commits pays for
    // faulting fresh pages in again, which on a virtual machine dwarfs the work measured.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
