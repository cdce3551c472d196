// Two installations over QUIC on loopback: this process is A (its own data directory, its own
// endpoint), B is the p2p harness's lane server in a child process with a library of its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "app/commands/integration_test_support.hpp"
#include "app/remote/remote_test_support.hpp"
#include "app/remote/remote_calls.hpp"
#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "net/quic/quic_endpoint.hpp"

namespace norvex::app::remote {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using namespace std::chrono_literals;

// A loopback UDP port nobody holds right now, so B can come back on the same address.
int free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so sin_port is 0 and the kernel picks an unused port at the bind. getsockname then
    // reads which one it was, in network byte order, hence the ntohs on return.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The lane server as a child: commands on its standard input, one JSON line per answer.
class LaneServerProcess {
public:
    // Returns only after the child has printed its first line, so a server that starts is ready
    // for dialling by then. If exec fails the child exits with 127, the read meets the end of the
    // pipe and ready() is null.
    LaneServerProcess(const fs::path& data, int port) {
        int in[2], out[2];
        // Close-on-exec drops the four pipe ends in the child at exec. The copies that dup2 puts
        // on descriptors 0 and 1 do not inherit the flag and remain as its input and output.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string bind = "127.0.0.1:" + std::to_string(port);
            ::execl(NORVEX_P2P_HARNESS, NORVEX_P2P_HARNESS, "lane-server", "--data", data.c_str(), "--bind",
                    bind.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        // The stream takes over the descriptor, so fclose in kill() closes both and out[0] must
        // not be closed separately.
        out_ = ::fdopen(out[0], "r");
        ready_ = line();
    }
    ~LaneServerProcess() { kill(); }

    const Json& ready() const { return ready_; }
    // Strictly one line out and one line back. A command that gave no line would block here, and
    // one that gave two would shift every later answer by one.
    Json command(const std::string& text) {
        const std::string l = text + "\n";
        EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        return line();
    }
    // SIGKILL gives the child no chance to tell its peers goodbye, which the stale-connection test
    // depends on. waitpid returns once the process is gone, so its port can be bound again.
    // Setting pid_ to -1 makes a second call, such as the destructor's, do nothing.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(in_);
        std::fclose(out_);
    }

private:
    Json line() {
        char buf[4096];
        // End of file gives a null Json instead of an error. The buffer holds 4,095 characters,
        // and a longer line would be cut and fail to parse.
        if (!std::fgets(buf, sizeof buf, out_)) return Json();
        return base::parse_json(buf);
    }
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
    Json ready_;
};

class TwoInstallations : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("NORVEX_DATA_DIR", (a_tmp_.path() / "a").string());
        fs::create_directories(a_tmp_.path() / "a");
        b_dir_ = b_tmp_.path() / "b";
        fs::create_directories(b_dir_);
        // B's library holds one paper with its PDF.
        pdf_bytes_ = "%PDF-1.4 remote " + std::string(200'000, 'x');
        base::write_file_atomic(b_tmp_.path() / "paper.pdf", pdf_bytes_, 0600);
        // The variable is set for this one command only: the tool writes into B's directory while
        // this process keeps pointing at A's.
        const std::string add = "NORVEX_DATA_DIR='" + b_dir_.string() + "' '" NORVEX_DEV_TOOL "' add-pdf arxiv:2301.00001 1 '" +
                                (b_tmp_.path() / "paper.pdf").string() + "' >/dev/null";
        ASSERT_EQ(std::system(add.c_str()), 0);
        // Chosen once and kept, so that every start_b() binds the address already written in B's
        // ticket.
        port_ = free_udp_port();
        start_b();

        // Has to run before the endpoint is bound: the future below is completed by the io, and
        // waiting for it without this thread would not end.
        thread_ = std::thread([this] { io_.run(); });
        net::quic::EndpointOptions o(net::SecretKey::generate());
        o.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
        endpoint_ = asio::co_spawn(io_, net::quic::bind_endpoint(io_, std::move(o)), asio::use_future).get();
        connections_.emplace([this] { return endpoint_; }, options_);
        // The ticket comes from the first line B printed. The helpers below address this backend
        // as b1.
        add_backend("B", b_->ready()["ticket"].get<std::string>());
    }
    // The endpoint closes while the io thread is still running, because the wait for close() needs
    // it. Only then are the guard, the io and the thread ended, in that order.
    void TearDown() override {
        b_.reset();
        connections_.reset();
        asio::co_spawn(io_, endpoint_->close(), asio::use_future).get();
        endpoint_.reset();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    void start_b() { b_.emplace(b_dir_, port_); }
    // B's member list, owner-only as it must be.
    void members(const std::string& role) {
        // An empty role writes an empty list, which takes A off it. Otherwise A is entered by its
        // node id in hex, so the endpoint must exist before this is called.
        Json list = Json::array();
        if (!role.empty()) list.push_back({{"id", endpoint_->node_id().hex()}, {"role", role}, {"name", "A"}});
        base::write_file_atomic(b_dir_ / "relay_allowlist.json", base::to_compact(list), 0600);
    }
    Json call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
        return api_remote(*connections_, "b1", server::ApiRequest{method, path, std::move(body)});
    }
    // Counts the quoted name in the compact text of the project list. The quotes keep a longer
    // name from matching, but any other field with the same text would count too, so tests use
    // names of their own. A needs a role that lets it read.
    int count_projects(const std::string& name) {
        const std::string text = base::to_compact(call("GET", "/api/projects"));
        int n = 0;
        for (auto p = text.find("\"" + name + "\""); p != std::string::npos; p = text.find("\"" + name + "\"", p + 1)) ++n;
        return n;
    }

