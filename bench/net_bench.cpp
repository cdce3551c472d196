// QUIC loopback throughput on one stream beside a plain TCP loopback transfer of the same bytes,
// both on one thread in the same run, reported as a ratio (QUIC / TCP); the same stream through a
// relay beside the direct path, reported as relayed / direct; and a blob download over QUIC
// loopback into a blob store beside b3sum and cp of the same file, also as ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/crypto/blake3.hpp"
#include "net/blobs/download.hpp"
#include "net/blobs/provider.hpp"
#include "net/core/router.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/relay/server.hpp"
#include "net/relay/test_ca.hpp"

namespace {

using namespace norvex::net;
using Clock = std::chrono::steady_clock;

// The senders write whole chunks and Sink accepts exactly kBytes, so kBytes must stay a multiple
// of kChunk: 256 MiB in 1 MiB chunks is 256 writes. With a remainder the loops would overshoot and
// Sink would throw.
constexpr std::size_t kBytes = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;

// A fresh identity bound to a free port on loopback.
quic::EndpointOptions loopback_options() {
    quic::EndpointOptions o(SecretKey::generate());
    o.bind = {DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
    return o;
}

// Starts the coroutine made by `make`, turns the event loop on this thread until it ends, then
// passes on its exception, if any. `make` is held by value because a lambda coroutine reaches its
// captures through the lambda object, which therefore has to outlive the coroutine. The callers'
// locals captured by reference stay valid too, as the call returns only after `done` is set.
template <typename F>
void run_until_done(asio::io_context& io, F make) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    while (!done) {
        io.run_one();
    }
    // An io_context that runs out of work is left stopped, and the next call on the same `io`
    // would run nothing without this. It comes before the rethrow so that a failed run leaves the
    // loop usable too.
    io.restart();
    if (error) std::rethrow_exception(error);
}

// Reads one stream to its end and checks the byte count. The receiver does the closing: the sender
// waits in closed(), so its clock stops only after everything was read, and no close from the
// sending side cuts off data still in flight.
class Sink final : public ProtocolHandler {
public:
    std::string debug_name() const override { return "Sink"; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> c) override {
        auto in = co_await c->accept_uni();
        Bytes buf(256 * 1024);
        std::size_t total = 0;
        while (auto n = co_await in.read(buf)) total += *n;
        if (total != kBytes) throw std::runtime_error("short transfer");
        c->close(0, "done");
    }
};

double quic_seconds(asio::io_context& io) {
    double seconds = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto server = co_await quic::bind_endpoint(io, loopback_options());
        auto client = co_await quic::bind_endpoint(io, loopback_options());
        auto router = RouterBuilder(server).accept("bench/sink", std::make_shared<Sink>()).spawn();
        auto conn = co_await client->connect(server->node_addr(), "bench/sink");
        Bytes chunk(kChunk, 0x5a);
        // Binding and connecting are already done, and shutting down comes after the clock stops,
        // so this times the stream without its setup.
        auto start = Clock::now();
        auto out = co_await conn->open_uni();
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
            co_await out.write_all(chunk);
        }
        // The sink's read loop ends at the end of the stream; without finish() it would go on
        // waiting for more.
        out.finish();
        co_await conn->closed();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        co_await router.shutdown();
        co_await client->close();
    });
    return seconds;
}

