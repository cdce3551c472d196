// The peer-to-peer node's costs, each beside a baseline measured in the same run:
// - a plain share of 10,000 papers synced from empty over QUIC loopback (time, rounds, bytes)
//   beside the document's saved bytes sent as one frame over one QUIC stream, and beside one
//   load of those bytes;
// - a save of the membership state beside a raw write and fsync of the same bytes;
// - a save per encryption beside one batched encryption of the same contents;
// - an end-to-end-encrypted project of 10,000 papers taken in from empty by an invited member
//   over QUIC loopback beside the document's saved bytes over one QUIC stream, and beside one
//   load of those bytes;
// - a 100 MB blob fetched by a member into a PDF file from a provider in a process of its own,
//   and from one in the member's process on its thread, beside `b3sum` and `cp` of the same bytes
//   and beside its bytes over one QUIC stream each way, with the memory's rise during the fetch;
// - d new commits on the host of an encrypted project both devices hold at 10,000 commits: the
//   member's session over QUIC, and the coded symbols, summary records and rounds its document
//   sync exchanges, beside d;
// - a member 1,000 to 12,000 commits behind catching up (over repeated syncs where one session
//   cannot fetch it all) beside the bytes it lacked over one QUIC stream, with what it wrote and
//   its memory's rise beside its final kv.bin.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/codec/record.hpp"
#include "base/files.hpp"
#include "bench/bench_support.hpp"
#include "mintrel/engine.hpp"
#include "net/blobs/store.hpp"
#include "net/blobs/ticket.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/host_sync.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/engine/session.hpp"
#include "p2p/node/binding.hpp"
#include "p2p/node/doc_sync.hpp"
#include "p2p/node/frames.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = norvex::share::model;
namespace p2p = norvex::p2p;
namespace net = norvex::net;
using Clock = std::chrono::steady_clock;

template <typename F>
void run_until_done(asio::io_context& io, F make) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    // The io_context runs out of work for a moment while a job is handed between the pool and
    // it; run_one then returns at once, so a stopped context is restarted rather than spun on.
    while (!done) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    io.restart();
    if (error) std::rethrow_exception(error);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The second baseline of the first syncs: one load of the saved bytes, `times` times over, in
// seconds in all. Taken after the syncs, so that the memory it leaves with the allocator does
// not serve a sync.
double load_seconds(const std::vector<std::uint8_t>& saved, int times) {
    double s = 0;
    for (int i = 0; i < times; ++i) {
        const auto t0 = Clock::now();
        auto doc = norvex::automerge::Document::load(saved);
        s += seconds_since(t0);
        benchmark::DoNotOptimize(doc);
    }
    return s;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "p2p-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

model::SharedProject library(std::size_t papers) {
    model::SharedProject p;
    p.share_id = "bench-share";
    p.name = "Benchmark library";
    for (std::size_t i = 0; i < papers; ++i) {
        model::SharedPaper x;
        x.source_id = "arxiv:2401." + std::to_string(10000 + i);
        x.version = 1;
        x.published = "2024-01-15";
        x.title = "Paper number " + std::to_string(i) + " on a subject";
        x.summary = "A summary of a few words for paper " + std::to_string(i) + ".";
        x.authors = {"Ada Lovelace", "Grace Hopper"};
        x.tags = {"ml"};
        x.author_orcids = {std::nullopt, std::nullopt};
        p.papers.push_back(std::move(x));
    }
    return p;
}

// A document whose one change sets its name.
norvex::automerge::Document named_doc(const std::string& name) {
    norvex::automerge::Document doc;
    {
        auto tx = doc.transaction();
        tx.put(norvex::automerge::ObjId::root(), "name", norvex::automerge::Scalar::str(name));
        tx.commit(1'700'000'000);
    }
    return doc;
}

asio::awaitable<std::shared_ptr<net::Endpoint>> loopback(asio::io_context& io, net::SecretKey key) {
    net::quic::EndpointOptions o(std::move(key));
    o.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
    co_return co_await net::quic::bind_endpoint(io, std::move(o));
}

// The saved document as one frame on one stream between the same two kinds of endpoint.
class Sink final : public net::ProtocolHandler {
public:
    std::string debug_name() const override { return "Sink"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override {
        auto bi = co_await conn->accept_bi();
        auto body = co_await p2p::read_frame(bi.recv, p2p::kSessionFrameCap);
        co_await p2p::write_frame(bi.send, {});
        (void)body;
        co_await conn->closed();
    }
};

// The baseline of the syncs: `bytes` as one frame on one stream from `from` to a fresh sink
// endpoint, answered by the end marker; its time in seconds, the connection's set-up included.
asio::awaitable<double> one_stream_seconds(asio::io_context& io, net::Endpoint& from, const p2p::Bytes& bytes) {
    auto sink_ep = co_await loopback(io, net::SecretKey::generate());
    auto sink_router = net::RouterBuilder(sink_ep).accept("bench/sink", std::make_shared<Sink>()).spawn();
    auto t0 = Clock::now();
    auto conn = co_await from.connect(sink_router.endpoint()->node_addr(), "bench/sink");
    auto bi = co_await conn->open_bi();
    co_await p2p::write_frame(bi.send, bytes);
    co_await p2p::read_frame(bi.recv, 8);
    const double s = seconds_since(t0);
    conn->close(0, "done");
    co_await sink_router.shutdown();
    co_return s;
}

void BM_PlainSyncFromEmptyVsOneStream(benchmark::State& state) {
    const std::size_t papers = static_cast<std::size_t>(state.range(0));
    TempDir tmp;
    const auto share = tmp.path / "share";
    auto doc = model::commit_project_doc(share, library(papers));
    const auto saved = doc.save();
    asio::io_context io;
    double sync_s = 0, stream_s = 0, load_s = 0;
    std::uint64_t rounds = 0, bytes = 0;
    int n = 0;
    for (auto _ : state) {
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto host_key = net::SecretKey::generate();
            auto host_ep = co_await loopback(io, host_key.clone());
            auto host = p2p::start_sync_node(host_ep, host_key);
            host.access_check->install(p2p::plain_share_access_check(share, host.access_key));
            auto joiner_key = net::SecretKey::generate();
            auto joiner_ep = co_await loopback(io, joiner_key.clone());
            auto joiner = p2p::start_sync_node(joiner_ep, joiner_key);
            auto ticket = co_await p2p::publish_share(host, share, "bench-share");
            ticket.host = host.endpoint()->node_addr();

            p2p::SyncStats stats;
            auto t0 = Clock::now();
            const auto into = tmp.path / ("joiner" + std::to_string(n++));
            co_await p2p::sync_share_from_host(joiner, ticket, into, &stats);
            sync_s += seconds_since(t0);
            rounds += stats.rounds;
            bytes += stats.bytes_received + stats.bytes_sent;

            // The baseline: the same saved bytes over one stream, from a fresh connection.
            stream_s += co_await one_stream_seconds(io, *joiner.endpoint(), saved);
            co_await host.router.shutdown();
            co_await joiner.router.shutdown();
        });
    }
    const double it = static_cast<double>(state.iterations());
    load_s = load_seconds(saved, static_cast<int>(state.iterations()));
    state.counters["sync_ms"] = sync_s / it * 1e3;
    state.counters["rounds"] = static_cast<double>(rounds) / it;
    state.counters["sync_kB"] = static_cast<double>(bytes) / it / 1e3;
    state.counters["saved_kB"] = static_cast<double>(saved.size()) / 1e3;
    state.counters["stream_ms"] = stream_s / it * 1e3;
    state.counters["sync_over_stream"] = sync_s / stream_s;
    state.counters["load_ms"] = load_s / it * 1e3;
    state.counters["sync_over_load"] = sync_s / load_s;
}
BENCHMARK(BM_PlainSyncFromEmptyVsOneStream)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A membership state with `members` known members and one project.
asio::awaitable<std::shared_ptr<p2p::MembershipAuth>> grown_state(asio::io_context& io,
                                                                 std::shared_ptr<norvex::base::rt::WorkerPool> pool,
                                                                 const fs::path& dir, std::size_t members) {
    auto auth = co_await p2p::load_membership_state(io.get_executor(), pool, dir, std::nullopt,
                                                    p2p::generate_signing_key());
    for (std::size_t i = 0; i < members; ++i) {
        auto stranger = norvex::mintrel::Mintrel::generate(p2p::generate_signing_key());
        norvex::base::codec::RecordWriter w;
        norvex::mintrel::write_compact(w, stranger.get_existing_contact_card());
        auto take_card = [card = w.take()](norvex::mintrel::Mintrel& m) {
            norvex::base::codec::RecordReader r(card);
            m.receive_contact_card(norvex::mintrel::read_key_op(r));
        };
        co_await auth->with_engine(std::move(take_card));
    }
    auto ids = co_await auth->with_engine([](norvex::mintrel::Mintrel& m) {
        auto group = m.generate_group({});
        auto doc = m.generate_doc({norvex::mintrel::Agent::group(group->id(), group)}, {});
        return p2p::ProjectAuth{group->id().bytes, doc->id().bytes};
    });
    co_await p2p::add_project_auth(auth, "bench", ids);
    co_return auth;
}

void raw_write_fsync(const fs::path& path, std::span<const std::uint8_t> bytes) {
    norvex::base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    norvex::base::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            path);
    ::fsync(fd.get());
}