    norvex::testing::TempDir a_tmp_, b_tmp_;
    fs::path b_dir_;
    std::string pdf_bytes_;
    int port_ = 0;
    app::testing::ScopedEnv env_;
    std::optional<LaneServerProcess> b_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::shared_ptr<net::Endpoint> endpoint_;
    RemoteOptions options_{3'000ms, 3'000ms};
    std::optional<RemoteConnections> connections_;
};

// The member list is rewritten between the steps while B keeps running, so each step also shows
// that B applies the new role to the next request without a restart.
TEST_F(TwoInstallations, WorkWithinTheRoleTheNodeGave) {
    using K = RemoteBackendError::Kind;
    // Not on B's list yet: refused, and after the second try reported as unreachable.
    auto e = error_of([&] { call("GET", "/api/stats"); });
    EXPECT_EQ(e.kind(), K::Unreachable);

    members("read-write");
    EXPECT_EQ(call("GET", "/api/stats")["paper_count"], 1);
    call("POST", "/api/projects", Json{{"name", "From A"}});
    EXPECT_EQ(count_projects("From A"), 1);
    // What names B's own files, settings or identity stays B's.
    for (const char* path : {"/api/settings", "/api/pdfs", "/api/history/actor"}) {
        e = error_of([&] { call("GET", path); });
        EXPECT_EQ(e.kind(), K::Remote) << path;
        EXPECT_EQ(e.status(), 403) << path;
    }
    // The destination is inside B's own directory, so a backup that ran would leave the file
    // there. Its absence shows that the refusal came before the work.
    e = error_of([&] { call("POST", "/api/storage/backup", Json{{"dest_path", (b_dir_ / "x.db").string()}}); });
    EXPECT_EQ(e.status(), 403);
    EXPECT_FALSE(fs::exists(b_dir_ / "x.db"));

    // B's PDF, cached on A.
    const auto path = remote_pdf(*connections_, "b1", "arxiv:2301.00001", 1);
    EXPECT_EQ(fs::path(path).parent_path(), a_tmp_.path() / "a" / "remote_pdf_cache" / "b1");
    EXPECT_EQ(base::read_file(path), pdf_bytes_);
    // B holds only version 1. Asking for 7 has to come back as B's own refusal, a Remote error,
    // and not as a failed transfer.
    e = error_of([&] { remote_pdf(*connections_, "b1", "arxiv:2301.00001", 7); });
    EXPECT_EQ(e.kind(), K::Remote);

    members("read");
    EXPECT_EQ(call("GET", "/api/stats")["paper_count"], 1);
    e = error_of([&] { call("POST", "/api/projects", Json{{"name", "Refused"}}); });
    EXPECT_EQ(e.kind(), K::Remote);
    EXPECT_EQ(e.status(), 403);
    // A 403 alone would not prove that nothing was written; the list, which A may still read,
    // does.
    EXPECT_EQ(count_projects("Refused"), 0);

    // Taken off the list: refused at the very next request, on the connection already open.
    members("");
    e = error_of([&] { call("GET", "/api/stats"); });
    EXPECT_EQ(e.kind(), K::Unreachable);
}

TEST_F(TwoInstallations, AWriteWhoseAnswerIsLostRunsOnce) {
    members("read-write");
    // Makes B hold back an answer, so the POST below reaches it and runs while A waits in vain.
    EXPECT_EQ(b_->command("stall 1")["ok"], true);
    auto e = error_of([&] { call("POST", "/api/projects", Json{{"name", "Once"}}); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Transport);
    EXPECT_EQ(e.detail(), "timed out waiting for api response");
    // Exactly 1 settles both sides: 0 would mean that the write never ran, 2 that A sent it again
    // after the timeout.
    EXPECT_EQ(count_projects("Once"), 1);
}

TEST_F(TwoInstallations, AStaleConnectionIsDialledAgainOnce) {
    members("read-write");
    // Opens the connection that the kill below turns stale; without it the second call would
    // simply be a first dial.
    EXPECT_EQ(call("GET", "/api/stats")["paper_count"], 1);
    // B goes away without a word and comes back on the same address with the same key.
    b_->kill();
    // The member list is a file in B's directory and outlives the process, so A still has its role
    // after the restart.
    start_b();
    EXPECT_EQ(call("GET", "/api/stats")["paper_count"], 1);
    // The new connection has taken the place of the dead one and was not added beside it.
    EXPECT_EQ(connections_->size(), 1u);
}

TEST_F(TwoInstallations, AnOfflineNodeIsUnreachableAtTheDialLimit) {
    members("read-write");
    // No call has been made yet, so there is no open connection to fall back on and the request
    // has to begin with a dial.
    b_->kill();
    auto e = error_of([&] { call("GET", "/api/stats"); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Unreachable);
    EXPECT_EQ(e.detail(), node_unreachable_message().detail());
}

}  // namespace
}  // namespace norvex::app::remote
