// The editor plug-in's scheme lookups on a 20,000-member archive, cold (a fresh server opens
// and verifies the archive, then reads the member) and warm (the member cache answers), beside
// plain libzip reads of the same members from an archive opened once.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include <unistd.h>
#include "plugin_quindral/serve.hpp"
#include "plugin_quindral/testing/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pq = norvex::plugin_quindral;

constexpr int kMembers = 20'000;

struct Fixture {
    fs::path root = fs::temp_directory_path() / ("norvex-editor-bench-" + std::to_string(::getpid()));
    fs::path active = root / "active";
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Fixture() {
        std::vector<pq::testing::ZipMember> members;
        members.reserve(kMembers);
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

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string member_path(std::mt19937& rng) {
    return fmt::format("/cache/file{:05}.tfm", std::uniform_int_distribution<int>(0, kMembers - 1)(rng));
}

void BM_SchemeCold(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 rng(1);
    for (auto _ : state) {
        pq::ArchiveServer server;
        benchmark::DoNotOptimize(pq::serve_texlive_cache(server, f.active, member_path(rng)));
    }
}

void BM_SchemeWarm(benchmark::State& state) {
    auto& f = fixture();
    pq::ArchiveServer server;
    std::mt19937 rng(2);
    for (int i = 0; i < 2000; ++i) pq::serve_texlive_cache(server, f.active, member_path(rng));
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
        benchmark::DoNotOptimize(server.find_archive_member(f.active / "texlive-cache.zip", {p.substr(1)}));
        state.PauseTiming();
        server.cache_member("evict", std::make_shared<const std::string>(pq::kMemberCacheBudget, 'x'));
        state.ResumeTiming();
    }
}

void BM_PlainLibzip(benchmark::State& state) {
    auto& f = fixture();
    int err = 0;
    zip_t* z = zip_open((f.active / "texlive-cache.zip").c_str(), ZIP_RDONLY, &err);
    std::mt19937 rng(3);
    std::string buf(1 << 16, '\0');
    for (auto _ : state) {
        const std::string p = member_path(rng).substr(1);
        const zip_int64_t i = zip_name_locate(z, p.c_str(), 0);
        zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        benchmark::DoNotOptimize(zip_fread(file, buf.data(), buf.size()));
        zip_fclose(file);
    }
    zip_discard(z);
}

}  // namespace

BENCHMARK(BM_SchemeCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SchemeWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemeUncachedLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLibzip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
