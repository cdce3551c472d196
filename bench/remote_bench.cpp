// Another installation's library over the API lane beside this one's own, in the same run.
// A is this process: a QUIC endpoint on 127.0.0.1 and the remote commands' work functions, called
// as a worker thread calls them. B is the p2p harness's lane server in a child process, on a
// copy of the generated 1,000-paper library and one PDF of 100 MB.
//   - `api_remote` beside `api` (route_request in process on the same library file, the answer
//     written as compact text as the bridge sends it): GET /api/stats and a page of 1,000
//     papers, over the cached connection and over a fresh one dialled for every request.
//   - `remote_pdf` of the 100 MB PDF (byte lane, checked and renamed into the cache) beside
//     `cp` of the stored file: time and peak resident memory (ours: how far this process's
//     high-water mark rose in the run; cp's: its whole maximum resident size, by GNU time).
//   - 4 clients, each a node of its own, sending 50 requests each at once over the lane beside
//     4 threads sending the same 200 requests to the router in process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "app/remote/registry.hpp"
#include "app/remote/remote_calls.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "bench/bench_support.hpp"
#include "bench/library_fixture.hpp"
#include "core/config/data_layout.hpp"
#include "core/service/app_state.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "server/routes/groups.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace norvex;
using Clock = std::chrono::steady_clock;
using bench::ms_since;

constexpr std::size_t kPapers = 1000;
constexpr std::size_t kPdfBytes = 100'000'000;
constexpr const char* kPdfSource = "arxiv:2312.99999";
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 50;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "remote_bench: %s\n", why.c_str());
    std::exit(1);
}

// A child, with its standard input and output on pipes when asked; `wait_child` reaps it.
struct Child {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;
};

Child spawn_child(const std::vector<std::string>& argv, bool pipes) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes) {
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    Child c;
    if (::posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        c.in = in[1];
        c.out = ::fdopen(out[0], "r");
    }
    return c;
}

// The child's exit status.
int wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    return status;
}

