// The share routes' costs on devices with their own library and share node over the in-memory
// network, each beside a baseline measured in the same run:
// - a sync pass over 100 hosted shares (half of them encrypted), idle and with one edit in each,
//   beside 100 bare document syncs of the same documents, with what an idle pass writes;
// - the hosted and received share lists at 1,000 shares (a tenth encrypted) beside loading
//   their documents;
// - a forced re-key of a share holding 200 PDFs beside XChaCha20-Poly1305 over the same bytes.
//
// NORVEX_BENCH_SHARE_PAPERS sets the papers per share of the pass (1,000 by default).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "automerge/document.hpp"
#include "bench/bench_support.hpp"
#include "automerge/sync.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/service/app_db.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/projects.hpp"
#include "net/mem/mem_network.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_routes.hpp"
#include "server/share/share_state.hpp"
#include "server/share/share_sync.hpp"
#include "server/share/sync_memo.hpp"
#include "share/model/doc_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = norvex::server;
namespace core = norvex::core;
namespace am = norvex::automerge;
using norvex::base::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Declared before the loop and the devices in each benchmark, so it is destroyed after them and
// the folder goes once their files are no longer in use.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "share-bench-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The node's loop on a thread of its own, as the application runs it.
struct Loop {
    asio::io_context io;
    // Without this guard run() would return as soon as the queue was empty, and work posted later
    // would never be carried out.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // The thread enters run() as soon as it is constructed, so it must stay the last member: io
    // and work have to exist by then.
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        // stop() makes run() return even if handlers are still waiting. The join must follow here,
        // because a joinable std::thread that is destroyed ends the program, and io must outlive
        // the thread that runs it.
        work.reset();
        io.stop();
        thread.join();
    }
};

// One installation: its library, share folder and share node bound on the in-memory network.
struct Device {
    // Members are destroyed in reverse order, so the share state goes before the library it works
    // on.
    fs::path dir;
    core::AppState app;
    std::unique_ptr<server::ShareState> st;

    // Keeps a pointer to the loop's io_context through the share state, so the Loop must be
    // constructed before the Device and destroyed after it.
    Device(Loop& loop, const std::shared_ptr<norvex::net::mem::MemNetwork>& network, fs::path at) : dir(std::move(at)) {
        norvex::base::create_dirs(dir);
        const auto file = dir / "papers.db";
        auto conn = core::open_db(file);
        // The tables are made on this connection before it is handed to AppDb, so the first query
        // through `db` finds the full schema.
        core::run_migrations(conn);
        app = core::AppState{dir / "pdfs", dir / "vaults", std::make_shared<core::AppDb>(file, std::move(conn))};
        st = std::make_unique<server::ShareState>(dir / "share", &loop.io);
        st->p2p_dir = dir / "p2p";
        // Has to be set before open_transport_for below, so that the node's endpoint is a member
        // of the in-memory network and not a real socket. The capture shares ownership of the
        // network.
        st->transport_options.node.make_endpoint =
            [network](norvex::net::SecretKey key) -> asio::awaitable<std::shared_ptr<norvex::net::Endpoint>> {
            co_return network->add_node(std::move(key));
        };
        norvex::base::create_dirs(st->share_dir);
        // The transport is opened before the mutex is taken, so the lock covers only the
        // assignment.
        auto t = server::open_transport_for(*st, server::RelaySettings{}, std::nullopt);
        std::lock_guard lock(st->transport_mutex);
        st->transport = std::move(t);
    }
    ~Device() {
        // An exception leaving a destructor would end the program, so a failure to shut the
        // transport down is dropped.
        try {
            server::take_share_transport(*st);
        } catch (const std::exception&) {
        }
    }
    // Calls the route handler directly, with no HTTP in between. An error answer becomes an
    // exception carrying method, path, status and detail, so a failed request stops the run and is
    // not counted as a fast one.
    Json call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        auto r = server::handle_share_route(server::ApiRequest{method, path, std::move(body)}, app, *st, [] {});
        if (!r.ok()) {
            throw std::runtime_error(method + " " + path + ": " + std::to_string(r.error().status) + " " +
                                     r.error().detail);
        }
        return r.value();
    }
    // Runs `f` with the library's connection and passes on what it returns, which is how
    // project_of gets its id out.
    template <typename F>
    auto db(F f) {
        return core::with_app_db(*app.db, f);
    }
};

