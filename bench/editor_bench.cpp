// The editor plug-in's scheme lookups on a 20,000-member archive, cold (a fresh server opens
// and verifies the archive, then reads the member) and warm (the member cache answers), beside
// plain libzip reads of the same members from an archive opened once.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include "base/http/http.hpp"
#include "plugin_quindral/install.hpp"
#include "plugin_quindral/serve.hpp"
#include "plugin_quindral/testing/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pq = norvex::plugin_quindral;

// Also bounds the random picks in member_path(), so that a pick names a member the archive holds.
constexpr int kMembers = 20'000;

// A release folder on disk: two archives and a manifest in `active`, which the lookups below read.
// The destructor removes the whole tree and ignores errors, since it runs while the program exits.
struct Fixture {
    // Must be declared before `active`, whose initialiser reads it. The process id keeps two
    // simultaneous runs out of each other's folder.
    fs::path root = fs::temp_directory_path() / ("norvex-editor-bench-" + std::to_string(::getpid()));
    fs::path active = root / "active";
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Fixture() {
        std::vector<pq::testing::ZipMember> members;
        members.reserve(kMembers);
        // Sizes cycle through seven steps from 2,048 to 5,120 bytes, filled with one repeated
        // letter: member 27 is 2048 + 6 * 512 = 5,120 bytes of 'b'.
        for (int i = 0; i < kMembers; ++i)
            members.push_back({fmt::format("cache/file{:05}.tfm", i), std::string(2048 + (i % 7) * 512, char('a' + i % 26))});
        pq::testing::Release r;
        r.editor_zip = pq::testing::make_zip({{"404.html", "x"}});
        r.texlive_zip = pq::testing::make_zip(members);
        fs::create_directories(active);
        std::ofstream(active / "editor-build.zip", std::ios::binary) << r.editor_zip;
        std::ofstream(active / "texlive-cache.zip", std::ios::binary) << r.texlive_zip;
        std::ofstream(active / "manifest.json") << r.manifest_text();
    }
};

// Built on the first call. The benchmarks call it before their loops, so writing the archives is
// not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string member_path(std::mt19937& rng) {
    // The distribution includes both ends, hence the - 1. The result starts with a slash, as a
    // request path does; the names inside the archive do not.
    return fmt::format("/cache/file{:05}.tfm", std::uniform_int_distribution<int>(0, kMembers - 1)(rng));
}

void BM_SchemeCold(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 rng(1);
    for (auto _ : state) {
        // A new server in each iteration carries nothing over from the last lookup. Cold refers to
        // the server alone: nothing here drops the system's page cache.
        pq::ArchiveServer server;
        benchmark::DoNotOptimize(pq::serve_texlive_cache(server, f.active, member_path(rng)));
    }
}

void BM_SchemeWarm(benchmark::State& state) {
    auto& f = fixture();
    pq::ArchiveServer server;
    std::mt19937 rng(2);
    for (int i = 0; i < 2000; ++i) pq::serve_texlive_cache(server, f.active, member_path(rng));
    // Starts from the same seed as the filling loop, so its first 2,000 picks repeat the names
    // just requested.
    std::mt19937 again(2);
    for (auto _ : state) benchmark::DoNotOptimize(pq::serve_texlive_cache(server, f.active, member_path(again)));
}

void BM_SchemeUncachedLookup(benchmark::State& state) {
    auto& f = fixture();
    pq::ArchiveServer server;
    std::mt19937 rng(3);
    pq::serve_texlive_cache(server, f.active, "/cache/file00000.tfm");  // opened and verified once
    for (auto _ : state) {
        // A fresh name each time past the member cache: the archive index and one inflate.
        const std::string p = member_path(rng);
        // substr(1) turns the request path into the archive's own name: "/cache/file00042.tfm"
        // becomes "cache/file00042.tfm".
        benchmark::DoNotOptimize(server.find_archive_member(f.active / "texlive-cache.zip", {p.substr(1)}));
        state.PauseTiming();
        // An entry as large as the cache budget goes in between lookups, untimed, so that a name
        // drawn again does not find its member still cached.
        server.cache_member("evict", std::make_shared<const std::string>(pq::kMemberCacheBudget, 'x'));
        state.ResumeTiming();
    }
}