void BM_MembershipSaveVsWriteAndFsync(benchmark::State& state) {
    TempDir tmp;
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    std::shared_ptr<p2p::MembershipAuth> auth;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auth = co_await grown_state(io, pool, tmp.path / "mintrel", static_cast<std::size_t>(state.range(0)));
        co_await p2p::save_membership_state(auth);
    });
    const auto content = norvex::base::read_file(tmp.path / "mintrel" / p2p::kStateFileName);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    double save_s = 0, raw_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> { co_await p2p::save_membership_state(auth); });
        save_s += seconds_since(t0);
        auto t1 = Clock::now();
        raw_write_fsync(tmp.path / "raw.bin", bytes);
        raw_s += seconds_since(t1);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["state_kB"] = static_cast<double>(content.size()) / 1e3;
    state.counters["save_ms"] = save_s / it * 1e3;
    state.counters["write_fsync_ms"] = raw_s / it * 1e3;
    state.counters["save_over_raw"] = save_s / raw_s;
}
BENCHMARK(BM_MembershipSaveVsWriteAndFsync)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SavePerEncryptionVsBatched(benchmark::State& state) {
    const std::size_t contents = static_cast<std::size_t>(state.range(0));
    TempDir tmp;
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    std::shared_ptr<p2p::MembershipAuth> auth;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auth = co_await grown_state(io, pool, tmp.path / "mintrel", 10);
    });
    std::vector<p2p::Bytes> plain;
    for (std::size_t i = 0; i < contents; ++i) plain.emplace_back(2000, static_cast<std::uint8_t>(i));
    double each_s = 0, batch_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            for (const auto& p : plain) co_await p2p::encrypt_content_for_doc(auth, "bench", p);
        });
        each_s += seconds_since(t0);
        auto t1 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await p2p::encrypt_contents_for_doc(auth, "bench", plain);
        });
        batch_s += seconds_since(t1);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["per_content_each_ms"] = each_s / it / static_cast<double>(contents) * 1e3;
    state.counters["per_content_batched_ms"] = batch_s / it / static_cast<double>(contents) * 1e3;
    state.counters["each_over_batched"] = each_s / batch_s;
}
BENCHMARK(BM_SavePerEncryptionVsBatched)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