// Unset and empty both give the fallback. Text that does not start with a number makes stoull
// throw.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

// The offset keeps the number at five digits: index 0 gives arxiv:2401.10000 and index 9999 gives
// arxiv:2401.19999. The same index gives the same id in every helper, which is how projects and
// PDF files find their papers.
std::string source_id(std::size_t i) { return "arxiv:2401." + std::to_string(10000 + i); }

// `n` papers in the library, from `first`; with `pdf_bytes`, each with a PDF of that many random bytes.
void add_papers(Device& d, std::size_t first, std::size_t n, std::size_t pdf_bytes = 0) {
    // The seed depends only on `first`, so the same call writes the same PDF bytes in every run.
    std::mt19937_64 rng(first + 1);
    d.db([&](norvex::base::sql::Connection& c) {
        for (std::size_t i = first; i < first + n; ++i) {
            core::SourcePaper p;
            p.source_id = source_id(i);
            p.version = 1;
            p.title = "Paper number " + std::to_string(i) + " on a subject";
            p.summary = "A summary of a few words for paper " + std::to_string(i) + ".";
            p.authors = {"Ada Lovelace", "Grace Hopper"};
            p.source = "arxiv";
            p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15};
            core::insert_paper(c, p);
            if (pdf_bytes == 0) continue;
            std::string bytes(pdf_bytes, '\0');
            // Eight bytes are filled per draw. The length should be a multiple of 8: with 20
            // bytes, the last 4 would stay zero.
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                const auto v = rng();
                std::memcpy(bytes.data() + k, &v, 8);
            }
            norvex::base::create_dirs(d.app.pdf_dir);
            const auto file = d.app.pdf_dir / core::pdf_file_name(p.source_id, 1);
            norvex::base::write_file_atomic(file, bytes);
            // Recorded only after the file is written, so the library never names a PDF that is
            // not yet on disk.
            core::mark_pdf_saved(c, core::PdfSaved{file.string(), p.source_id, 1});
        }
    });
}

// A project holding the papers [first, first + n).
int64_t project_of(Device& d, const std::string& name, std::size_t first, std::size_t n) {
    // The ids are rebuilt from the indexes, so add_papers must have inserted this range first.
    // Ranges of different projects may overlap.
    return d.db([&](norvex::base::sql::Connection& c) {
        core::NewProject p;
        p.name = name;
        const auto pid = core::create_project(c, p);
        std::vector<std::string> ids;
        for (std::size_t i = first; i < first + n; ++i) ids.push_back(source_id(i));
        core::add_papers_to_project(c, pid, ids);
        return pid;
    });
}

// The other fields get the same values on every call, so from one round to the next only the name
// changes.
void rename(Device& d, int64_t pid, const std::string& name) {
    d.db([&](norvex::base::sql::Connection& c) {
        core::write_project_fields(c, pid, name, "", std::nullopt, core::ProjectStatus::Active, std::nullopt);
    });
}

// Sums file sizes through all subfolders. A missing folder counts as 0, and an error on the way
// ends the walk with the sum so far, since the error_code overloads do not throw.
std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    }
    return n;
}

// The bytes of the files named `name` under `dir`.
std::uint64_t bytes_of_named(const fs::path& dir, const std::string& name) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Only the last path component is compared, so files of that name in different subfolders
        // are added together.
        if (it->path().filename() == name && it->is_regular_file(ec)) n += it->file_size(ec);
    }
    return n;
}

// Does not descend into subfolders, so callers list each folder that holds documents. The order is
// whatever the file system gives: entry i need not belong to the i-th project created.
std::vector<fs::path> documents_in(const std::vector<fs::path>& dirs) {
    std::vector<fs::path> out;
    for (const auto& dir : dirs) {
        // A fresh error code per folder, so one that is missing does not end the search of the
        // next.
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".automerge") out.push_back(it->path());
        }
    }
    return out;
}