void BM_PlainLibzip(benchmark::State& state) {
    auto& f = fixture();
    int err = 0;
    zip_t* z = zip_open((f.active / "texlive-cache.zip").c_str(), ZIP_RDONLY, &err);
    // The same seed as BM_SchemeUncachedLookup, so both ask for the same members in the same
    // order.
    std::mt19937 rng(3);
    // 64 KiB is more than the largest member's 5,120 bytes, so one read can take a member whole.
    std::string buf(1 << 16, '\0');
    for (auto _ : state) {
        const std::string p = member_path(rng).substr(1);
        const zip_int64_t i = zip_name_locate(z, p.c_str(), 0);
        zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        benchmark::DoNotOptimize(zip_fread(file, buf.data(), buf.size()));
        zip_fclose(file);
    }
    // Closes the archive without writing anything back.
    zip_discard(z);
}

// Linux gives this value in kilobytes. It is a high-water mark that does not fall when memory is
// freed, so a difference shows only growth beyond the earlier peak.
long max_rss_kb(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

// A 200 MB release installed over loopback HTTPS (hashing while it streams to disk), beside
// curl -o of the same file followed by sha256sum. Reports wall time and the peak RSS growth of
// this process (ours) or the children's peak (curl, sha256sum).
void BM_Install200MB(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("norvex-install-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path big = root / "texlive-cache.zip";
    {
        // The enclosing block closes the stream, which flushes the file before the host is given
        // its path.
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 rng(7);
        std::string chunk(1 << 20, '\0');
        for (int i = 0; i < 200; ++i) {
            // Random bytes, eight at a time, so the content barely compresses. 200 chunks of 1 MiB
            // make 209,715,200 bytes.
            for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
                const auto v = rng();
                std::memcpy(chunk.data() + j, &v, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    pq::testing::ReleaseHost host;
    pq::testing::Release r;
    r.editor_zip = pq::testing::make_zip({{"editor.html", "x"}});
    // Passed as a path, so this function does not hold the 200 MB itself, which would lift the
    // memory peak before the measurement starts.
    r.texlive_file = big.string();
    host.set(r);
    host.start();
    const auto routing = host.routing();
    // Stays in force beyond this function's own calls, so it is taken back after the loop. The
    // certificate is also written to a file because curl reads it from there.
    norvex::base::http::set_routing(routing);
    std::ofstream(root / "ca.pem") << routing.ca_pem;
    const bool ours = state.range(0) == 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const long rss0 = max_rss_kb(RUSAGE_SELF);
        if (ours) {
            pq::PluginEnv env;
            env.app_data = [root] { return root / "appdata"; };
            std::atomic<bool> busy{false};
            pq::install(busy, env);
            state.counters["peak_rss_growth_MB"] = static_cast<double>(max_rss_kb(RUSAGE_SELF) - rss0) / 1024.0;
        } else {
            const std::string cmd = fmt::format(
                "curl -s --cacert {0}/ca.pem --connect-to {1} -o {0}/curl.zip "
                "https://objects.releases.norvex.app/files/texlive-cache.zip && sha256sum {0}/curl.zip >/dev/null",
                root.string(), routing.connect_to.front());
            if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
            // For children this is the largest single process that has been waited for, not the
            // sum of curl and sha256sum.
            state.counters["children_peak_rss_MB"] = static_cast<double>(max_rss_kb(RUSAGE_CHILDREN)) / 1024.0;
        }
        // The benchmark is registered with manual time, so the time reported is the one set here.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    norvex::base::http::set_routing(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

// Comes first because benchmarks run in the order of registration: the large fixture is not yet
// built and has not raised the memory peak that this one compares against. Argument 0 is our
// installer, 1 is curl.
BENCHMARK(BM_Install200MB)->Arg(0)->Arg(1)->ArgNames({"curl"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchemeCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchemeWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemeUncachedLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLibzip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