// A project with `commits` flushed edits on an engine node kept in memory. Each iteration
// forgets the project's document and what it had applied, as a start-up finds them, and times
// the refresh that rebuilds the document from the engine's commits (load, decryption in one
// batch, change decoding, one apply). Beside it, decryption alone of the same sealed contents,
// and the decoding and applying of the plaintexts alone.
void BM_StartupRefreshVsDecryption(benchmark::State& state) {
    const auto commits = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    auto auth = p2p::MembershipAuth::in_memory(io.get_executor(), pool, p2p::generate_signing_key());
    auto node = p2p::in_memory_engine_node(io.get_executor(), pool, auth, net::SecretKey::generate().public_key());
    const std::string id = "bench";
    std::vector<p2p::Bytes> sealed, change_bytes;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto doc = named_doc("start");
        co_await p2p::create_project(auth, id);
        co_await p2p::create_engine_doc(*node, id, doc);
        for (std::size_t i = 0; i < commits; ++i) {
            auto tx = doc.transaction();
            tx.put(norvex::automerge::ObjId::root(), "k" + std::to_string(i % 50),
                   norvex::automerge::Scalar::str("value " + std::to_string(i)));
            tx.commit(1'700'000'000 + static_cast<std::int64_t>(i));
        }
        co_await p2p::merge_into_project_doc(*node, id, doc);
        co_await p2p::add_commits_to_doc(*node, id);
        std::vector<p2p::Bytes> plain;
        for (const auto& c : doc.changes()) plain.push_back(c.bytes());
        change_bytes = plain;
        sealed = co_await p2p::encrypt_contents_for_doc(auth, id, std::move(plain));
    });
    double refresh_s = 0, decrypt_s = 0, apply_s = 0, load_s = 0;
    std::size_t applied = 0;
    for (auto _ : state) {
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto held = co_await p2p::lock_engine(*node);
            auto& record = node->core(*held).registry.at(id);
            record.doc = norvex::automerge::Document();
            record.applied_commits.clear();
            record.change_commits.clear();
            record.seals.clear();
            record.refreshed_at.reset();
        });
        auto t0 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            applied += (co_await p2p::refresh_project_doc(*node, id)).applied;
        });
        refresh_s += seconds_since(t0);
        auto t1 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto opened = co_await p2p::decrypt_contents_for_doc(auth, id, sealed);
            benchmark::DoNotOptimize(opened);
        });
        decrypt_s += seconds_since(t1);
        // Where the rest goes: the engine's load of the document's commits, and decoding the plaintexts as changes and applying them at once.
        auto t3 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto held = co_await p2p::lock_engine(*node);
            auto load = [&](p2p::EngineCore& core) {
                auto engine_doc = core.registry.at(id).engine_doc;
                auto loaded = p2p::run_story_as<norvex::sorvane::DocLoaded>(core, norvex::sorvane::load_doc(engine_doc),
                                                                           std::nullopt, "load_doc");
                return loaded.items ? loaded.items->size() : 0;
            };
            benchmark::DoNotOptimize(co_await p2p::with_core(*node, held, std::move(load)));
        });
        load_s += seconds_since(t3);
        auto t2 = Clock::now();
        std::vector<norvex::automerge::Change> changes;
        for (const auto& b : change_bytes) changes.push_back(norvex::automerge::Change::decode(b));
        norvex::automerge::Document fresh;
        fresh.apply_changes(changes);
        apply_s += seconds_since(t2);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["applied"] = static_cast<double>(applied) / it;
    state.counters["refresh_ms"] = refresh_s / it * 1e3;
    state.counters["decrypt_ms"] = decrypt_s / it * 1e3;
    state.counters["decode_apply_ms"] = apply_s / it * 1e3;
    state.counters["engine_load_ms"] = load_s / it * 1e3;
    state.counters["refresh_over_decrypt"] = refresh_s / decrypt_s;
}
BENCHMARK(BM_StartupRefreshVsDecryption)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A hosted project of `commits` flushed edits on an engine node kept in memory. Each iteration
// admits one more reader and times the re-seal of the history for it (a survey of the commits'
// keys, then every content sealed again under the current key), then a second one that finds
// the history whole: what every later flush on the host pays. Beside them, in the same
// iteration: the encryption alone of the same contents in one batch, which any re-seal costs,
// and a refresh that finds nothing new, which every session on the host pays.
void BM_ResealForANewReaderVsEncryption(benchmark::State& state) {
    const auto commits = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    auto auth = p2p::MembershipAuth::in_memory(io.get_executor(), pool, p2p::generate_signing_key());
    auto node = p2p::in_memory_engine_node(io.get_executor(), pool, auth, net::SecretKey::generate().public_key());
    const std::string id = "bench";
    std::vector<p2p::Bytes> plain;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        norvex::automerge::Document doc;
        co_await p2p::create_project(auth, id);
        co_await p2p::create_engine_doc(*node, id, doc);
        for (std::size_t i = 0; i < commits; ++i) {
            auto tx = doc.transaction();
            tx.put(norvex::automerge::ObjId::root(), "k" + std::to_string(i % 50),
                   norvex::automerge::Scalar::str("value " + std::to_string(i)));
            tx.commit(1'700'000'000 + static_cast<std::int64_t>(i));
        }
        co_await p2p::merge_into_project_doc(*node, id, doc);
        co_await p2p::add_commits_to_doc(*node, id);
        for (const auto& c : doc.changes()) plain.push_back(c.bytes());
    });
    double reseal_s = 0, whole_s = 0, encrypt_s = 0, refresh_s = 0;
    std::size_t resealed = 0, after_whole = 0;
    for (auto _ : state) {
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto reader = p2p::MembershipAuth::in_memory(io.get_executor(), pool, p2p::generate_signing_key());
            const auto card = co_await p2p::local_contact_card_bytes(reader);
            const auto member = co_await p2p::receive_contact_card_bytes(auth, card);
            co_await p2p::add_member_to_doc(auth, id, member, norvex::mintrel::Access::Read);
        });
        auto t0 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> { resealed += co_await p2p::reseal_for_current_readers(*node, id); });
        reseal_s += seconds_since(t0);
        auto t1 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> { after_whole += co_await p2p::reseal_for_current_readers(*node, id); });
        whole_s += seconds_since(t1);
        auto t2 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            benchmark::DoNotOptimize(co_await p2p::encrypt_contents_for_doc(auth, id, plain));
        });
        encrypt_s += seconds_since(t2);
        auto t3 = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await p2p::refresh_project_doc(*node, id)); });
        refresh_s += seconds_since(t3);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["resealed"] = static_cast<double>(resealed) / it;
    state.counters["resealed_when_whole"] = static_cast<double>(after_whole) / it;
    state.counters["reseal_ms"] = reseal_s / it * 1e3;
    state.counters["encrypt_ms"] = encrypt_s / it * 1e3;
    state.counters["reseal_over_encrypt"] = reseal_s / encrypt_s;
    state.counters["whole_check_ms"] = whole_s / it * 1e3;
    state.counters["idle_refresh_ms"] = refresh_s / it * 1e3;
}
BENCHMARK(BM_ResealForANewReaderVsEncryption)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// One device on files of its own: membership state, engine node, and the engine's protocols on
// a QUIC loopback endpoint.
struct BenchDevice {
    std::shared_ptr<net::Endpoint> endpoint;
    std::shared_ptr<p2p::EngineNode> node;
    std::optional<net::Router> router;

    asio::awaitable<void> close() {
        co_await router->shutdown();
        if (auto writer = co_await p2p::take_kv_writer(*node)) co_await writer->ended();
        if (node->blob_store) co_await node->blob_store->shutdown();
    }
};

asio::awaitable<BenchDevice> open_device(asio::io_context& io, std::shared_ptr<norvex::base::rt::WorkerPool> pool,
                                         const fs::path& dir) {
    auto key = net::SecretKey::generate();
    auto member = p2p::generate_signing_key();
    auto auth = co_await p2p::load_membership_state(io.get_executor(), pool, dir / "mintrel", std::nullopt, member);
    BenchDevice d;
    d.endpoint = co_await loopback(io, key.clone());
    d.node = co_await p2p::load_sorvane_state(io.get_executor(), pool, dir / "sorvane", auth, d.endpoint->node_id(),
                                              p2p::sign_device_binding(key, member));
    d.router.emplace(p2p::register_engine_protocols(net::RouterBuilder(d.endpoint), d.node).spawn());
    co_return d;
}

// A hosting `doc` as project "bench", B invited as an editor: the ticket.
asio::awaitable<std::string> host_and_invite(BenchDevice& a, BenchDevice& b, norvex::automerge::Document doc) {
    co_await p2p::create_project(a.node->membership, "bench");
    co_await p2p::create_engine_doc(*a.node, "bench", std::move(doc));
    const auto code = p2p::member_code_text(co_await p2p::local_contact_card_bytes(b.node->membership));
    co_return co_await p2p::add_member_by_code(*a.node, a.endpoint->node_addr(), "bench", code,
                                               norvex::mintrel::Access::Edit);
}

