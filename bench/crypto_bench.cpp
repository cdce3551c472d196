// Cryptographic base: BLAKE3 over a 1 GiB file beside b3sum in the same run, Ed25519 signing
// and verification, and the cost of a key-agreement path update for 100 and 1,000 members.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/ed25519.hpp"
#include "quorrim/cgka.hpp"

namespace {

using namespace norvex;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// The shared 1 GiB input, written once per run into a private temporary folder.
struct BigFile {
    std::filesystem::path dir, path;
    BigFile() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "norvex-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        path = dir / "input.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<std::uint64_t> buf(1 << 17);
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (std::size_t written = 0; written < kFileBytes; written += buf.size() * 8) {
            for (auto& w : buf) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            std::fwrite(buf.data(), 8, buf.size(), f);
        }
        std::fclose(f);
    }
    ~BigFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

BigFile& big_file() {
    static BigFile f;
    return f;
}

std::string expected_hex;

std::string hash_file(bool parallel) {
    const int fd = ::open(big_file().path.c_str(), O_RDONLY);
    void* p = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ::madvise(p, kFileBytes, MADV_SEQUENTIAL);
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(p), kFileBytes);
    const auto d = parallel ? base::crypto::blake3_parallel(data) : base::crypto::blake3(data);
    ::munmap(p, kFileBytes);
    ::close(fd);
    return base::codec::encode_hex(d);
}

std::string b3sum(const char* args) {
    const std::string cmd = std::string("b3sum --no-names ") + args + " '" + big_file().path.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) std::abort();
    ::pclose(p);
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void check(benchmark::State& state, const std::string& hex) {
    if (expected_hex.empty()) expected_hex = hex;
    if (hex != expected_hex) state.SkipWithError("digests disagree");
}

void BM_Blake3File(benchmark::State& state) {
    big_file();
    for (auto _ : state) check(state, hash_file(true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
void BM_B3sumFile(benchmark::State& state) {
    big_file();
    for (auto _ : state) check(state, b3sum(""));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
void BM_Blake3File_OneThread(benchmark::State& state) {
    big_file();
    for (auto _ : state) check(state, hash_file(false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
void BM_B3sumFile_OneThread(benchmark::State& state) {
    big_file();
    for (auto _ : state) check(state, b3sum("--num-threads 1"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// The runs do not alternate: the benchmarks run in this order, each one's iterations back to
// back, so b3sum's three runs come first and ours follow straight after them, then the same for
// one thread. Each pair sits close in time, so load from other processes changes little
// between its two sides, but a change of load within a pair shows in its ratio.
BENCHMARK(BM_B3sumFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3File)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumFile_OneThread)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3File_OneThread)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Ed25519Sign(benchmark::State& state) {
    const auto key = base::crypto::Ed25519SigningKey::generate();
    std::vector<std::uint8_t> msg(64, 7);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(msg));
    state.SetItemsProcessed(state.iterations());
}
void BM_Ed25519Verify(benchmark::State& state) {
    const auto key = base::crypto::Ed25519SigningKey::generate();
    std::vector<std::uint8_t> msg(64, 7);
    const auto sig = key.sign(msg);
    for (auto _ : state) benchmark::DoNotOptimize(base::crypto::ed25519_verify(key.public_key(), msg, sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Ed25519Verify);

struct Group {
    base::crypto::Ed25519SigningKey creator = base::crypto::Ed25519SigningKey::generate();
    quorrim::MemberId creator_id{creator.public_key()};
    quorrim::DocumentId doc{base::crypto::Ed25519SigningKey::generate().public_key()};
    std::optional<quorrim::Cgka> state;
    std::optional<quorrim::Cgka> member_view;  // the last member's copy
    quorrim::ShareSecretKey last_secret = quorrim::ShareSecretKey::generate();

    explicit Group(std::size_t members) {
        auto leaf = quorrim::ShareSecretKey::generate();
        const auto init = mintrel_crypto::sign_record(
            creator, quorrim::CgkaOperation{quorrim::CgkaAdd{creator_id, leaf.share_key(), 0, {}, {}, doc}});
        state = quorrim::Cgka::new_from_init_add(doc, creator_id, leaf.share_key(), init);
        state->owner_secret_keys.insert_or_assign(leaf.share_key(), leaf);
        quorrim::MemberId last{};
        for (std::size_t i = 1; i < members; ++i) {
            last = quorrim::MemberId{base::crypto::Ed25519SigningKey::generate().public_key()};
            last_secret = quorrim::ShareSecretKey::generate();
            state->add(last, last_secret.share_key(), creator);
        }
        update();
        member_view = state->with_new_owner(last, {{last_secret.share_key(), last_secret}});
    }
    quorrim::SharedOperation update() {
        const auto k = quorrim::ShareSecretKey::generate();
        return state->update(k.share_key(), k, creator).second;
    }
};

// Making a fresh path: ratchet up the tree and seal each new secret to the other side's
// resolution, then sign the operation.
void BM_CgkaUpdate(benchmark::State& state) {
    Group g(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g.update());
}
// Receiving that update and deriving the new root secret as another member.
void BM_CgkaReceiveUpdate(benchmark::State& state) {
    Group g(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const auto op = g.update();
        state.ResumeTiming();
        g.member_view->apply_operation(op);
        benchmark::DoNotOptimize(g.member_view->tree_secret());
    }
}
BENCHMARK(BM_CgkaUpdate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CgkaReceiveUpdate)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each run's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        auto a = reporter.seconds.find(ours), b = reporter.seconds.find(theirs);
        if (a == reporter.seconds.end() || b == reporter.seconds.end() || a->second <= 0) return;
        std::printf("throughput ratio %s / %s: %.2f\n", ours, theirs, b->second / a->second);
    };
    ratio("BM_Blake3File/iterations:3/real_time", "BM_B3sumFile/iterations:3/real_time");
    ratio("BM_Blake3File_OneThread/iterations:2/real_time", "BM_B3sumFile_OneThread/iterations:2/real_time");
    benchmark::Shutdown();
    return 0;
}