am::Document load_doc(const fs::path& file) {
    const auto bytes = norvex::base::read_file(file);
    return am::Document::load(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A sync session between two documents in memory, from fresh sync states, until neither has
// anything to say; the messages' bytes.
std::size_t bare_sync(am::Document& a, am::Document& b) {
    // Fresh states mean neither side knows what the other has, so even two equal documents have to
    // exchange messages before they fall silent.
    am::sync::State sa, sb;
    std::size_t bytes = 0;
    // A bound on the exchange: two documents that kept talking would otherwise hang the benchmark.
    // Running out of turns throws below.
    for (int turn = 0; turn < 100; ++turn) {
        bool said = false;
        if (auto m = am::sync::generate(a, sa)) {
            // Each message is encoded and decoded again, so the baseline pays for the wire format
            // and the byte count is that of the encoded messages.
            const auto wire = m->encode();
            bytes += wire.size();
            am::sync::receive(b, sb, am::sync::Message::decode(wire));
            said = true;
        }
        if (auto m = am::sync::generate(b, sb)) {
            const auto wire = m->encode();
            bytes += wire.size();
            am::sync::receive(a, sa, am::sync::Message::decode(wire));
            said = true;
        }
        // Both sides must be silent in the same turn. One silent side is not enough, because the
        // next message it receives can give it something to answer.
        if (!said) return bytes;
    }
    throw std::runtime_error("a bare sync did not settle");
}

// ---- the pass over 100 hosted shares ----

void BM_PassOver100SharesVsBareSyncs(benchmark::State& state) {
    const std::size_t shares = 100;
    const std::size_t papers = env_size("NORVEX_BENCH_SHARE_PAPERS", 1000);
    TempDir tmp;
    Loop loop;
    auto network = std::make_shared<norvex::net::mem::MemNetwork>(loop.io);
    Device a(loop, network, tmp.path / "a");
    // Every share holds the same papers: the library stays at `papers`, each document at its full size.
    add_papers(a, 0, papers);
    std::vector<int64_t> pids;
    const auto t_setup = Clock::now();
    for (std::size_t i = 0; i < shares; ++i) {
        const auto pid = project_of(a, "Project " + std::to_string(i), 0, papers);
        pids.push_back(pid);
        // Even indexes are published plain and odd ones encrypted, 50 of each.
        const auto route = i % 2 == 0 ? "/publish" : "/publish_secure";
        a.call("POST", "/api/share/project/" + std::to_string(pid) + route);
    }
    const double setup_s = seconds_since(t_setup);
    // Plain and encrypted documents lie in different folders, and documents_in does not descend,
    // so both are named.
    const auto docs = documents_in({a.st->share_dir, a.st->share_dir / "e2ee"});
    if (docs.size() != shares) throw std::runtime_error("expected one document per share");
    // The first pass after publishing settles what publishing left (presence, rosters).
    server::sync_all_shares(a.app, *a.st);

    // The baseline's documents: each share's document and a copy of it, kept in memory.
    std::vector<am::Document> mine, theirs;
    for (const auto& f : docs) {
        // Each file is loaded twice, so the two documents of a pair start out equal and the first
        // bare idle sync has no changes to carry.
        mine.push_back(load_doc(f));
        theirs.push_back(load_doc(f));
    }

    std::vector<std::string> ids;
    // A document's file name without its extension is the share id, the key the memo is cleared
    // by.
    for (const auto& f : docs) ids.push_back(f.stem().string());
    // A pass that has to read every share whole, as every pass did before passes remembered
    // what the last one left: the baseline of the idle pass.
    const auto forget_all = [&] {
        for (const auto& id : ids) server::share_sync_memo(*a.st).forget(id);
    };

    double idle_s = 0, settled_s = 0, edit_s = 0, bare_idle_s = 0, bare_edit_s = 0, full_idle_s = 0;
    std::uint64_t idle_written = 0, idle_grown = 0, edit_written = 0, full_idle_written = 0;
    std::size_t bare_idle_bytes = 0, bare_edit_bytes = 0;
    int round = 0;
    for (auto _ : state) {
        // Goes into the new names below, so each round's edit differs from the one before and is a
        // real change.
        ++round;
        // The write counter and the folder walk are read before the clock starts, so their cost
        // stays out of the pass's time.
        const auto w0 = norvex::bench::process_bytes_written();
        const auto g0 = folder_bytes(a.dir);
        auto t0 = Clock::now();
        server::sync_all_shares(a.app, *a.st);
        idle_s += seconds_since(t0);
        idle_written += norvex::bench::process_bytes_written() - w0;
        // Growth and bytes written are different figures: rewriting a file at its old size counts
        // as written but adds no growth.
        idle_grown += folder_bytes(a.dir) - g0;
        // The pass after it: the first idle pass still settles what the last round's edit pass
        // moved in the nodes' documents (rosters, presence); this one finds nothing to do.
        auto ts = Clock::now();
        server::sync_all_shares(a.app, *a.st);
        settled_s += seconds_since(ts);

        auto t1 = Clock::now();
        // The pairs are equal here in every round: loaded from the same file at first, and brought
        // together by the edit sync at the end of each later round.
        for (std::size_t i = 0; i < shares; ++i) bare_idle_bytes += bare_sync(mine[i], theirs[i]);
        bare_idle_s += seconds_since(t1);

        // Done before the clock starts, so only the full pass itself is timed.
        forget_all();
        const auto wf = norvex::bench::process_bytes_written();
        auto tf = Clock::now();
        server::sync_all_shares(a.app, *a.st);
        full_idle_s += seconds_since(tf);
        full_idle_written += norvex::bench::process_bytes_written() - wf;

        // The renames are made outside the timed part. The pass then has to find and carry one
        // changed name per share, such as "Project 7 edit 2".
        for (std::size_t i = 0; i < shares; ++i) rename(a, pids[i], "Project " + std::to_string(i) + " edit " + std::to_string(round));
        const auto w1 = norvex::bench::process_bytes_written();
        auto t2 = Clock::now();
        server::sync_all_shares(a.app, *a.st);
        edit_s += seconds_since(t2);
        edit_written += norvex::bench::process_bytes_written() - w1;

        // The counterpart of the renames: one changed name in each document of `mine` only, also
        // outside the clock. The sync below then has one change per pair to deliver.
        for (std::size_t i = 0; i < shares; ++i) {
            auto tx = mine[i].transaction();
            tx.put(am::ObjId::root(), "name", am::Scalar::str("edit " + std::to_string(round)));
            tx.commit(1'700'000'000 + round);
        }
        auto t3 = Clock::now();
        for (std::size_t i = 0; i < shares; ++i) bare_edit_bytes += bare_sync(mine[i], theirs[i]);
        bare_edit_s += seconds_since(t3);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["papers_per_share"] = static_cast<double>(papers);
    state.counters["setup_s"] = setup_s;
    state.counters["idle_pass_ms"] = idle_s / it * 1e3;
    state.counters["bare_idle_ms"] = bare_idle_s / it * 1e3;
    // Both totals cover the same number of rounds, so their ratio equals the ratio of the means.
    state.counters["idle_over_bare"] = idle_s / bare_idle_s;
    state.counters["settled_idle_pass_ms"] = settled_s / it * 1e3;
    state.counters["settled_over_bare"] = settled_s / bare_idle_s;
    state.counters["full_idle_pass_ms"] = full_idle_s / it * 1e3;
    state.counters["full_idle_written_kB"] = static_cast<double>(full_idle_written) / it / 1e3;
    // The engine's store, written whole whenever a flush adds to it.
    state.counters["kv_bin_kB"] = static_cast<double>(bytes_of_named(a.st->p2p_dir, "kv.bin")) / 1e3;
    // Counts everything below the share folder, the encrypted shares' subfolder included, not just
    // the document files.
    state.counters["share_docs_kB"] = static_cast<double>(folder_bytes(a.st->share_dir)) / 1e3;
    state.counters["idle_written_kB"] = static_cast<double>(idle_written) / it / 1e3;
    state.counters["idle_grown_kB"] = static_cast<double>(idle_grown) / it / 1e3;
    state.counters["bare_idle_kB"] = static_cast<double>(bare_idle_bytes) / it / 1e3;
    state.counters["edit_pass_ms"] = edit_s / it * 1e3;
    state.counters["edit_written_kB"] = static_cast<double>(edit_written) / it / 1e3;
    state.counters["bare_edit_ms"] = bare_edit_s / it * 1e3;
    state.counters["edit_over_bare"] = edit_s / bare_edit_s;
    state.counters["bare_edit_kB"] = static_cast<double>(bare_edit_bytes) / it / 1e3;
}
// The fixed count makes the function run once. Left to choose, the library would call it again
// with growing counts and repeat the whole setup each time. The loop never pauses the library's
// timer, so the time it reports covers all phases together; the counters hold the separate
// figures.
BENCHMARK(BM_PassOver100SharesVsBareSyncs)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- both lists at 1,000 shares ----

void BM_ListsAt1000SharesVsLoadingDocuments(benchmark::State& state) {
    const std::size_t shares = 1000, papers = 10;
    TempDir tmp;
    Loop loop;
    auto network = std::make_shared<norvex::net::mem::MemNetwork>(loop.io);
    Device a(loop, network, tmp.path / "a");
    Device b(loop, network, tmp.path / "b");
    add_papers(a, 0, shares * papers);
    const auto t_setup = Clock::now();
    const auto code = b.call("GET", "/api/share/member_code")["code"].get<std::string>();
    // Most plain, joined by ticket; every tenth encrypted, B invited as a viewer and joined by
    // invite (an encrypted share costs seconds to set up, half of 1,000 would take half an hour).
    for (std::size_t i = 0; i < shares; ++i) {
        // Unlike in the pass benchmark, no two shares have a paper in common: share 7 holds papers
        // 70 to 79.
        const auto pid = project_of(a, "Project " + std::to_string(i), i * papers, papers);
        const auto project = "/api/share/project/" + std::to_string(pid);
        std::string ticket;
        // Indexes 9, 19 and so on up to 999 take the other branch, which makes 900 plain shares
        // and 100 encrypted ones.
        if (i % 10 != 9) {
            ticket = a.call("POST", project + "/ticket")["ticket"].get<std::string>();
        } else {
            const auto id = a.call("POST", project + "/publish_secure")["share_id"].get<std::string>();
            ticket = a.call("POST", "/api/share/" + id + "/invite", Json{{"member_code", code}, {"role", "viewer"}})["invite"]
                         .get<std::string>();
        }
        // Both kinds join through the same route; an invite is passed in the same field as a
        // ticket.
        b.call("POST", "/api/share/join", Json{{"ticket", ticket}});
    }
    const double setup_s = seconds_since(t_setup);
    const auto hosted_docs = documents_in({a.st->share_dir, a.st->share_dir / "e2ee"});
    const auto received_docs = documents_in({b.st->share_dir / "received", norvex::share::model::e2ee_received_dir(b.st->share_dir)});
    // The lists are compared with loading these files, so a missing document on either side would
    // make the baseline too cheap.
    if (hosted_docs.size() != shares || received_docs.size() != shares) {
        throw std::runtime_error("expected 1,000 documents on each side");
    }
    double hosted_s = 0, received_s = 0, load_hosted_s = 0, load_received_s = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        listed += a.call("GET", "/api/share/projects")["shared_projects"].size();
        hosted_s += seconds_since(t0);
        auto t1 = Clock::now();
        listed += b.call("GET", "/api/share/received")["received"].size();
        received_s += seconds_since(t1);
        auto t2 = Clock::now();
        // DoNotOptimize keeps the compiler from dropping a load whose result is not used.
        for (const auto& f : hosted_docs) benchmark::DoNotOptimize(load_doc(f));
        load_hosted_s += seconds_since(t2);
        auto t3 = Clock::now();
        for (const auto& f : received_docs) benchmark::DoNotOptimize(load_doc(f));
        load_received_s += seconds_since(t3);
    }
    const double it = static_cast<double>(state.iterations());
    // Every round must list 1,000 hosted and 1,000 received shares, 6,000 over 3 rounds. A list
    // that left some out would look faster than it is, so the run is marked as failed.
    if (listed != 2 * shares * state.iterations()) state.SkipWithError("a list left shares out");
    state.counters["setup_s"] = setup_s;
    state.counters["hosted_list_ms"] = hosted_s / it * 1e3;
    state.counters["load_hosted_ms"] = load_hosted_s / it * 1e3;
    state.counters["hosted_over_load"] = hosted_s / load_hosted_s;
    state.counters["received_list_ms"] = received_s / it * 1e3;
    state.counters["load_received_ms"] = load_received_s / it * 1e3;
    state.counters["received_over_load"] = received_s / load_received_s;
}
BENCHMARK(BM_ListsAt1000SharesVsLoadingDocuments)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- a forced re-key of 200 PDFs ----

void BM_ForcedRekeyOf200PdfsVsAead(benchmark::State& state) {
    const std::size_t pdfs = 200;
    // The argument is in KiB: 1024 shifted left by 10 gives 1,048,576 bytes per PDF.
    const std::size_t pdf_bytes = static_cast<std::size_t>(state.range(0)) << 10;
    // Needed before the key and nonce calls below. A return of 1 only means the library was
    // already initialised, so just negative values count as failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    TempDir tmp;
    Loop loop;
    auto network = std::make_shared<norvex::net::mem::MemNetwork>(loop.io);
    Device a(loop, network, tmp.path / "a");
    add_papers(a, 0, pdfs, pdf_bytes);
    const auto pid = project_of(a, "With PDFs", 0, pdfs);
    const auto id = a.call("POST", "/api/share/project/" + std::to_string(pid) + "/publish_secure")["share_id"].get<std::string>();

    std::vector<std::string> plain;
    // Read into memory before the loop, so the baseline times encryption alone, with no disk
    // access.
    for (std::size_t i = 0; i < pdfs; ++i) plain.push_back(norvex::base::read_file(a.app.pdf_dir / core::pdf_file_name(source_id(i), 1)));
    std::vector<unsigned char> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    std::vector<unsigned char> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    // The output is the plaintext's length plus the authentication tag. All PDFs have the same
    // size, so one buffer serves for each of them.
    std::vector<unsigned char> sealed(pdf_bytes + crypto_aead_xchacha20poly1305_ietf_ABYTES);

    double rekey_s = 0, aead_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Each round re-keys the share as the previous round left it.
        a.call("POST", "/api/share/" + id + "/rekey");
        rekey_s += seconds_since(t0);
        // A fresh key and nonce per PDF, as a re-key gives every blob.
        auto t1 = Clock::now();
        for (const auto& p : plain) {
            crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
            randombytes_buf(nonce.data(), nonce.size());
            unsigned long long n = 0;
            // No additional data is authenticated, and the unused secret-nonce parameter of this
            // construction must be null.
            crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, reinterpret_cast<const unsigned char*>(p.data()),
                                                       p.size(), nullptr, 0, nullptr, nonce.data(), key.data());
            benchmark::DoNotOptimize(sealed.data());
        }
        aead_s += seconds_since(t1);
    }
    const double it = static_cast<double>(state.iterations());
    // Decimal megabytes: 200 PDFs of 1,048,576 bytes come to about 209.7.
    state.counters["MB"] = static_cast<double>(pdfs * pdf_bytes) / 1e6;
    state.counters["rekey_ms"] = rekey_s / it * 1e3;
    state.counters["aead_ms"] = aead_s / it * 1e3;
    state.counters["rekey_over_aead"] = rekey_s / aead_s;
}
BENCHMARK(BM_ForcedRekeyOf200PdfsVsAead)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