void BM_E2eeSyncFromEmptyVsOneStream(benchmark::State& state) {
    const std::size_t papers = static_cast<std::size_t>(state.range(0));
    TempDir tmp;
    const auto share = tmp.path / "share";
    auto doc = model::commit_project_doc(share, library(papers));
    const auto saved = doc.save();
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    double join_s = 0, stream_s = 0, load_s = 0;
    int n = 0;
    for (auto _ : state) {
        run_until_done(io, [&]() -> asio::awaitable<void> {
            const auto run = tmp.path / ("run" + std::to_string(n++));
            auto a = co_await open_device(io, pool, run / "a");
            auto b = co_await open_device(io, pool, run / "b");
            const auto ticket = co_await host_and_invite(a, b, doc);

            // The whole way in from empty: accepting, then the first sync of the document.
            auto t0 = Clock::now();
            co_await p2p::accept_invite_on_node(*b.node, *b.endpoint, ticket);
            co_await p2p::sync_received_project(*b.node, *b.endpoint, "bench");
            join_s += seconds_since(t0);
            auto got = co_await p2p::registered_project_doc(*b.node, "bench");
            if (!got || got->heads() != doc.heads()) throw std::runtime_error("the member did not get the document");

            stream_s += co_await one_stream_seconds(io, *b.endpoint, saved);
            co_await a.close();
            co_await b.close();
        });
    }
    const double it = static_cast<double>(state.iterations());
    load_s = load_seconds(saved, static_cast<int>(state.iterations()));
    state.counters["join_ms"] = join_s / it * 1e3;
    state.counters["saved_kB"] = static_cast<double>(saved.size()) / 1e3;
    state.counters["stream_ms"] = stream_s / it * 1e3;
    state.counters["join_over_stream"] = join_s / stream_s;
    state.counters["load_ms"] = load_s / it * 1e3;
    state.counters["join_over_load"] = join_s / load_s;
}
BENCHMARK(BM_E2eeSyncFromEmptyVsOneStream)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(2);

int run_shell(const std::string& line) { return std::system(line.c_str()); }

// Takes one stream to its end and answers with one byte.
class Drain final : public net::ProtocolHandler {
public:
    std::string debug_name() const override { return "Drain"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override {
        auto bi = co_await conn->accept_bi();
        p2p::Bytes buf(256 * 1024);
        while (co_await bi.recv.read(buf)) {
        }
        const p2p::Bytes done{1};
        co_await bi.send.write_all(done);
        bi.send.finish();
        co_await conn->closed();
    }
};

// `bytes` on one QUIC stream from `from` to the drain at `to`, the connection's set-up included;
// its time in seconds.
asio::awaitable<double> stream_to_drain(net::Endpoint& from, net::NodeAddr to, const p2p::Bytes& bytes) {
    auto t0 = Clock::now();
    auto conn = co_await from.connect(std::move(to), "bench/drain");
    auto bi = co_await conn->open_bi();
    co_await bi.send.write_all(bytes);
    bi.send.finish();
    std::uint8_t done = 0;
    co_await bi.recv.read(std::span(&done, 1));
    const double s = seconds_since(t0);
    conn->close(0, "done");
    co_return s;
}

// A fresh endpoint that drains what it is sent.
asio::awaitable<net::Router> drain_router(asio::io_context& io) {
    auto ep = co_await loopback(io, net::SecretKey::generate());
    co_return net::RouterBuilder(ep).accept("bench/drain", std::make_shared<Drain>()).spawn();
}

// The bare transport: `bytes` on one QUIC stream from `from` to a fresh endpoint that drains it,
// the connection's set-up included; its time in seconds.
asio::awaitable<double> drained_stream_seconds(asio::io_context& io, net::Endpoint& from, const p2p::Bytes& bytes) {
    auto sink = co_await drain_router(io);
    const double s = co_await stream_to_drain(from, sink.endpoint()->node_addr(), bytes);
    co_await sink.shutdown();
    co_return s;
}

// A child process and the socket pair between it and this one, carrying frames of a length and
// bytes. Either side serves its own endpoint whenever it waits for the other's next frame.
class ChildChannel {
public:
    // Forks (before this process starts a thread of its own for the run); the child runs `body`
    // with its end of the pair and exits, with 1 when `body` threw.
    explicit ChildChannel(const std::function<void(ChildChannel&)>& body) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            fd_ = fds[1];
            int rc = 0;
            try {
                body(*this);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bench child: %s\n", e.what());
                rc = 1;
            }
            std::fflush(nullptr);
            ::_exit(rc);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~ChildChannel() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ChildChannel(const ChildChannel&) = delete;
    ChildChannel& operator=(const ChildChannel&) = delete;

    static std::string text(const p2p::Bytes& b) { return {b.begin(), b.end()}; }

    void send(std::span<const std::uint8_t> bytes) {
        const std::uint64_t n = bytes.size();
        write_all(&n, sizeof n);
        write_all(bytes.data(), bytes.size());
    }
    void send(std::string_view t) { send(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())); }
    p2p::Bytes receive() {
        std::uint64_t n = 0;
        read_all(&n, sizeof n);
        p2p::Bytes b(n);
        read_all(b.data(), b.size());
        return b;
    }
    std::string receive_text() { return text(receive()); }
    // Runs `io` until a frame waits on the socket, then takes it.
    p2p::Bytes serve_until_frame(asio::io_context& io) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return receive();
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }
    std::string serve_until_text(asio::io_context& io) { return text(serve_until_frame(io)); }

private:
    void write_all(const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        while (n > 0) {
            const auto k = ::write(fd_, p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) throw std::runtime_error("bench child: the other side is gone");
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
    void read_all(void* data, std::size_t n) {
        auto* p = static_cast<char*>(data);
        while (n > 0) {
            const auto k = ::read(fd_, p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) throw std::runtime_error("bench child: the other side is gone");
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
};

// CPU seconds this process has used so far, user and system, all its threads.
double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Page faults this process has taken so far that needed no disk: fresh pages, mostly.
long process_minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The provider of BM_BlobFetchVsHashAndCopy in a child process of its own, as a member's provider
// is another device: the two sides of the transfer then run on their own threads. The child
// hosts the project, invites the member, adds the PDF and serves until it is closed; on request
// it sends the sealed blob over one stream to a drain the parent names.
class ChildBlobHost {
public:
    ChildBlobHost(const fs::path& dir, const p2p::Bytes& pdf)
        : child_([dir, &pdf](ChildChannel& c) { serve(c, dir, pdf); }) {}

    // The invite for the member whose code this is, and the blob's ticket.
    std::pair<std::string, std::string> invite(const std::string& member_code) {
        child_.send(member_code);
        auto invite = child_.receive_text();
        return {std::move(invite), child_.receive_text()};
    }
    // The sealed blob from the child's endpoint to the drain at `to`, while `io` serves it: the
    // seconds the child measured.
    double stream_to(asio::io_context& io, const net::NodeAddr& to) {
        child_.send("stream");
        child_.send(net::EndpointTicket{to}.encode());
        return std::stod(child_.serve_until_text(io));
    }
    void close() {
        child_.send("close");
        child_.receive();
    }
    // The CPU seconds the child has used so far.
    double cpu_seconds() {
        child_.send("cpu");
        return std::stod(child_.receive_text());
    }

private:
    static void serve(ChildChannel& c, const fs::path& dir, const p2p::Bytes& pdf) {
        asio::io_context io;
        auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
        std::optional<BenchDevice> a;
        const auto code = c.receive_text();
        std::string ticket, blob;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            a.emplace(co_await open_device(io, pool, dir));
            co_await p2p::create_project(a->node->membership, "bench");
            co_await p2p::create_engine_doc(*a->node, "bench", named_doc("blobs"));
            ticket = co_await p2p::add_member_by_code(*a->node, a->endpoint->node_addr(), "bench", code,
                                                      norvex::mintrel::Access::Edit);
            blob = co_await p2p::add_blob(*a->node, a->endpoint->node_addr(), "bench", pdf);
        });
        c.send(ticket);
        c.send(blob);
        for (;;) {
            const auto what = c.serve_until_text(io);
            if (what == "close") break;
            if (what == "cpu") {
                c.send(std::to_string(process_cpu_seconds()));
                continue;
            }
            if (what != "stream") throw std::runtime_error("unexpected " + what);
            const auto to = net::EndpointTicket::parse(c.receive_text()).addr;
            double s = 0;
            run_until_done(io, [&]() -> asio::awaitable<void> {
                const auto hash = net::blobs::BlobTicket::parse(blob).hash;
                const auto sealed = co_await a->node->blob_store->get_bytes(hash);
                s = co_await stream_to_drain(*a->endpoint, to, sealed);
            });
            c.send(std::to_string(s));
        }
        run_until_done(io, [&]() -> asio::awaitable<void> { co_await a->close(); });
        c.send("closed");
    }

    ChildChannel child_;
};

// What a fetch cost this process: CPU seconds and page faults.
struct FetchCost {
    double cpu_s = 0;
    long faults = 0;
};

// The fetch a member's PDF route makes: download, BLAKE3 check, storing, and the decryption into
// the PDF's file beside its final name, renamed there. Its time and the rise of this process's
// resident high-water mark, and its cost added to `cost`; the fetched PDF must be `pdf`.
norvex::bench::Side fetch_into_file(asio::io_context& io, BenchDevice& b, const std::string& blob, const fs::path& dir,
                                    const p2p::Bytes& pdf, FetchCost* cost = nullptr) {
    const auto got = dir / "got.pdf";
    const auto side = norvex::bench::measure(
        [&] {
            const double cpu0 = process_cpu_seconds();
            const long faults0 = process_minor_faults();
            run_until_done(io, [&]() -> asio::awaitable<void> {
                co_await p2p::fetch_blob_to_file(*b.node, *b.endpoint, "bench", blob, pdf.size() + (1u << 20),
                                                 dir / "got.pdf.tmp");
            });
            fs::rename(dir / "got.pdf.tmp", got);
            if (cost) {
                cost->cpu_s += process_cpu_seconds() - cpu0;
                cost->faults += process_minor_faults() - faults0;
            }
        },
        true);
    if (norvex::base::read_file(got) != std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size())) {
        throw std::runtime_error("the fetched PDF differs");
    }
    fs::remove(got);
    return side;
}

