// The shared-project document of a 10,000-paper project: building and saving it beside the
// reference implementation building the same tree under node in the same run; a reconcile
// that changes nothing beside a plain load of the file; one retitle and one appended paper
// beside a load and save; the reversed paper list with its peak memory; and materialising the
// project into a fresh library beside one bulk transaction storing the same papers.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/write.hpp"

namespace fs = std::filesystem;
namespace sm = norvex::share::model;
namespace am = norvex::automerge;
using norvex::bench::compare;
using norvex::bench::measure;

namespace {

// Also passed to the node command in oracle_build_ms, so both sides build a tree of the same size;
// a literal in either place would let the two drift apart.
constexpr size_t kPapers = 10000;
const std::string kShareId = "7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11";

// Left-pads with zeros: pad(7, 5) gives "00007". A number already wider than w comes back whole,
// and the comparison keeps the unsigned subtraction from wrapping into a huge fill count.
std::string pad(size_t i, size_t w) {
    std::string s = std::to_string(i);
    return std::string(w > s.size() ? w - s.size() : 0, '0') + s;
}

// The papers share_oracle.mjs builds, field for field.
sm::SharedProject bench_project() {
    sm::SharedProject p;
    p.share_id = kShareId;
    p.name = "Bench";
    p.tags = {"a", "b"};
    for (size_t i = 0; i < kPapers; ++i) {
        sm::SharedPaper x;
        // Distinct for each i, since i appears in both halves: i = 7 gives "arxiv:2407.00007".
        x.source_id = "arxiv:" + std::to_string(2400 + i) + "." + pad(i, 5);
        x.version = 1;
        // Days cycle through 01 to 28, so i = 27 gives 2024-01-28 and i = 28 starts over at
        // 2024-01-01. Each value is a real date, which BM_MaterializeVsBulkTransaction relies on
        // when it parses them back.
        x.published = "2024-01-" + pad(1 + i % 28, 2);
        x.title = "On the structure of problem " + std::to_string(i);
        x.summary = "We study case " + std::to_string(i) + ".";
        x.authors = {"Ada " + std::to_string(i), "Grace " + std::to_string(i * 7)};
        std::string tag = "t";  // appended: g++ 12 warns about `"t" + …` in an optimised build
        tag += std::to_string(i % 5);
        x.tags = {tag};
        // As many entries as x.authors; the first is empty, so papers carry both a missing and a
        // present value.
        x.author_orcids = {std::nullopt, "0000-0001-" + std::to_string(i)};
        p.papers.push_back(std::move(x));
    }
    return p;
}

// Built on the first call and shared by every benchmark afterwards. It is const, so a benchmark
// that edits the project takes its own copy.
const sm::SharedProject& project() {
    static const sm::SharedProject p = bench_project();
    return p;
}

fs::path scratch() {
    // mkdtemp writes the generated suffix into its argument, hence a writable array and not a
    // string literal. The static makes it run once, so all benchmarks share one directory per
    // process.
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/share-model-bench-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

// The reference side's timing; without it the comparison would silently be missing.
double oracle_build_ms() {
    // The single quotes keep a source path containing spaces as one shell word.
    const std::string cmd = std::string("node '") + NORVEX_SOURCE_DIR + "/share/model/oracle/share_oracle.mjs' build " +
                            std::to_string(kPapers) + " 1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) std::exit(EXIT_FAILURE);
    std::string out;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    // Only after the pipe has been read to its end: closing earlier could cut the child off while
    // it is still writing, and the status would then report a failure.
    const int status = pclose(p);
    // With exceptions turned off, malformed output yields a discarded value, which the next check
    // reports together with a bad exit status or a missing field.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (status != 0 || j.is_discarded() || !j.contains("build_save_ms")) {
        std::fprintf(stderr, "share_model_bench: the reference side failed: %s\n", out.substr(0, 200).c_str());
        std::exit(EXIT_FAILURE);
    }
    return j["build_save_ms"].get<double>();
}

void BM_BuildAndSave(benchmark::State& state) {
    // Run once, ahead of the timed loop, so starting node never counts towards an iteration.
    const double theirs = oracle_build_ms();
    double ours = 0;
    int runs = 0;
    for (auto _ : state) {
        // A new directory each time (build0, build1, ...), so no iteration finds a document saved
        // by the one before.
        const auto dir = scratch() / ("build" + std::to_string(runs++));
        ours += measure([&] { benchmark::DoNotOptimize(sm::reconcile_project_doc(dir, project(), std::nullopt)); }, false).ms;
    }
    state.counters["ours_ms"] = ours / runs;
    state.counters["oracle_ms"] = theirs;
    // Mean of our runs over the single reference figure: 900 ms across 3 runs against 600 ms gives
    // 0.5, and below 1 means ours is faster.
    state.counters["ratio"] = ours / runs / theirs;
}

// Saved on the first call and reused as the starting document of the later benchmarks. Callers
// fetch it outside their measured lambdas, so creating it is not timed.
fs::path written() {
    static const fs::path dir = [] {
        const auto d = scratch() / "written";
        sm::reconcile_project_doc(d, project(), std::nullopt);
        return d;
    }();
    return dir;
}

void BM_NoopReconcileVsLoad(benchmark::State& state) {
    // Used in place, not through fresh_copy: the reconcile gets the same project that produced the
    // file, so there is no edit to undo between runs.
    const auto dir = written();
    const auto id = sm::ShareId::require(kShareId);
    compare(
        state, [&] { benchmark::DoNotOptimize(sm::reconcile_project_doc(dir, project(), std::nullopt)); },
        [&] { benchmark::DoNotOptimize(sm::read_project_doc(dir, id)); });
}

// A copy of the written file for an edit, so each run starts from the same document.
fs::path fresh_copy(const std::string& name) {
    const auto d = scratch() / name;
    fs::create_directories(d);
    // The directory names repeat on every iteration, so without overwrite_existing the second copy
    // would throw.
    fs::copy_file(sm::doc_file_path(written(), sm::ShareId::require(kShareId)),
                  sm::doc_file_path(d, sm::ShareId::require(kShareId)), fs::copy_options::overwrite_existing);
    return d;
}

// Times reconciling a fresh copy to target against loading and saving another copy. Both copies
// are made outside measure, and memory decides whether peak use is gathered too.
void edit_vs_load_save(benchmark::State& state, const sm::SharedProject& target, bool memory) {
    const auto id = sm::ShareId::require(kShareId);
    norvex::bench::Comparison c;
    for (auto _ : state) {
        const auto a = fresh_copy("edit");
        const auto ra = measure([&] { benchmark::DoNotOptimize(sm::reconcile_project_doc(a, target, std::nullopt)); }, memory);
        const auto b = fresh_copy("plain");
        const auto rb = measure(
            [&] {
                auto d = sm::read_project_doc(b, id);
                sm::write_project_doc(b, id, d.save());
            },
            memory);
        c.ours.ms += ra.ms;
        c.raw.ms += rb.ms;
        // Times add up over the iterations, but peaks keep the largest one, since a sum of peaks
        // describes no real moment.
        c.ours.peak_mb = std::max(c.ours.peak_mb, ra.peak_mb);
        c.raw.peak_mb = std::max(c.raw.peak_mb, rb.peak_mb);
    }
    c.iterations = static_cast<double>(state.iterations());
    norvex::bench::report(state, c, "ours", memory);
}

void BM_OneRetitle(benchmark::State& state) {
    auto p = project();
    p.papers[kPapers / 2].title = "Retitled";
    edit_vs_load_save(state, p, false);
}

void BM_OneAppend(benchmark::State& state) {
    auto p = project();
    // A copy, so the new source_id leaves the existing last paper alone and the list gains a paper
    // with an identifier of its own.
    auto extra = p.papers.back();
    extra.source_id = "arxiv:appended";
    p.papers.push_back(extra);
    edit_vs_load_save(state, p, false);
}

void BM_ReversedList(benchmark::State& state) {
    auto p = project();
    // Same papers, new order: with an even count no paper keeps its index, so 0 swaps with 9999
    // and 4999 with 5000.
    std::reverse(p.papers.begin(), p.papers.end());
    edit_vs_load_save(state, p, true);
}

norvex::base::sql::Connection fresh_library(const std::string& name) {
    const auto file = scratch() / (name + ".db");
    // Drops the file left by the previous iteration; a missing file is no error, so the first call
    // passes too.
    fs::remove(file);
    auto c = norvex::core::open_db(file);
    norvex::core::run_migrations(c);
    return c;
}

void BM_MaterializeVsBulkTransaction(benchmark::State& state) {
    // Converted once before the loop, so the bulk side is timed on storing alone.
    std::vector<norvex::core::SourcePaper> papers;
    for (const auto& p : project().papers) {
        norvex::core::SourcePaper s;
        s.source_id = p.source_id;
        s.version = p.version;
        s.title = p.title;
        s.summary = p.summary;
        s.authors = p.authors;
        s.tags = p.tags;
        s.author_orcids = p.author_orcids;
        // Both dereferences need a value: published is set on each generated paper and always
        // parses.
        s.published = *norvex::base::parse_date(*p.published);
        papers.push_back(std::move(s));
    }
    norvex::bench::Comparison c;
    for (auto _ : state) {
        auto a = fresh_library("materialize");
        c.ours.ms += measure([&] { sm::materialize_shared_project(a, project()); }, false).ms;
        auto b = fresh_library("bulk");
        c.raw.ms += measure([&] { norvex::core::save_papers_batch(b, papers); }, false).ms;
    }
    c.iterations = static_cast<double>(state.iterations());
    norvex::bench::report(state, c, "materialize");
}

}  // namespace

// With a fixed count the library does not rerun the function to find one, which here would also
// repeat the node build.
BENCHMARK(BM_BuildAndSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoopReconcileVsLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneRetitle)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneAppend)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReversedList)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MaterializeVsBulkTransaction)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
