// Reading a 2 MiB arXiv listing feed beside `xmllint --stream --noout` of the same file, and
// unpacking the text of a 10 MB TeX source archive beside `tar xzf` of it, in the same run.
// Both baselines are whole processes started per iteration (what a user would run), so their
// figures include a process start of a few milliseconds; ours reads the same file from disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "bench/bench_support.hpp"
#include "core/feeds/feed_parse.hpp"
#include "core/sources/tex_archive_writer_test_support.hpp"
#include "core/sources/tex_source.hpp"

namespace {

namespace fs = std::filesystem;

// Generates a listing feed and a TeX source archive in a temporary directory, then times the
// library's reading of each against a command-line tool on the same file. The two benchmarks share
// one set of fixtures, built on first use and deleted at process exit. Each passes two lambdas to
// the compare helper, ours and the baseline, and publishes a figure from ours as a counter.
struct Fixtures {
    fs::path dir, rss, archive, unpack;
    size_t items = 0;
    ~Fixtures() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Fixtures() {
        std::string tmpl = (fs::temp_directory_path() / "norvex-feeds-bench-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable buffer rather than a
        // literal.
        dir = mkdtemp(tmpl.data());
        rss = dir / "listing.rss";
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "version=\"2.0\"><channel><title>cs.LG updates on arXiv.org</title>";
        // The size is tested before an item is added, so the 4096 spare bytes absorb the last item
        // and the closing tags, keeping the file under 2 MiB.
        while (s.size() < (2u << 20) - 4096) {
            std::string id = "2401." + std::to_string(10000 + items);
            s += "<item><title>On the spectral gap of random graphs, part " + std::to_string(items) +
                 "</title><link>https://arxiv.org/abs/" + id + "</link><description>arXiv:" + id +
                 "v1 Announce Type: new Abstract: We study the spectral gap of random regular graphs &amp; "
                 "show that it is close to optimal with high probability, improving earlier bounds.</description>"
                 "<guid isPermaLink=\"false\">oai:arXiv.org:" + id + "v1</guid><category>cs.LG</category>"
                 "<dc:creator>Ada Lovelace, Kurt G\\\"odel, Emmy Noether</dc:creator>"
                 "<pubDate>Mon, 15 Jan 2024 00:00:00 -0500</pubDate></item>\n";
            ++items;
        }
        // Without the closing tags xmllint would reject the feed, and run_or_die would end the
        // run.
        s += "</channel></rss>\n";
        std::FILE* f = std::fopen(rss.c_str(), "wb");
        std::fwrite(s.data(), 1, s.size(), f);
        // Closing flushes the buffered tail, which file_size and both readers depend on.
        std::fclose(f);

        archive = dir / "src.tar.gz";
        std::vector<norvex::core::testing_support::TarMember> members;
        std::string body;
        while (body.size() < 50000) body += "We prove the bound \\cite{a} in Section~\\ref{s}. % a note\n";
        for (int i = 0; i < 200; ++i) members.emplace_back("sec/part" + std::to_string(i) + ".tex", body);
        norvex::core::testing_support::write_tar(archive, members, true);
        unpack = dir / "unpacked";
        std::fprintf(stderr, "fixtures: %s %.2f MiB (%zu items), %s %.2f MB\n", rss.c_str(),
                     fs::file_size(rss) / 1048576.0, items, archive.c_str(), fs::file_size(archive) / 1e6);
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

void run_or_die(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        // std::exit still destroys statics, so the fixture directory is removed on this path too.
        std::exit(1);
    }
}

void BM_ParseArxivRss(benchmark::State& state) {
    auto& fx = fixtures();
    size_t entries = 0;
    norvex::bench::compare(
        state,
        [&] {
            auto feed = norvex::core::parse_feed(norvex::base::read_file(fx.rss));
            entries = feed.entries.size();
        },
        [&] { run_or_die("xmllint --stream --noout " + fx.rss.string()); });
    // A parser that dropped items would look faster, so the count from the last run must match the
    // number generated.
    if (entries != fx.items) state.SkipWithError("entry count differs");
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ParseArxivRss)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TexUnpack(benchmark::State& state) {
    auto& fx = fixtures();
    size_t chars = 0;
    norvex::bench::compare(
        state, [&] { chars = norvex::core::extract_tex_text(fx.archive).text.size(); },
        [&] {
            fs::remove_all(fx.unpack);
            // tar -C needs an existing directory, so it is recreated empty after the removal.
            fs::create_directories(fx.unpack);
            run_or_die("tar xzf " + fx.archive.string() + " -C " + fx.unpack.string());
        });
    state.counters["text_MB"] = static_cast<double>(chars) / 1e6;
}
BENCHMARK(BM_TexUnpack)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