// A 100 MB PDF added by its project's host and fetched by a member into a file, the host in a
// child process of its own (what a member waits for: two devices never share a core) and, beside
// it, in the member's process on its thread (both ends of the transfer on one core). Beside them
// in every iteration: the same fetch with the blob already stored (the local pass alone: its
// reading, checking and decrypting into the PDF's file, and the file's sync), the blob's bytes
// over one QUIC stream between the same two kinds of endpoint, and `b3sum` and `cp` of the PDF.
void BM_BlobFetchVsHashAndCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    TempDir tmp;
    p2p::Bytes pdf(size);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= pdf.size(); i += 8) {
        const auto v = rng();
        std::memcpy(pdf.data() + i, &v, 8);
    }
    const auto file = tmp.path / "paper.pdf";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
    }
    double fetch_s = 0, fetch_one_s = 0, tools_s = 0, stream_s = 0, stream_one_s = 0, local_s = 0;
    double peak_mb = 0, peak_one_mb = 0, provider_cpu_s = 0;
    FetchCost member_cost;
    std::uint64_t blob_bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const auto run = tmp.path / ("run" + std::to_string(n++));
        fs::create_directories(run);
        // Forked before this process starts the run's threads.
        ChildBlobHost host(run / "host", pdf);
        asio::io_context io;
        auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);

        // The member of the child's project.
        std::optional<BenchDevice> b;
        std::string blob;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            b.emplace(co_await open_device(io, pool, run / "b"));
            const auto code = p2p::member_code_text(co_await p2p::local_contact_card_bytes(b->node->membership));
            std::string invite;
            std::tie(invite, blob) = host.invite(code);
            co_await p2p::accept_invite_on_node(*b->node, *b->endpoint, invite);
            co_await p2p::sync_received_project(*b->node, *b->endpoint, "bench");
        });
        // What the fetch costs both processes, the transfer's two ends and the member's store
        // and decryption: on two cores, the fetch takes at least half of it.
        const double provider_cpu0 = host.cpu_seconds();
        const auto fetched = fetch_into_file(io, *b, blob, run, pdf, &member_cost);
        provider_cpu_s += host.cpu_seconds() - provider_cpu0;
        fetch_s += fetched.ms / 1e3;
        peak_mb = std::max(peak_mb, fetched.peak_mb);
        // The local pass, the blob stored by the fetch above.
        auto t_local = Clock::now();
        run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await p2p::fetch_blob_to_file(*b->node, *b->endpoint, "bench", blob, size + (1u << 20),
                                             run / "got.pdf.tmp");
        });
        local_s += seconds_since(t_local);
        fs::remove(run / "got.pdf.tmp");
        // The blob's bytes from the child over one stream.
        run_until_done(io, [&]() -> asio::awaitable<void> {
            const auto hash = norvex::net::blobs::BlobTicket::parse(blob).hash;
            blob_bytes = *co_await b->node->blob_store->size_of(hash);
            auto sink = co_await drain_router(io);
            const auto to = sink.endpoint()->node_addr();
            // The child streams while this process serves the drain.
            stream_s += host.stream_to(io, to);
            co_await sink.shutdown();
            co_await b->close();
        });
        host.close();
        b.reset();

        // The same fetch with both devices in this process, on one thread.
        {
            const auto one = run / "one";
            std::optional<BenchDevice> a2, b2;
            std::string blob2;
            run_until_done(io, [&]() -> asio::awaitable<void> {
                a2.emplace(co_await open_device(io, pool, one / "a"));
                b2.emplace(co_await open_device(io, pool, one / "b"));
                const auto ticket = co_await host_and_invite(*a2, *b2, named_doc("blobs"));
                blob2 = co_await p2p::add_blob(*a2->node, a2->endpoint->node_addr(), "bench", pdf);
                co_await p2p::accept_invite_on_node(*b2->node, *b2->endpoint, ticket);
                co_await p2p::sync_received_project(*b2->node, *b2->endpoint, "bench");
            });
            const auto side = fetch_into_file(io, *b2, blob2, one, pdf);
            fetch_one_s += side.ms / 1e3;
            peak_one_mb = std::max(peak_one_mb, side.peak_mb);
            run_until_done(io, [&]() -> asio::awaitable<void> {
                const auto hash = norvex::net::blobs::BlobTicket::parse(blob2).hash;
                const auto sealed = co_await b2->node->blob_store->get_bytes(hash);
                stream_one_s += co_await drained_stream_seconds(io, *b2->endpoint, sealed);
                co_await a2->close();
                co_await b2->close();
            });
        }

        // The floor for the same bytes on this machine: hashing them and copying the file.
        const auto copy = tmp.path / "copy.pdf";
        auto t1 = Clock::now();
        if (run_shell("b3sum " + file.string() + " > /dev/null") != 0 ||
            run_shell("cp " + file.string() + " " + copy.string()) != 0) {
            state.SkipWithError("b3sum or cp failed");
            return;
        }
        tools_s += seconds_since(t1);
        fs::remove(copy);
        fs::remove_all(run);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["fetch_ms"] = fetch_s / it * 1e3;
    state.counters["b3sum_cp_ms"] = tools_s / it * 1e3;
    state.counters["stream_ms"] = stream_s / it * 1e3;
    state.counters["local_pass_ms"] = local_s / it * 1e3;
    state.counters["fetch_over_tools"] = fetch_s / tools_s;
    state.counters["fetch_over_stream"] = fetch_s / stream_s;
    state.counters["member_cpu_ms"] = member_cost.cpu_s / it * 1e3;
    state.counters["provider_cpu_ms"] = provider_cpu_s / it * 1e3;
    state.counters["member_faults"] = static_cast<double>(member_cost.faults) / it;
    state.counters["peak_rise_MB"] = peak_mb;
    state.counters["one_proc_fetch_ms"] = fetch_one_s / it * 1e3;
    state.counters["one_proc_stream_ms"] = stream_one_s / it * 1e3;
    state.counters["one_proc_fetch_over_tools"] = fetch_one_s / tools_s;
    state.counters["one_proc_peak_rise_MB"] = peak_one_mb;
    state.counters["blob_MB"] = static_cast<double>(blob_bytes) / 1048576.0;
}
BENCHMARK(BM_BlobFetchVsHashAndCopy)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// What one document sync exchanges, counted message by message.
struct SyncCounts {
    std::uint64_t coded_symbols = 0;   // set-reconciliation symbols received by the initiator
    std::uint64_t symbol_requests = 0; // requests for more of them
    std::uint64_t summary_records = 0; // strata and loose commits in the host's summaries
    std::uint64_t fetched = 0;         // records the initiator fetched
    std::uint64_t uploaded = 0;        // records it pushed
    std::uint64_t responses = 0;       // messages the initiator read: the session's rounds
    std::uint64_t round_trips = 0;     // exchanges that had to wait for the one before
    std::uint64_t bytes = 0;           // encoded messages, both ways
};