// The resident high-water mark of a running process in MB.
double process_peak_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Both installations, made once for all benchmarks.
class Installations {
public:
    Installations() {
        root_ = fs::temp_directory_path() / ("norvex-remote-bench-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        const fs::path a = root_ / "a";
        base::create_dirs(a, 0700);
        base::create_dirs(b_dir(), 0700);
        ::setenv("NORVEX_DATA_DIR", a.c_str(), 1);

        // B: the generated library and one large PDF, stored as norvex-dev stores it.
        const fs::path library = bench::fixture_path_for(kPapers);
        bench::ensure_library_fixture(library, bench::shape_of(kPapers));
        fs::copy_file(library, b_dir() / core::data_layout::kDatabaseFile);
        const fs::path pdf = root_ / "large.pdf";
        {
            std::ofstream f(pdf, std::ios::binary);
            const std::string head = "%PDF-1.4\n";
            f << head;
            const std::string filler(1 << 20, 'x');
            std::size_t left = kPdfBytes - head.size() - 6;
            while (left > 0) {
                const std::size_t n = std::min(left, filler.size());
                f.write(filler.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            f << "%%EOF\n";
        }
        ::setenv("NORVEX_DATA_DIR", b_dir().c_str(), 1);
        if (wait_child(spawn_child({NORVEX_DEV_TOOL, "add-pdf", kPdfSource, "1", pdf.string()}, false).pid) != 0) {
            die("norvex-dev add-pdf failed");
        }
        ::setenv("NORVEX_DATA_DIR", a.c_str(), 1);
        fs::remove(pdf);
        for (const auto& e : fs::directory_iterator(b_dir() / core::data_layout::kPdfFolder)) stored_pdf_ = e.path();

        // A's endpoints: the one the figures use, and one per concurrent client.
        thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i <= kClients; ++i) {
            net::quic::EndpointOptions o(net::SecretKey::generate());
            o.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
            auto endpoint = asio::co_spawn(io_, net::quic::bind_endpoint(io_, std::move(o)), asio::use_future).get();
            endpoints_.push_back(endpoint);
            connections_.push_back(std::make_unique<app::remote::RemoteConnections>([endpoint] { return endpoint; }));
        }
        base::Json members = base::Json::array();
        for (const auto& e : endpoints_) members.push_back({{"id", e->node_id().hex()}, {"role", "read"}, {"name", "A"}});
        base::write_file_atomic(b_dir() / "relay_allowlist.json", base::to_compact(members), 0600);

        b_ = spawn_child({NORVEX_P2P_HARNESS, "lane-server", "--data", b_dir().string(), "--bind", "127.0.0.1:0"}, true);
        char line[4096];
        if (!std::fgets(line, sizeof line, b_.out)) die("the lane server did not start");
        const auto ready = base::parse_json(line);
        backend_id_ = app::remote::add_backend("B", ready.at("ticket").get<std::string>()).id;

        local_.emplace(core::app_state_for(b_dir()));
    }
    ~Installations() {
        ::kill(b_.pid, SIGKILL);
        wait_child(b_.pid);
        connections_.clear();
        for (auto& e : endpoints_) asio::co_spawn(io_, e->close(), asio::use_future).get();
        endpoints_.clear();
        guard_.reset();
        io_.stop();
        thread_.join();
        fs::remove_all(root_);
    }

    fs::path b_dir() const { return root_ / "b"; }
    const fs::path& root() const { return root_; }
    const fs::path& stored_pdf() const { return stored_pdf_; }
    pid_t lane_server() const { return b_.pid; }
    const std::string& backend() const { return backend_id_; }
    app::remote::RemoteConnections& connections(int i = 0) { return *connections_.at(static_cast<std::size_t>(i)); }

    // The page's answer as text, either way.
    std::size_t remote(const std::string& path, int client = 0) {
        const auto v = app::remote::api_remote(connections(client), backend_id_, server::ApiRequest{"GET", path, std::nullopt});
        return base::to_compact(v).size();
    }
    std::size_t local(const std::string& path) {
        auto result = server::route_request(*local_, server::ApiRequest{"GET", path, std::nullopt});
        if (!result.ok()) die(path + ": " + result.error().detail);
        return base::to_compact(result.value()).size();
    }

private:
    fs::path root_;
    fs::path stored_pdf_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_;
    std::vector<std::shared_ptr<net::Endpoint>> endpoints_;
    std::vector<std::unique_ptr<app::remote::RemoteConnections>> connections_;
    Child b_;
    std::string backend_id_;
    std::optional<core::AppState> local_;
};

Installations& both() {
    static Installations i;
    return i;
}

enum class Conn { Cached, Fresh };

void BM_ApiRemoteVsApi(benchmark::State& state, std::string path, Conn conn) {
    auto& i = both();
    std::size_t bytes = 0;
    auto remote = [&] {
        if (conn == Conn::Fresh) i.connections().drop(i.backend());
        bytes = i.remote(path);
    };
    auto local = [&] { i.local(path); };
    remote();
    local();
    // "raw_ms" is `api`'s side.
    bench::report(state, bench::measure_by_turns(state, remote, local), "api_remote");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_RemotePdfVsCp(benchmark::State& state) {
    auto& i = both();
    const fs::path copy = i.root() / "cp-copy.pdf";
    double ours_ms = 0, cp_ms = 0, ours_peak = 0, cp_peak = 0;
    std::string cached;
    auto ours = [&] {
        const auto side = bench::measure(
            [&] { cached = app::remote::remote_pdf(i.connections(), i.backend(), kPdfSource, std::nullopt); }, true);
        ours_ms += side.ms;
        ours_peak = std::max(ours_peak, side.peak_mb);
        if (fs::file_size(cached) != fs::file_size(i.stored_pdf())) die("the cached PDF has the wrong size");
    };
    // cp's own peak comes from GNU time: a child started from this process would be charged
    // this process's resident size from before its exec.
    const fs::path peak_file = i.root() / "cp-peak";
    auto cp = [&] {
        const auto t = Clock::now();
        const int status = wait_child(spawn_child({"/usr/bin/time", "-f", "%M", "-o", peak_file.string(), "/bin/cp",
                                                   i.stored_pdf().string(), copy.string()},
                                                  false)
                                          .pid);
        cp_ms += ms_since(t);
        if (status != 0) die("cp failed");
        cp_peak = std::max(cp_peak, std::stod(base::read_file(peak_file)) / 1024.0);
        fs::remove(copy);
    };
    ours();
    cp();
    ours_ms = cp_ms = ours_peak = cp_peak = 0;
    double n = 0;
    for (auto _ : state) {
        if (static_cast<long>(n) % 2 == 0) {
            ours();
            cp();
        } else {
            cp();
            ours();
        }
        ++n;
    }
    state.counters["remote_pdf_ms"] = ours_ms / n;
    state.counters["cp_ms"] = cp_ms / n;
    state.counters["ratio"] = ours_ms / cp_ms;
    state.counters["remote_pdf_peak_MB"] = ours_peak;
    state.counters["cp_peak_MB"] = cp_peak;
    state.counters["lane_server_peak_MB"] = process_peak_mb(i.lane_server());
    state.counters["MB"] = static_cast<double>(fs::file_size(i.stored_pdf())) / 1e6;
}

// kClients threads sending kRequestsPerClient requests each, all started together; wall time.
double concurrently(const std::function<void(int client)>& one) {
    std::vector<std::thread> threads;
    const auto t = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&one, c] {
            for (int r = 0; r < kRequestsPerClient; ++r) one(c);
        });
    }
    for (auto& th : threads) th.join();
    return ms_since(t);
}

void BM_FourClientsOnTheLaneVsRouter(benchmark::State& state, std::string path) {
    auto& i = both();
    for (int c = 1; c <= kClients; ++c) i.remote(path, c);  // each client's connection made
    i.local(path);
    double lane_ms = 0, router_ms = 0, n = 0;
    for (auto _ : state) {
        lane_ms += concurrently([&](int c) { i.remote(path, c + 1); });
        router_ms += concurrently([&](int) { i.local(path); });
        ++n;
    }
    const double requests = kClients * kRequestsPerClient;
    state.counters["lane_ms"] = lane_ms / n;
    state.counters["router_ms"] = router_ms / n;
    state.counters["ratio"] = lane_ms / router_ms;
    state.counters["lane_per_request_ms"] = lane_ms / n / requests;
    state.counters["router_per_request_ms"] = router_ms / n / requests;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    both();
    const std::string page = "/api/papers?limit=1000&offset=0";
    for (auto [conn, name] : {std::pair{Conn::Cached, "cached"}, std::pair{Conn::Fresh, "fresh"}}) {
        benchmark::RegisterBenchmark((std::string("api_remote vs api GET /api/stats/") + name).c_str(), BM_ApiRemoteVsApi,
                                     std::string("/api/stats"), conn)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("api_remote vs api GET ") + page + "/" + name).c_str(), BM_ApiRemoteVsApi,
                                     page, conn)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("remote_pdf vs cp 100 MB", BM_RemotePdfVsCp)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("4 clients x 50 GET /api/stats lane vs router", BM_FourClientsOnTheLaneVsRouter,
                                 std::string("/api/stats"))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
