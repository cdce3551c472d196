// PDF metadata extraction on a 20 MB PDF (one page of incompressible image data) and a
// 200-page text PDF, both drawn here with cairo: the worker process (norvex-cli pdf-meta, the
// path the application takes) and the in-process extraction through our PDF library, beside
// pdfinfo and pdftotext (first page) of the same files in the same run. Process runs report
// wall time and the child's peak resident memory (maxrss_MiB); `ratio` is the worker's time
// over pdfinfo's plus pdftotext's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "core/pdf/pdfium_library.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Fixtures {
    fs::path dir, big, pages;
    Fixtures() {
        std::string tmpl = (fs::temp_directory_path() / "norvex-pdf-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        norvex::testing::PdfSpec big_spec;
        big_spec.title = "A Large Scanned Paper";
        big_spec.author = "Ada Lovelace";
        big_spec.first_page = {"A Large Scanned Paper", "", "doi:10.5555/big.2020"};
        big_spec.noise_image_side = 2600;
        big = dir / "big.pdf";
        norvex::base::write_file_atomic(big, norvex::testing::make_pdf(big_spec));
        norvex::testing::PdfSpec pages_spec;
        pages_spec.title = "A Long Report";
        pages_spec.first_page = {"A Long Report", "", "arXiv:2101.00001v1"};
        pages_spec.extra_pages = 199;
        pages = dir / "pages.pdf";
        norvex::base::write_file_atomic(pages, norvex::testing::make_pdf(pages_spec));
        std::fprintf(stderr, "fixtures: %s %.1f MB, %s %.1f MB\n", big.c_str(), fs::file_size(big) / 1e6,
                     pages.c_str(), fs::file_size(pages) / 1e6);
    }
    ~Fixtures() {
        if (std::getenv("NORVEX_BENCH_KEEP_FIXTURES") != nullptr) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

const fs::path& file_of(int which) { return which == 0 ? fixtures().big : fixtures().pages; }

std::string self_path;

// Runs the command with its output to /dev/null; wall seconds and peak RSS in KiB. The child is
// started from a fresh copy of this program (`--measure`): a process started straight from here
// would report this process's resident size, which it shares until its exec, as its own peak.
std::pair<double, long> run(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {self_path, "--measure"};
    argv.insert(argv.end(), command.begin(), command.end());
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[128] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    (void)start;
    double seconds = 0;
    long kib = 0;
    if (n <= 0 || std::sscanf(buf, "%lf %ld", &seconds, &kib) != 2 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", command[0].c_str());
        std::exit(1);
    }
    return {seconds, kib};
}

// `--measure CMD…`: runs CMD with its output to /dev/null and prints its wall seconds and peak
// resident KiB; fails when CMD fails.
int measure(char** command) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}

std::map<std::string, double> mean_seconds;

void process_bench(benchmark::State& state, const std::string& name, std::vector<std::string> argv) {
    argv.push_back(file_of(static_cast<int>(state.range(0))).string());
    if (name == "pdftotext") argv.push_back("-");
    double total = 0;
    long rss = 0;
    for (auto _ : state) {
        auto [seconds, kib] = run(argv);
        state.SetIterationTime(seconds);
        total += seconds;
        rss = std::max(rss, kib);
    }
    state.counters["maxrss_MiB"] = static_cast<double>(rss) / 1024.0;
    std::string key = name + "/" + std::to_string(state.range(0));
    mean_seconds[key] = total / static_cast<double>(state.iterations());
    if (name == "worker") {
        std::string suffix = "/";  // appended: g++ 12 warns about `"/" + …` in an optimised build
        suffix += std::to_string(state.range(0));
        if (mean_seconds.count("pdfinfo" + suffix) && mean_seconds.count("pdftotext" + suffix)) {
            state.counters["ratio"] =
                mean_seconds[key] / (mean_seconds["pdfinfo" + suffix] + mean_seconds["pdftotext" + suffix]);
        }
    }
}

// Baselines first, so the worker's ratio can use them.
void BM_Pdfinfo(benchmark::State& s) { process_bench(s, "pdfinfo", {"pdfinfo"}); }
void BM_PdftotextFirstPage(benchmark::State& s) { process_bench(s, "pdftotext", {"pdftotext", "-f", "1", "-l", "1"}); }
void BM_Worker(benchmark::State& s) { process_bench(s, "worker", {NORVEX_CLI, "pdf-meta"}); }

void BM_InProcess(benchmark::State& state) {
    static auto library = norvex::core::PdfiumLibrary::open(NORVEX_PDFIUM);
    if (!library) {
        state.SkipWithError("the PDF library did not load");
        return;
    }
    std::string bytes = norvex::base::read_file(file_of(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto e = library->extract(bytes);
        benchmark::DoNotOptimize(e);
    }
}

// Argument 0: the 20 MB file; 1: the 200-page file.
BENCHMARK(BM_Pdfinfo)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PdftotextFirstPage)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Worker)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--measure") return measure(argv + 2);
    self_path = fs::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