// A copy of a device's engine and store as they stand, serving `peer` the document.
std::unique_ptr<p2p::EngineCore> copy_core(const p2p::EngineCore& core, const std::string& self,
                                           const p2p::PeerGrants& grants) {
    auto out = std::make_unique<p2p::EngineCore>();
    out->store = core.store;
    out->blob_docs = core.blob_docs;
    out->engine = p2p::make_node_engine(self, grants, *out);
    return out;
}

// The session's document sync run between copies of the two engines, one message at a time
// through the wire encoding, each side's replies batched as the session's concurrent requests
// allow; the copies are dropped afterwards, so the real session still has the work to do.
SyncCounts count_doc_sync(p2p::EngineCore& member, const std::string& member_peer, p2p::EngineCore& host,
                          const std::string& host_peer, const norvex::sorvane::DocumentId& doc) {
    namespace sv = norvex::sorvane;
    SyncCounts c;
    const p2p::DocScope scope(doc);
    const sv::PeerPair at_host{host_peer, member_peer}, at_member{member_peer, host_peer};
    auto deliver = [&](p2p::EngineCore& to, const sv::PeerPair& peers, const sv::Envelope& env) {
        const auto bytes = sv::encode_message(sv::WireMessage(env.message));
        c.bytes += bytes.size();
        auto decoded = sv::decode_message(sv::ByteView(bytes.data(), bytes.size()));
        if (!decoded) throw std::runtime_error("a sync message did not decode");
        auto routed = sv::make_rpc_envelope(peers, std::move(decoded).value());
        routed->recipient = peers.local;
        return p2p::drive_engine(to, sv::incoming(std::move(*routed)), scope);
    };
    auto story = sv::sync_doc(host_peer, doc);
    auto out = p2p::drive_engine(member, std::move(story.second), scope);
    while (!member.completed_stories.count(story.first)) {
        if (out.empty()) throw std::runtime_error("the document sync stalled");
        ++c.round_trips;
        std::vector<sv::Envelope> answers;
        for (const auto& env : out) {
            if (const auto* req = std::get_if<sv::RequestMessage>(&env.message)) {
                if (std::holds_alternative<sv::request::SnapshotSymbols>(req->request)) ++c.symbol_requests;
                if (std::holds_alternative<sv::request::FetchBlobPart>(req->request)) ++c.fetched;
                if (const auto* up = std::get_if<sv::request::UploadCommits>(&req->request)) c.uploaded += up->data.size();
            }
            auto more = deliver(host, at_host, env);
            answers.insert(answers.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        out.clear();
        for (const auto& env : answers) {
            ++c.responses;
            if (const auto* resp = std::get_if<sv::ResponseMessage>(&env.message)) {
                if (const auto* s = std::get_if<sv::response::CreateSnapshot>(&resp->response)) c.coded_symbols += s->symbols.size();
                if (const auto* s = std::get_if<sv::response::SnapshotSymbols>(&resp->response)) c.coded_symbols += s->symbols.size();
                if (const auto* f = std::get_if<sv::response::FetchStratree>(&resp->response); f && f->fetched.found) {
                    const auto& found = *f->fetched.found;
                    c.summary_records += found.content.strata.size() + found.content.loose_commits.size() +
                                         found.index.strata.size() + found.index.loose_commits.size();
                }
            }
            auto more = deliver(member, at_member, env);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    }
    const auto& result = member.completed_stories.at(story.first);
    const auto* synced = std::get_if<sv::DocSynced>(&result);
    if (!synced || synced->failure()) throw std::runtime_error("the counted document sync failed");
    return c;
}

// `n` more edits on the project's document, each its own change, flushed to the engine.
asio::awaitable<void> edit_and_flush(p2p::EngineNode& node, std::size_t n, std::size_t& serial) {
    auto doc = co_await p2p::registered_project_doc(node, "bench");
    for (std::size_t i = 0; i < n; ++i, ++serial) {
        auto tx = doc->transaction();
        tx.put(norvex::automerge::ObjId::root(), "k" + std::to_string(serial % 50),
               norvex::automerge::Scalar::str("value " + std::to_string(serial)));
        tx.commit(1'700'000'000 + static_cast<std::int64_t>(serial));
    }
    co_await p2p::merge_into_project_doc(node, "bench", std::move(*doc));
    co_await p2p::add_commits_to_doc(node, "bench");
}

// The member's syncs until its document has the host's heads; how many it took. Fails past
// `most` syncs.
asio::awaitable<std::size_t> catch_up(BenchDevice& host, BenchDevice& member, std::size_t most) {
    const auto want = (co_await p2p::registered_project_doc(*host.node, "bench"))->heads();
    for (std::size_t syncs = 1; syncs <= most; ++syncs) {
        co_await p2p::sync_received_project(*member.node, *member.endpoint, "bench");
        if ((co_await p2p::registered_project_doc(*member.node, "bench"))->heads() == want) co_return syncs;
    }
    throw std::runtime_error("the member did not catch up");
}

// Both devices hold the encrypted project at 10,000 commits; then the host makes d more and the
// member syncs. The figures of one d build on the document the rows before left (10,000 plus
// their commits), since growing a fresh 10,000 per row costs more than all the syncs.
void BM_NewCommitsOver10000(benchmark::State& state) {
    TempDir tmp;
    asio::io_context io;
    auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
    std::optional<BenchDevice> a, b;
    std::size_t serial = 0, setup_syncs = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        a.emplace(co_await open_device(io, pool, tmp.path / "a"));
        b.emplace(co_await open_device(io, pool, tmp.path / "b"));
        auto doc = named_doc("start");
        const auto ticket = co_await host_and_invite(*a, *b, std::move(doc));
        co_await p2p::accept_invite_on_node(*b->node, *b->endpoint, ticket);
        // All at once: a session fetches each loose commit with a request of its own and the
        // host reads at most 10,000 frames a session, so the member takes two syncs to get there.
        co_await edit_and_flush(*a->node, 9'999, serial);
        setup_syncs = co_await catch_up(*a, *b, 10);
    });
    SyncCounts total;
    std::uint64_t held = 0;
    double session_s = 0, counted_s = 0;
    for (auto _ : state) {
        const auto d = static_cast<std::size_t>(state.range(0));
        run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await edit_and_flush(*a->node, d, serial);
            auto host_held = co_await p2p::lock_engine(*a->node);
            // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
            auto doc_of = [](p2p::EngineCore& core) { return core.registry.at("bench").engine_doc; };
            auto engine_doc = co_await p2p::with_core(*a->node, host_held, std::move(doc_of));
            p2p::PeerGrants host_grants, member_grants;
            host_grants.admit(b->node->peer_id, engine_doc, p2p::PeerGrants::Level::Write);
            member_grants.admit(a->node->peer_id, engine_doc, p2p::PeerGrants::Level::Write);
            auto copy_host = [&](p2p::EngineCore& core) { return copy_core(core, a->node->peer_id, host_grants); };
            auto host_copy = co_await p2p::with_core(*a->node, host_held, std::move(copy_host));
            host_held = {};
            auto member_held = co_await p2p::lock_engine(*b->node);
            auto copy_member = [&](p2p::EngineCore& core) { return copy_core(core, b->node->peer_id, member_grants); };
            auto member_copy = co_await p2p::with_core(*b->node, member_held, std::move(copy_member));
            member_held = {};
            auto t1 = Clock::now();
            const auto counts = count_doc_sync(*member_copy, b->node->peer_id, *host_copy, a->node->peer_id, engine_doc);
            counted_s += seconds_since(t1);
            total.coded_symbols += counts.coded_symbols;
            total.symbol_requests += counts.symbol_requests;
            total.summary_records += counts.summary_records;
            total.fetched += counts.fetched;
            total.uploaded += counts.uploaded;
            total.responses += counts.responses;
            total.round_trips += counts.round_trips;
            total.bytes += counts.bytes;

            auto t0 = Clock::now();
            co_await p2p::sync_received_project(*b->node, *b->endpoint, "bench");
            session_s += seconds_since(t0);
            auto mine = co_await p2p::registered_project_doc(*b->node, "bench");
            auto theirs = co_await p2p::registered_project_doc(*a->node, "bench");
            if (!mine || mine->heads() != theirs->heads()) throw std::runtime_error("the member did not catch up");
            held = mine->changes().size();
        });
    }
    run_until_done(io, [&]() -> asio::awaitable<void> {
        co_await a->close();
        co_await b->close();
    });
    const double it = static_cast<double>(state.iterations());
    const double d = static_cast<double>(state.range(0));
    state.counters["d"] = d;
    state.counters["setup_syncs"] = static_cast<double>(setup_syncs);
    state.counters["commits_after"] = static_cast<double>(held);
    state.counters["coded_symbols"] = static_cast<double>(total.coded_symbols) / it;
    state.counters["symbol_requests"] = static_cast<double>(total.symbol_requests) / it;
    state.counters["summary_records"] = static_cast<double>(total.summary_records) / it;
    state.counters["summary_per_d"] = static_cast<double>(total.summary_records) / it / d;
    state.counters["fetched"] = static_cast<double>(total.fetched) / it;
    state.counters["fetched_per_d"] = static_cast<double>(total.fetched) / it / d;
    state.counters["uploaded"] = static_cast<double>(total.uploaded) / it;
    state.counters["rounds"] = static_cast<double>(total.responses) / it;
    state.counters["round_trips"] = static_cast<double>(total.round_trips) / it;
    state.counters["sync_kB"] = static_cast<double>(total.bytes) / it / 1e3;
    state.counters["engines_ms"] = counted_s / it * 1e3;
    state.counters["session_ms"] = session_s / it * 1e3;
}
BENCHMARK(BM_NewCommitsOver10000)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The host of BM_MemberFarBehindCatchesUp, in a child process of its own, so the member's
// memory and writes are the bench process's alone. The two talk over a socket pair in frames
// of a length and bytes; the child serves its endpoint whenever it waits for the next one.
class ChildHost {
public:
    ChildHost(const fs::path& dir, std::size_t behind)
        : child_([dir, behind](ChildChannel& c) { serve(c, dir, behind); }) {}

    // The ticket of an invite for the member whose code this is.
    std::string invite(const std::string& member_code) {
        child_.send(member_code);
        return child_.receive_text();
    }
    // The member holds what the host had; the host makes its `behind` commits. What the member
    // lacks now: (commits, their sealed contents, the host's document heads).
    std::tuple<std::size_t, p2p::Bytes, norvex::automerge::Heads> commit() {
        child_.send("commit");
        const auto count = std::stoull(child_.receive_text());
        auto sealed = child_.receive();
        const auto heads_bytes = child_.receive();
        norvex::automerge::Heads heads;
        for (std::size_t at = 0; at + 32 <= heads_bytes.size(); at += 32) {
            heads.push_back(norvex::automerge::ChangeHash::from_bytes(std::span(heads_bytes).subspan(at, 32)));
        }
        return {count, std::move(sealed), std::move(heads)};
    }
    // Around `f`: how far the host's resident high-water mark rose (MB) and what it wrote.
    std::pair<double, std::uint64_t> while_measured(const std::function<void()>& f) {
        child_.send("begin");
        child_.receive();
        f();
        child_.send("end");
        const auto rise = std::stod(child_.receive_text());
        return {rise, std::stoull(child_.receive_text())};
    }
    void close() {
        child_.send("close");
        child_.receive();
    }

private:
    static std::string text(const p2p::Bytes& b) { return ChildChannel::text(b); }

    static void serve(ChildChannel& ch, const fs::path& dir, std::size_t behind) {
        asio::io_context io;
        auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
        std::optional<BenchDevice> a;
        std::string code = text(ch.receive());
        std::string ticket;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            a.emplace(co_await open_device(io, pool, dir));
            co_await p2p::create_project(a->node->membership, "bench");
            co_await p2p::create_engine_doc(*a->node, "bench", named_doc("start"));
            ticket = co_await p2p::add_member_by_code(*a->node, a->endpoint->node_addr(), "bench", code,
                                                      norvex::mintrel::Access::Edit);
        });
        ch.send(ticket);
        if (text(ch.serve_until_frame(io)) != "commit") throw std::runtime_error("expected commit");

        // The member has synced: what the host holds now is what the member has.
        std::set<norvex::sorvane::CommitHash> had;
        std::size_t count = 0;
        p2p::Bytes sealed;
        norvex::automerge::Heads heads;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            auto sealed_beyond = [&](p2p::EngineCore& core) {
                auto loaded = p2p::run_story_as<norvex::sorvane::DocLoaded>(
                    core, norvex::sorvane::load_doc(core.registry.at("bench").engine_doc), std::nullopt, "load_doc");
                for (const auto& item : *loaded.items) {
                    const auto* c = std::get_if<norvex::sorvane::LoadedCommit>(&item);
                    if (!c || !had.insert(c->hash).second) continue;
                    sealed.insert(sealed.end(), c->contents.begin(), c->contents.end());
                    ++count;
                }
            };
            auto held = co_await p2p::lock_engine(*a->node);
            co_await p2p::with_core(*a->node, held, sealed_beyond);
            held = {};
            count = 0;
            sealed.clear();
            std::size_t serial = 0;
            co_await edit_and_flush(*a->node, behind, serial);
            held = co_await p2p::lock_engine(*a->node);
            co_await p2p::with_core(*a->node, held, sealed_beyond);
            held = {};
            heads = (co_await p2p::registered_project_doc(*a->node, "bench"))->heads();
        });
        p2p::Bytes heads_bytes;
        for (const auto& h : heads) heads_bytes.insert(heads_bytes.end(), h.bytes.begin(), h.bytes.end());
        ch.send(std::to_string(count));
        ch.send(sealed);
        ch.send(heads_bytes);

        if (text(ch.serve_until_frame(io)) != "begin") throw std::runtime_error("expected begin");
        const auto w0 = norvex::bench::process_bytes_written();
        const auto side = norvex::bench::measure(
            [&] {
                ch.send("ready");
                if (text(ch.serve_until_frame(io)) != "end") throw std::runtime_error("expected end");
            },
            true);
        const auto written = norvex::bench::process_bytes_written() - w0;
        ch.send(std::to_string(side.peak_mb));
        ch.send(std::to_string(written));

        if (text(ch.serve_until_frame(io)) != "close") throw std::runtime_error("expected close");
        run_until_done(io, [&]() -> asio::awaitable<void> { co_await a->close(); });
        ch.send("closed");
    }

    ChildChannel child_;
};