double tcp_seconds(asio::io_context& io) {
    double seconds = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        using asio::ip::tcp;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        bool received = false;
        auto reader = [&]() -> asio::awaitable<void> {
            tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
            Bytes buf(256 * 1024);
            std::size_t total = 0;
            asio::error_code ec;
            while (total < kBytes) {
                total += co_await peer.async_read_some(
                    asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
            received = total == kBytes;
        };
        // The reader holds references to this coroutine's locals, so this coroutine must not end
        // before the reader is finished with them. Setting `received` is the reader's last use of
        // them, and the loop below waits for it.
        asio::co_spawn(io, reader(), asio::detached);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        Bytes chunk(kChunk, 0x5a);
        auto start = Clock::now();
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
            co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
        }
        // A completed write only means the kernel took the bytes, so the clock runs on until the
        // reader has counted them all. Each wait also gives the thread to the reader; polling
        // every 100 microseconds adds little to a transfer of 256 MiB.
        while (!received) {
            asio::steady_timer t(io, std::chrono::microseconds(100));
            co_await t.async_wait(asio::use_awaitable);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    return seconds;
}

void BM_QuicVsTcpLoopbackOneStream(benchmark::State& state) {
    asio::io_context io;
    double quic = 0;
    double tcp = 0;
    for (auto _ : state) {
        quic += quic_seconds(io);
        tcp += tcp_seconds(io);
    }
    // Bytes and seconds are both totals over the iterations: 3 iterations move 768 MiB over each
    // transport, so 1.5 s of QUIC gives 512 MiB/s. With equal bytes the throughput ratio is the
    // ratio of times inverted: 1.5 s for QUIC against 0.75 s for TCP gives 0.5.
    const double mib = static_cast<double>(kBytes) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["quic_MiBps"] = mib / quic;
    state.counters["tcp_MiBps"] = mib / tcp;
    state.counters["quic_over_tcp"] = tcp / quic;
}
BENCHMARK(BM_QuicVsTcpLoopbackOneStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// A fresh connection's first bytes: `n` bytes on one bidirectional stream, answered by one byte,
// the handshake included, beside the same exchange over a fresh TCP connection. What it shows
// is how long slow start, acknowledgements and timers keep a short transfer waiting, which the
// bulk rate above cannot.

class Answer final : public ProtocolHandler {
public:
    std::string debug_name() const override { return "Answer"; }
    // Reads until the client finishes its half of the stream, then sends one byte. Closing is left
    // to the client, because a QUIC close abandons data not yet delivered and the answer could be
    // lost.
    asio::awaitable<void> accept(std::shared_ptr<Connection> c) override {
        auto bi = co_await c->accept_bi();
        Bytes buf(256 * 1024);
        while (co_await bi.recv.read(buf)) {
        }
        const Bytes done{1};
        co_await bi.send.write_all(done);
        bi.send.finish();
        co_await c->closed();
    }
};

double fresh_quic_seconds(asio::io_context& io, std::size_t n) {
    double seconds = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto server = co_await quic::bind_endpoint(io, loopback_options());
        auto client = co_await quic::bind_endpoint(io, loopback_options());
        auto router = RouterBuilder(server).accept("bench/answer", std::make_shared<Answer>()).spawn();
        const Bytes body(n, 0x5a);
        // The clock starts before connect, unlike in quic_seconds, so the handshake counts, while
        // binding the endpoints and filling the body do not. It stops once the answer byte is
        // read, before any closing.
        const auto start = Clock::now();
        auto conn = co_await client->connect(server->node_addr(), "bench/answer");
        auto bi = co_await conn->open_bi();
        co_await bi.send.write_all(body);
        bi.send.finish();
        std::uint8_t done = 0;
        if (co_await bi.recv.read(std::span(&done, 1)) != std::optional<std::size_t>(1)) {
            throw std::runtime_error("no answer");
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        conn->close(0, "done");
        co_await router.shutdown();
        co_await client->close();
    });
    return seconds;
}

double fresh_tcp_seconds(asio::io_context& io, std::size_t n) {
    double seconds = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        using asio::ip::tcp;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto answer = [&]() -> asio::awaitable<void> {
            tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
            Bytes buf(256 * 1024);
            // The client keeps its side open while it waits for the answer, so there is no end of
            // stream to read up to: the end of the body is known from its length n alone.
            std::size_t total = 0;
            while (total < n) total += co_await peer.async_read_some(asio::buffer(buf), asio::use_awaitable);
            const std::uint8_t done = 1;
            co_await asio::async_write(peer, asio::buffer(&done, 1), asio::use_awaitable);
        };
        asio::co_spawn(io, answer(), asio::detached);
        const Bytes body(n, 0x5a);
        const auto start = Clock::now();
        tcp::socket client(io);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer(body), asio::use_awaitable);
        std::uint8_t done = 0;
        co_await asio::async_read(client, asio::buffer(&done, 1), asio::use_awaitable);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    return seconds;
}

void BM_FreshQuicFrameVsTcp(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    double quic = 0;
    double tcp = 0;
    for (auto _ : state) {
        quic += fresh_quic_seconds(io, n);
        tcp += fresh_tcp_seconds(io, n);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["quic_ms"] = quic / it * 1e3;
    state.counters["tcp_ms"] = tcp / it * 1e3;
    // A ratio of times here, not of throughputs as in the benchmark above, so it reads the other
    // way: 6 ms for QUIC against 3 ms for TCP gives 2, and above 1 QUIC is the slower.
    state.counters["quic_over_tcp"] = quic / tcp;
}
BENCHMARK(BM_FreshQuicFrameVsTcp)->Arg(247'000)->Arg(100'000'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---------------------------------------------------------------------------------------------
// Relayed against direct: the same one-stream transfer between two endpoints, once through a
// relay (its own thread, as a separate process would have its own core) with direct paths off,
// once on the direct loopback path. Both endpoints share the benchmark's thread either way.

// A relay on 127.0.0.1 running on a thread of its own until the object goes away.
class BenchRelay {
public:
    // The order matters: the port for the URL is known only once the server has started, and the
    // thread comes last so that it does not run io_ while the members are still being set.
    BenchRelay() : cert_(relay::make_test_certificate({"127.0.0.1"})) {
        relay::ServerOptions o;
        o.cert_pem = cert_.cert_pem;
        o.key_pem = cert_.key_pem;
        o.allow_open = true;
        server_ = relay::Server::start(io_, std::move(o));
        url_ = RelayUrl{"https://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + "/"};
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BenchRelay() {
        // The server is stopped on the thread that runs it, then the loop, so that run() returns.
        // The join must come before the members go away: destroying a std::thread that is still
        // joinable ends the program, and io_ is in use until then.
        asio::post(io_, [this] { server_->stop(); io_.stop(); });
        thread_.join();
    }
    const RelayUrl& url() const { return url_; }
    const std::string& ca_pem() const { return cert_.ca_pem; }

private:
    // Declared first so that it is destroyed last, after server_, which was started on it.
    asio::io_context io_;
    relay::TestCertificate cert_;
    std::shared_ptr<relay::Server> server_;
    RelayUrl url_;
    std::thread thread_;
};

// A null `via` gives the same options as loopback_options. Otherwise direct paths are off, so
// traffic has to go through the relay, and the relay's test CA is added as trusted, since a
// certificate made at run time is in no system store.
quic::EndpointOptions bench_options(const BenchRelay* via) {
    quic::EndpointOptions o(SecretKey::generate());
    o.bind = {DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
    if (via) {
        o.direct_paths = false;
        o.relay.url = via->url();
        o.relay.extra_trust_pem = {via->ca_pem()};
    }
    return o;
}

double one_stream_seconds(asio::io_context& io, const BenchRelay* via) {
    double seconds = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto server = co_await quic::bind_endpoint(io, bench_options(via));
        auto client = co_await quic::bind_endpoint(io, bench_options(via));
        asio::steady_timer wait(io);
        // A relayed run waits until both endpoints report their relay connection, which keeps that
        // setup out of the timing; a direct run has a null `via` and skips the loop.
        while (via && (server->relay_status().state != RelayStatus::State::Connected ||
                       client->relay_status().state != RelayStatus::State::Connected)) {
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(asio::use_awaitable);
        }
        auto router = RouterBuilder(server).accept("bench/sink", std::make_shared<Sink>()).spawn();
        auto conn = co_await client->connect(server->node_addr(), "bench/sink");
        // Checks the path in both cases: if a relay was given but the path is direct, false is
        // compared with true and this throws. Without it the two figures could silently measure
        // the same route.
        if ((conn->path().kind == PathInfo::Kind::Relayed) != (via != nullptr)) {
            throw std::runtime_error("the transfer took the wrong path");
        }
        Bytes chunk(kChunk, 0x5a);
        auto start = Clock::now();
        auto out = co_await conn->open_uni();
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
            co_await out.write_all(chunk);
        }
        out.finish();
        co_await conn->closed();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        co_await router.shutdown();
        co_await client->close();
    });
    return seconds;
}

void BM_RelayedVsDirectOneStream(benchmark::State& state) {
    asio::io_context io;
    BenchRelay relay;
    double relayed = 0;
    double direct = 0;
    for (auto _ : state) {
        relayed += one_stream_seconds(io, &relay);
        direct += one_stream_seconds(io, nullptr);
    }
    const double mib = static_cast<double>(kBytes) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["relayed_MiBps"] = mib / relayed;
    state.counters["direct_MiBps"] = mib / direct;
    // Equal bytes again, so the times are inverted: 4 s relayed against 2 s direct gives 0.5.
    state.counters["relayed_over_direct"] = direct / relayed;
}
BENCHMARK(BM_RelayedVsDirectOneStream)->Unit(benchmark::kMillisecond)->Iterations(3);
// Blob download ------------------------------------------------------------------------------
// One blob served from a provider store and downloaded into a fresh store over QUIC on
// 127.0.0.1 (hashing, writing, fsync and rename included), beside `b3sum --num-threads 1` of
// the provider's file and `cp` of it (and `cp` followed by `sync` of the copy, since the download
// syncs its blob), interleaved in each iteration. Ratios are throughputs, ours over the
// baseline's.

namespace blob_bench {

namespace fs = std::filesystem;
namespace blobs = norvex::net::blobs;

// A provider store holding one blob of `size` pseudo-random bytes, made once per size.
struct Fixture {
    fs::path root;
    blobs::Hash hash;
    std::uint64_t size = 0;

    fs::path provider_dir() const { return root / "provider"; }
    fs::path file() const { return provider_dir() / "data" / hash.hex(); }

    explicit Fixture(std::uint64_t n) : size(n) {
        std::string tmpl = (fs::temp_directory_path() / "norvex-bench-XXXXXX").string();
        // mkdtemp replaces the X's in tmpl in place, so the name is usable only after the call.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        fs::create_directories(provider_dir() / "data");
        // Written straight into the store's folder; opening the store hashes and indexes it.
        const fs::path staging = root / "staging";
        // The final name is the hash, known only after the last byte, so the data goes to a
        // staging file first. It lies under the same root, which lets the last step be a rename
        // and not a copy.
        std::ofstream out(staging, std::ios::binary);
        norvex::base::crypto::Blake3 hasher;
        std::vector<std::uint64_t> buf(1 << 17);
        // The xorshift state must not start at zero, which would produce nothing but zeros. The
        // start value is fixed, so a given size yields the same bytes and hash each time.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (std::uint64_t written = 0; written < n;) {
            for (auto& w : buf) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            // The buffer holds 131,072 words of 8 bytes, 1 MiB, and the last round writes only
            // what is missing: for 100,000,000 bytes, 95 full buffers make 99,614,720 and the 96th
            // supplies 385,280.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() * 8, n - written));
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf.data()), take);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(take));
            hasher.update(bytes);
            written += take;
        }
        // Closing flushes the stream's buffer, so this has to come before the file takes the name
        // the store looks for.
        out.close();
        hash = blobs::Hash(hasher.finalize());
        fs::rename(staging, file());
    }
    ~Fixture() {
        // The error_code overload reports a failure without throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Wall time of one shell command, the shell's own start included. A non-zero exit throws, so a
// missing b3sum or a failed cp does not pass for a very fast baseline.
double command_seconds(const std::string& cmd) {
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Provider final : public ProtocolHandler {
public:
    explicit Provider(std::shared_ptr<blobs::BlobStore> store) : store_(std::move(store)) {}
    std::string debug_name() const override { return "BenchBlobs"; }
    asio::awaitable<void> accept(std::shared_ptr<Connection> c) override {
        co_await blobs::serve_provider(std::move(c), store_, hook_);
    }

private:
    std::shared_ptr<blobs::BlobStore> store_;
    std::shared_ptr<const blobs::ProviderHook> hook_ = std::make_shared<const blobs::ProviderHook>(
        [](blobs::ProviderRequest) -> asio::awaitable<blobs::Verdict> { co_return blobs::Verdict::Allow; });
};

struct Times {
    double ours = 0, b3sum = 0, cp = 0, cp_sync = 0;
};

void run_once(asio::io_context& io, const Fixture& f, int iteration, Times& t) {
    // A new folder per iteration gives an empty store, so the blob is really transferred each
    // time.
    const fs::path client_dir = f.root / ("client-" + std::to_string(iteration));
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto provider_store = co_await blobs::BlobStore::open_dir(f.provider_dir());
        auto client_store = co_await blobs::BlobStore::open_dir(client_dir);
        auto server = co_await quic::bind_endpoint(io, loopback_options());
        auto client = co_await quic::bind_endpoint(io, loopback_options());
        auto router = RouterBuilder(server)
                          .accept(std::string(blobs::kBlobsAlpn), std::make_shared<Provider>(provider_store))
                          .spawn();
        auto conn = co_await client->connect(server->node_addr(), std::string(blobs::kBlobsAlpn));
        // Opening the stores, which for the provider includes hashing the blob, and connecting are
        // done by now; only the download is timed.
        const auto start = Clock::now();
        co_await blobs::download(conn, *client_store, f.hash);
        t.ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (co_await client_store->size_of(f.hash) != f.size) throw std::runtime_error("download incomplete");
        // The connection handle goes first, then the router and the client endpoint, and the
        // stores last, since the provider serves from one of them until the router is down.
        conn.reset();
        co_await router.shutdown();
        co_await client->close();
        co_await client_store->shutdown();
        co_await provider_store->shutdown();
    });
    // The folder may go only now that the coroutine has shut its store down; removing it keeps
    // disk use from growing with the iterations.
    fs::remove_all(client_dir);

    // Quoted by appending: g++ 12 warns about `"'" + …` in an optimised build.
    const auto quoted = [](const fs::path& p) {
        std::string q = "'";
        q += p.string();
        q += '\'';
        return q;
    };
    const std::string file = quoted(f.file());
    t.b3sum += command_seconds("b3sum --num-threads 1 --no-names " + file + " > /dev/null");
    const std::string copy = quoted(f.root / "copy");
    t.cp += command_seconds("cp " + file + " " + copy);
    // Removed so that the next cp creates its file, as this one did, and does not overwrite one.
    fs::remove(f.root / "copy");
    // The download ends with an fsync of the blob; cp alone leaves its copy in the page cache.
    t.cp_sync += command_seconds("cp " + file + " " + copy + " && sync " + copy);
    fs::remove(f.root / "copy");
}

void BM_BlobDownloadVsB3sumAndCp(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    Fixture f(size);
    asio::io_context io;
    Times t;
    int i = 0;
    for (auto _ : state) run_once(io, f, i++, t);
    // The sizes are decimal and the units binary: 100,000,000 bytes is about 95.4 MiB, so 3
    // iterations count about 286 MiB.
    const double mib = static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["ours_MiBps"] = mib / t.ours;
    state.counters["b3sum_MiBps"] = mib / t.b3sum;
    state.counters["cp_MiBps"] = mib / t.cp;
    state.counters["cp_sync_MiBps"] = mib / t.cp_sync;
    // Above 1 the download was the faster: 0.2 s for b3sum against 0.25 s for the download gives
    // 0.8.
    state.counters["ours_over_b3sum"] = t.b3sum / t.ours;
    state.counters["ours_over_cp"] = t.cp / t.ours;
    state.counters["ours_over_cp_sync"] = t.cp_sync / t.ours;
}
// The baselines run in child processes, whose work does not show in this thread's CPU time, so the
// benchmark goes by wall time.
BENCHMARK(BM_BlobDownloadVsB3sumAndCp)
    ->Arg(100'000'000)
    ->Arg(1'000'000'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace blob_bench

}  // namespace

BENCHMARK_MAIN();