// A member that holds the project's first commit while the host makes `behind` more: the
// member's syncs until it has the host's heads (how many, their time, the bytes the member
// wrote meanwhile, how far its resident high-water mark rose, and its kv.bin after), beside the
// same bytes (the sealed contents of the commits it lacked) as one frame over one QUIC stream.
// The host runs in a child process, so the member's figures are its own; the host's rise and
// writes over the same span are reported beside them. 12,000 is more than one session
// fetches: the host reads at most 10,000 frames.
void BM_MemberFarBehindCatchesUp(benchmark::State& state) {
    const auto behind = static_cast<std::size_t>(state.range(0));
    TempDir tmp;
    double catch_up_s = 0, stream_s = 0, written = 0, host_written = 0, peak_mb = 0, host_peak_mb = 0, kv_bytes = 0;
    // The heap in use and the heap the allocator holds, grown from the start of the catch-up to
    // its end: beside the resident rise, they tell what is live once the member has caught up
    // from what the allocator's arenas keep around it.
    double heap_rise_mb = 0, arenas_rise_mb = 0;
    std::size_t syncs = 0, lacked = 0, lacked_bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const auto run = tmp.path / ("run" + std::to_string(n++));
        fs::create_directories(run);
        ChildHost host(run / "a", behind);
        asio::io_context io;
        auto pool = std::make_shared<norvex::base::rt::WorkerPool>(2);
        std::optional<BenchDevice> b;
        p2p::Bytes bytes;
        norvex::automerge::Heads want;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            b.emplace(co_await open_device(io, pool, run / "b"));
            const auto code = p2p::member_code_text(co_await p2p::local_contact_card_bytes(b->node->membership));
            const auto ticket = host.invite(code);
            co_await p2p::accept_invite_on_node(*b->node, *b->endpoint, ticket);
            co_await p2p::sync_received_project(*b->node, *b->endpoint, "bench");
        });
        auto [count, sealed, heads] = host.commit();
        lacked = count;
        lacked_bytes = sealed.size();
        bytes = std::move(sealed);
        want = std::move(heads);

        const auto w0 = norvex::bench::process_bytes_written();
        const auto heap0 = mallinfo2();
        norvex::bench::Side side;
        const auto [host_rise, host_w] = host.while_measured([&] {
            side = norvex::bench::measure(
                [&] {
                    run_until_done(io, [&]() -> asio::awaitable<void> {
                        for (syncs = 1;; ++syncs) {
                            co_await p2p::sync_received_project(*b->node, *b->endpoint, "bench");
                            if ((co_await p2p::registered_project_doc(*b->node, "bench"))->heads() == want) break;
                            if (syncs == 20) throw std::runtime_error("the member did not catch up");
                        }
                    });
                },
                true);
        });
        const auto heap1 = mallinfo2();
        written += static_cast<double>(norvex::bench::process_bytes_written() - w0);
        host_written += static_cast<double>(host_w);
        catch_up_s += side.ms / 1e3;
        peak_mb = std::max(peak_mb, side.peak_mb);
        auto rise_mb = [](std::size_t before, std::size_t after) {
            return (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0;
        };
        heap_rise_mb = std::max(heap_rise_mb, rise_mb(heap0.uordblks + heap0.hblkhd, heap1.uordblks + heap1.hblkhd));
        arenas_rise_mb = std::max(arenas_rise_mb, rise_mb(heap0.arena + heap0.hblkhd, heap1.arena + heap1.hblkhd));
        host_peak_mb = std::max(host_peak_mb, host_rise);
        kv_bytes = static_cast<double>(fs::file_size(run / "b" / "sorvane" / p2p::kKvFileName));

        run_until_done(io, [&]() -> asio::awaitable<void> {
            stream_s += co_await one_stream_seconds(io, *b->endpoint, bytes);
            co_await b->close();
        });
        host.close();
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["behind"] = static_cast<double>(behind);
    state.counters["lacked_commits"] = static_cast<double>(lacked);
    state.counters["lacked_kB"] = static_cast<double>(lacked_bytes) / 1e3;
    state.counters["syncs"] = static_cast<double>(syncs);
    state.counters["catch_up_ms"] = catch_up_s / it * 1e3;
    state.counters["stream_ms"] = stream_s / it * 1e3;
    state.counters["catch_up_over_stream"] = catch_up_s / stream_s;
    state.counters["written_MB"] = written / it / 1e6;
    state.counters["kv_bin_MB"] = kv_bytes / 1e6;
    state.counters["written_over_kv"] = written / it / kv_bytes;
    state.counters["host_written_MB"] = host_written / it / 1e6;
    state.counters["peak_rise_MB"] = peak_mb;
    state.counters["peak_over_kv"] = peak_mb * 1048576.0 / kv_bytes;
    state.counters["heap_rise_MB"] = heap_rise_mb;
    state.counters["arenas_rise_MB"] = arenas_rise_mb;
    state.counters["host_peak_rise_MB"] = host_peak_mb;
}
BENCHMARK(BM_MemberFarBehindCatchesUp)
    ->Arg(1'000)
    ->Arg(2'000)
    ->Arg(3'000)
    ->Arg(12'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
