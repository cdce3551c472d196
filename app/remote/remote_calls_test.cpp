// The client's side of the lane against every answer a node might give, on the in-memory
// network: a scripted lane server in the node's API slot, the backend registered in a private
// data directory, and the blocking commands called as a worker thread would.

#include "app/remote/remote_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <asio/post.hpp>

#include "app/commands/integration_test_support.hpp"
#include "app/remote/commands.hpp"
#include "app/remote/remote_test_support.hpp"
#include "base/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "net/mem/mem_network.hpp"
#include "p2p/node/sync_node.hpp"
#include "p2p/node/tickets.hpp"
#include "p2p/testing/lane_fixture.hpp"

namespace norvex::app::remote {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using namespace std::chrono_literals;
using p2p::testing::LaneAnswer;
using p2p::testing::LaneFixture;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only `close` is set, with code 1 and an empty reason, so the client gets a refusal in place of
// an envelope. The resend table expects this to surface as Unreachable rather than Transport.
LaneAnswer closing_answer() {
    LaneAnswer a;
    a.close = std::make_pair(std::uint64_t{1}, std::string());
    return a;
}

// One node with a scripted lane, one client endpoint, the io running on its own thread as the
// share node's does.
class RemoteLane : public ::testing::Test {
protected:
    // The order matters: the data directory is set before anything reads it, the ticket needs the
    // server's address, and the fixture is installed before the io thread starts, so no request
    // can arrive at an empty slot.
    void SetUp() override {
        env_.set("NORVEX_DATA_DIR", dir_.path().string());
        // Runs on the io thread. The count goes up before the script is consulted, so requests
        // whose answer is silent, broken or a refusal are counted too.
        fixture_ = std::make_shared<LaneFixture>([this](const Json& req) {
            ++served_;
            return script_(req);
        });
        node_.emplace(p2p::start_sync_node(server_, net::SecretKey::generate()));
        node_->api_slot->install(fixture_);
        const auto ticket = p2p::NodeTicket{server_->node_addr()}.encode();
        // Both entries carry the same ticket. The second id is registered on purpose: looking it
        // up succeeds, so a test that refuses it proves the check on the id's form and not a
        // failed lookup.
        core_write(R"({"remote_backends":[{"id":"b1","label":"B","node_address":")" + ticket +
                   R"("},{"id":"b1/../x","label":"odd","node_address":")" + ticket + R"("}]})");
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The connections and the node belong to the io's thread.
        std::promise<void> done;
        // The handler may capture locals by reference because this thread waits on `done` until it
        // has run. The io must still be running here, or the wait would not end.
        asio::post(io_, [&] {
            connections_.reset();
            node_.reset();
            done.set_value();
        });
        done.get_future().wait();
        // Dropping the guard and stopping the io lets run() return even with operations still
        // pending. The join has to come before the members are destroyed, since the thread uses
        // io_.
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    void core_write(const std::string& text) { std::ofstream(dir_.path() / "user_settings.json") << text; }
    // script_ is called on the io thread without a lock, so replace it between blocking calls and
    // not while a request is on its way.
    void answer(std::function<LaneAnswer(const Json&)> script) { script_ = std::move(script); }
    // Built at the first use and kept for the rest of the test, so timeouts in options_ have to be
    // changed before the first call. Later calls share the connections that earlier ones opened.
    RemoteConnections& connections() {
        if (!connections_) connections_.emplace([this] { return client_; }, options_);
        return *connections_;
    }
    Json call(const std::string& method, const std::string& path) {
        return api_remote(connections(), "b1", server::ApiRequest{method, path, std::nullopt});
    }
    fs::path cache_dir() const { return dir_.path() / "remote_pdf_cache" / "b1"; }
    // A folder that does not exist gives an empty list, as an empty one does. Names are not
    // filtered, so a leftover temporary file shows up as well as a finished PDF.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(cache_dir())) return out;
        for (const auto& e : fs::directory_iterator(cache_dir(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    norvex::testing::TempDir dir_;
    app::testing::ScopedEnv env_;
    asio::io_context io_;
    // Keeps run() from returning while the io has nothing to do, as it would before the first dial
    // and between calls.
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    net::mem::MemNetwork net_{io_};
    std::shared_ptr<net::Endpoint> client_ = net_.add_node(net::SecretKey::generate());
    std::shared_ptr<net::Endpoint> server_ = net_.add_node(net::SecretKey::generate());
    std::optional<p2p::SyncNode> node_;
    std::shared_ptr<LaneFixture> fixture_;
    std::function<LaneAnswer(const Json&)> script_ = [](const Json&) {
        return p2p::testing::api_answer({{"status", 200}});
    };
    // Atomic because the io thread increments it while the test thread resets and reads it.
    std::atomic<int> served_{0};
    RemoteOptions options_{2'000ms, 5'000ms};
    std::optional<RemoteConnections> connections_;
    std::thread thread_;
};

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Wraps from the inside out in a loop: depth 3 starts as [] and is wrapped twice into [[[]]]. This
// is the value that the text of nested_arrays parses to for depths of 1 and more; for 0 it still
// gives one array.
Json nested_value(std::size_t depth) {
    Json v = Json::array();
    for (std::size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
}

// Each row is one answer line and what the blocking call must make of it: a return value, or an
// error with a kind, a status and the start of a message. A status in the 200s succeeds even with
// no body, while 400 and above becomes a Remote error unless the envelope itself is malformed.
TEST_F(RemoteLane, EnvelopesBecomeBodiesOrErrors) {
    using K = RemoteBackendError::Kind;
    struct Case {
        const char* name;
        LaneAnswer answer;
        // nullopt means that the row expects an error. A Json(nullptr) is a different thing: a
        // success whose body is null, as for status 204.
        std::optional<Json> body;
        K kind = K::Transport;
        std::uint16_t status = 0;
        std::string detail;  // prefix
    };
    // The limits are hit exactly. The envelope plus 511 arrays is 512 levels and passes; 512
    // arrays make 513 and fail. Four million arrays are 8,000,000 brackets, under the cap of
    // 8,388,608 bytes, so the depth check has to refuse them. The last row is 8,388,607 letters
    // and two quotes, 8,388,609 bytes, one over the cap. Status 65536 is one more than 16 bits
    // hold.
    const std::vector<Case> cases = {
        {"created", p2p::testing::api_answer({{"status", 201}, {"body", {{"id", 5}}}}), Json{{"id", 5}}, K::Transport, 0, ""},
        {"no content", p2p::testing::api_answer({{"status", 204}}), Json(nullptr), K::Transport, 0, ""},
        {"the array form", p2p::testing::raw_answer(R"([200,{"n":1},null])"), Json{{"n", 1}}, K::Transport, 0, ""},
        {"detail ignored on success", p2p::testing::raw_answer(R"({"status":299,"detail":"fine"})"), Json(nullptr), K::Transport, 0,
         ""},
        {"no status", p2p::testing::raw_answer(R"({"body":{}})"), std::nullopt, K::Transport, 0,
         "malformed envelope: "},
        {"short array", p2p::testing::raw_answer("[200]"), std::nullopt, K::Transport, 0, "malformed envelope: "},
        {"status out of range", p2p::testing::raw_answer(R"({"status":65536})"), std::nullopt, K::Transport, 0,
         "malformed envelope: "},
        {"status as text", p2p::testing::raw_answer(R"({"status":"200"})"), std::nullopt, K::Transport, 0,
         "malformed envelope: "},
        {"detail not text", p2p::testing::raw_answer(R"({"status":400,"detail":{"x":1}})"), std::nullopt, K::Transport,
         0, "malformed envelope: "},
        {"not found", p2p::testing::raw_answer(R"({"status":404,"detail":"Paper x not found"})"), std::nullopt,
         K::Remote, 404, "Paper x not found"},
        {"bare failure", p2p::testing::raw_answer(R"({"status":500})"), std::nullopt, K::Remote, 500, "remote error"},
        {"not JSON", p2p::testing::raw_answer("<html>"), std::nullopt, K::Transport, 0,
         "response is not valid JSON: "},
        // The envelope is one level; its body may take the rest of the depth limit.
        {"body nested to the limit", p2p::testing::raw_answer(R"({"status":200,"body":)" + nested_arrays(511) + "}"),
         nested_value(511), K::Transport, 0, ""},
        {"body one level deeper", p2p::testing::raw_answer(R"({"status":200,"body":)" + nested_arrays(512) + "}"),
         std::nullopt, K::Transport, 0, "response is not valid JSON: nested deeper than 512 levels"},
        // Within the size cap, and deep enough to overflow any stack a copy of it recursed on.
        {"body 4 M deep", p2p::testing::raw_answer(R"({"status":200,"body":)" + nested_arrays(4'000'000) + "}"),
         std::nullopt, K::Transport, 0, "response is not valid JSON: nested deeper than 512 levels"},
        {"8 MiB + 1", p2p::testing::raw_answer("\"" + std::string(8'388'608 - 1, 'x') + "\""), std::nullopt,
         K::Transport, 0, "reading api response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer([&](const Json&) { return c.answer; });
        if (c.body) {
            EXPECT_EQ(call("GET", "/api/stats"), *c.body);
            continue;
        }
        auto e = error_of([&] { call("GET", "/api/stats"); });
        EXPECT_EQ(e.kind(), c.kind) << e.detail();
        EXPECT_EQ(e.status(), c.status);
        // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
        // the parser's own wording after the prefix free to change.
        EXPECT_EQ(e.detail().rfind(c.detail, 0), 0u) << e.detail();
    }
}

// Only what cannot have run on the node goes out a second time.
TEST_F(RemoteLane, ResendsOnlyWhatCannotRunTwice) {
    using K = RemoteBackendError::Kind;
    struct Case {
        const char* name;
        std::string method;
        LaneAnswer answer;
        // How many requests must have reached the node's script: 2 means that the call was sent
        // again, 1 that it was not.
        int served;
        K kind;
        std::string detail;
    };
    // The same silence is retried for GET and not for POST, because a lost answer does not tell
    // whether the node ran the request. A broken answer shows that the node did answer, so the
    // POST stays at one. The empty detail in the last row matches any message, which leaves the
    // kind and the count to decide.
    const std::vector<Case> cases = {
        {"a lost GET answer is asked again", "GET", p2p::testing::silent_answer(), 2, K::Transport,
         "timed out waiting for api response"},
        {"a lost POST answer is not", "POST", p2p::testing::silent_answer(), 1, K::Transport,
         "timed out waiting for api response"},
        {"a broken POST answer is not either", "POST", p2p::testing::raw_answer("{\"stat"), 1, K::Transport,
         "response is not valid JSON: "},
        {"a refusal of a GET twice", "GET", closing_answer(), 2, K::Unreachable, ""},
    };
    // The silent rows can end only when this timeout runs out, and the GET row goes through it
    // twice.
    options_.answer_timeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture and its connections live on through all rows, so without the reset each
        // count would include the rows before it.
        served_ = 0;
        answer([&](const Json&) { return c.answer; });
        auto e = error_of([&] { call(c.method, "/api/papers"); });
        EXPECT_EQ(e.kind(), c.kind) << e.detail();
        EXPECT_EQ(e.detail().rfind(c.detail, 0), 0u) << e.detail();
        EXPECT_EQ(served_.load(), c.served);
    }
}

TEST_F(RemoteLane, TheRequestCarriesMethodPathAndBodyInOrder) {
    // Written on the io thread and read only after the blocking call has returned, when the answer
    // to that request has already come back.
    Json seen;
    answer([&](const Json& req) {
        seen = req;
        return p2p::testing::api_answer({{"status", 200}});
    });
    api_remote(connections(), "b1", server::ApiRequest{"PATCH", "/api/papers/1?x=1", Json{{"title", "T"}}});
    // Comparing the compact text, and not the parsed values, pins the order of the keys as well.
    EXPECT_EQ(base::to_compact(seen), R"({"method":"PATCH","path":"/api/papers/1?x=1","body":{"title":"T"}})");
    call("GET", "/api/stats");
    // A request without a body still sends the key, as null, so the node sees the same three keys
    // each time.
    EXPECT_EQ(base::to_compact(seen), R"({"method":"GET","path":"/api/stats","body":null})");
    // One dial serves both.
    EXPECT_EQ(connections().size(), 1u);
}

TEST_F(RemoteLane, UnknownIdsAndNoTransportFailBeforeAnyDial) {
    auto e = error_of([&] { api_remote(connections(), "b7", {"GET", "/api/stats", std::nullopt}); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Invalid);
    EXPECT_EQ(e.detail(), "unknown backend b7");
    // The provider returns a null endpoint, which stands for an installation whose transport has
    // not come up. Unlike the fixture's own connections, this object never has anything to dial
    // with.
    RemoteConnections none([] { return std::shared_ptr<net::Endpoint>(); });
    e = error_of([&] { api_remote(none, "b1", {"GET", "/api/stats", std::nullopt}); });
    EXPECT_EQ(e.detail(), "p2p transport is not initialized");
    // With both faults present the unknown id wins, so the registry is consulted before the
    // transport.
    e = error_of([&] { api_remote(none, "b7", {"GET", "/api/stats", std::nullopt}); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Invalid);
    e = error_of([&] { remote_member_code(none); });
    EXPECT_EQ(e.detail(), "p2p transport is not initialized");
    // The member code is the client's node id in hex, derived from its own endpoint without asking
    // the node.
    EXPECT_EQ(remote_member_code(connections()), client_->node_id().hex());
    EXPECT_EQ(served_.load(), 0);
}

TEST_F(RemoteLane, AnOfflineNodeIsUnreachableAfterOneDial) {
    // Nothing comes back over this link, not even a refusal, so the dial can end only by its time
    // limit. That is why the limit is shortened before the first call.
    net_.set_link(client_->node_id(), server_->node_id(), net::mem::Link::Blackhole);
    options_.dial_timeout = 300ms;
    auto e = error_of([&] { call("GET", "/api/stats"); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Unreachable);
    // A failed dial must leave no entry behind, or a later call would pick up a connection that
    // was never made.
    EXPECT_EQ(connections().size(), 0u);
    EXPECT_EQ(served_.load(), 0);
}

TEST_F(RemoteLane, PdfPayloadsAreCheckedBeforeTheyAreCached) {
    struct Case {
        const char* name;
        std::string header;
        Bytes payload;
        // Selects the branch below: empty means that the PDF must be cached with cached_size
        // bytes, anything else is the start of the expected message.
        std::string error;  // empty: cached
        std::size_t cached_size = 0;
    };
    // The declared size is compared both ways: 4 bytes against 5 end early, 6 against 5 overrun. A
    // header without a size and with no payload is accepted as a file of 0 bytes. The cap is
    // 268,435,456 bytes, 256 MiB; one more is refused on the declaration alone, since the message
    // is about the cap and not about the single byte that was sent.
    const std::vector<Case> cases = {
        {"exact", R"({"status":200,"size":5})", bytes_of("%PDF-"), "", 5},
        {"one short", R"({"status":200,"size":5})", bytes_of("%PDF"), "byte lane ended before its declared size"},
        {"one over", R"({"status":200,"size":5})", bytes_of("%PDF-1"), "byte lane overran its declared size"},
        {"no size", R"({"status":200})", {}, "", 0},
        {"refused remotely", R"({"status":404,"detail":"no pdf"})", {}, "no pdf"},
        {"over the cap", R"({"status":200,"size":268435457})", bytes_of("x"),
         "byte-lane payload declares 268435457 bytes, cap is 268435456"},
        {"header not an envelope", R"({"size":1})", bytes_of("x"), "malformed envelope: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the file cached by the first row would answer every later request for
        // version 2, and the node's bad answers would not be looked at.
        fs::remove_all(cache_dir());
        answer([&](const Json&) { return p2p::testing::byte_lane_line(c.header, c.payload); });
        if (c.error.empty()) {
            const auto path = remote_pdf(connections(), "b1", "arxiv:2301.00001", 2);
            // The colon of the source id becomes an underscore in the file name, and the version
            // follows as v2.
            EXPECT_EQ(path, (cache_dir() / "arxiv_2301.00001v2.pdf").string());
            EXPECT_EQ(fs::file_size(path), c.cached_size);
            // Only the owner may read or write the file (0600) or enter the folder (0700).
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fs::status(cache_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
        } else {
            auto e = error_of([&] { remote_pdf(connections(), "b1", "arxiv:2301.00001", 2); });
            EXPECT_EQ(e.detail().rfind(c.error, 0), 0u) << e.detail();
            // Neither a final file nor a temporary one is left behind.
            EXPECT_TRUE(cache_files().empty());
        }
    }
}

TEST_F(RemoteLane, PdfCacheServesNamedVersionsAndAsksForTheLatestEveryTime) {
    std::vector<std::string> paths;
    std::string content = "one";
    // `content` is captured by reference, so changing it later changes the next answer and its
    // declared size together.
    answer([&](const Json& req) {
        paths.push_back(req["path"].get<std::string>());
        return p2p::testing::byte_lane_answer({{"status", 200}, {"size", content.size()}}, bytes_of(content));
    });
    // A named version is fetched once.
    const auto v2 = remote_pdf(connections(), "b1", "doi:10.1/abc", 2);
    EXPECT_EQ(remote_pdf(connections(), "b1", "doi:10.1/abc", 2), v2);
    // One path after two calls: the second was served from the file. In the URL both the colon and
    // the slash of the id are percent-encoded, so the id stays a single path segment.
    EXPECT_EQ(paths, std::vector<std::string>{"/api/papers/doi%3A10.1%2Fabc/pdf?version=2"});
    // The latest is asked for every time, so a newer PDF on the node replaces the cached one.
    const auto latest = remote_pdf(connections(), "b1", "doi:10.1/abc", std::nullopt);
    // The file name encodes differently from the URL: the colon turns into an underscore and the
    // slash into %2F. A request without a version is stored as v0, next to v2 and not over it.
    EXPECT_EQ(fs::path(latest).filename(), "doi_10.1%2Fabcv0.pdf");
    content = "two!";
    EXPECT_EQ(remote_pdf(connections(), "b1", "doi:10.1/abc", std::nullopt), latest);
    EXPECT_EQ(base::read_file(latest), "two!");
    // Stops the test here if a request is missing, as paths[1] would otherwise read past the end.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[1], "/api/papers/doi%3A10.1%2Fabc/pdf");
    EXPECT_EQ(base::read_file(v2), "one");
    // Version 0 names the same file as the latest and asks with its query when it is missing.
    fs::remove(latest);
    // The latest and version 0 share a file but not a request: the earlier one had no query, this
    // one sends version=0.
    remote_pdf(connections(), "b1", "doi:10.1/abc", 0);
    EXPECT_EQ(paths.back(), "/api/papers/doi%3A10.1%2Fabc/pdf?version=0");
}

TEST_F(RemoteLane, PdfNamesStayInsideTheBackendsFolder) {
    auto e = error_of([&] { remote_pdf(connections(), "b1/../x", "arxiv:1", 1); });
    EXPECT_EQ(e.detail(), "backend id is not a slug");
    // As a source id, two dots would name a parent folder. It is refused as Invalid before a
    // request is sent, as the zero count below shows.
    e = error_of([&] { remote_pdf(connections(), "b1", "..", 1); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Invalid);
    EXPECT_EQ(served_.load(), 0);
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    // Not even the top cache folder exists, so both refusals come before any directory is created.
    EXPECT_FALSE(fs::exists(dir_.path() / "remote_pdf_cache"));
}

TEST_F(RemoteLane, APdfCutOffMidTransferLeavesNoFile) {
    answer([&](const Json&) {
        // 40,000 of the declared 100,000 bytes arrive and then the connection closes. Its close
        // code is 0, and the download must still count as failed rather than complete.
        auto a = p2p::testing::byte_lane_answer({{"status", 200}, {"size", 100'000}}, Bytes(40'000, 'x'));
        a.close = std::make_pair(std::uint64_t{0}, std::string("gone"));
        return a;
    });
    auto e = error_of([&] { remote_pdf(connections(), "b1", "arxiv:1", 1); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Transport);
    EXPECT_TRUE(cache_files().empty());
}

// The header and the first bytes of a PDF, then nothing, with an estimate that would allow two
// days.
LaneAnswer stalled_pdf() {
    auto a = p2p::testing::byte_lane_answer({{"status", 200}, {"size", 100'000}, {"eta_seconds", 86'000}},
                                            bytes_of("%PDF-"));
    // The stream stays open, so the client cannot take its end for a short payload. With an
    // estimate of 86,000 s the deadline is 30 + 2 × 86,000 = 172,030 s, which leaves only the
    // stall limit to end the wait.
    a.finish = false;
    return a;
}

TEST_F(RemoteLane, AStalledPdfDownloadEndsAndLeavesNoFile) {
    options_.stall_timeout = 200ms;
    answer([](const Json&) { return stalled_pdf(); });
    auto e = error_of([&] { remote_pdf(connections(), "b1", "arxiv:1", 1); });
    EXPECT_EQ(e.kind(), RemoteBackendError::Kind::Transport);
    // The limit is 200 ms but the message says 1 s: it gives whole seconds and does not round a
    // short limit down to 0.
    EXPECT_EQ(e.detail(), "pdf download stalled: nothing from the node for 1 s");
    EXPECT_TRUE(cache_files().empty());
}

// Stalled downloads neither hold the shell's command workers (the window's own `api` calls run
// there) nor the remote calls.
TEST_F(RemoteLane, StalledDownloadsHoldNeitherTheShellsWorkersNorRemoteCalls) {
    // Far longer than the test runs, so the downloads stay stuck until the node is closed and
    // cannot free their workers by timing out.
    options_.stall_timeout = std::chrono::hours(1);
    answer([](const Json& req) {
        if (req["path"].get<std::string>().rfind("/api/papers/", 0) == 0) return stalled_pdf();
        return p2p::testing::api_answer({{"status", 200}, {"body", {{"n", 1}}}});
    });
    // With a single worker, one download running on this pool would be enough to keep the ping
    // from being answered.
    base::rt::WorkerPool shell_pool(1);
    Wakeups wakes;
    std::atomic<int> downloads_answered{0};
    {
        // Declared before the dispatcher and therefore destroyed after it. Leaving the block ends
        // both, so the count after the block is taken when no download worker is left.
        RemoteWorkers workers;
        CommandDispatcher dispatcher(shell_pool, wakes);
        add_remote_commands(dispatcher, connections(), workers);
        dispatcher.add("ping", CommandDispatcher::Kind::Async, [](const Json&, const shell::Caller&) {
            return [](const shell::Responder& r) { r.resolve(Json("pong")); };
        });
        auto ask = [&](const std::string& name, Json args) {
            // Shared, because the responder's callback may run after `ask` has returned and has to
            // keep the promise alive until then.
            auto done = std::make_shared<std::promise<Json>>();
            dispatcher(name, args, shell::Caller{}, shell::Responder([done](bool, Json v) { done->set_value(std::move(v)); }));
            return done->get_future();
        };
        // Each download asks for a source id of its own, so none can be served from a file another
        // one has cached.
        for (int i = 0; i < 5; ++i) {
            dispatcher("remote_pdf", Json{{"backendId", "b1"}, {"sourceId", "arxiv:" + std::to_string(i)}, {"version", 1}},
                       shell::Caller{}, shell::Responder([&](bool, Json) { ++downloads_answered; }));
        }
        auto ping = ask("ping", Json::object());
        ASSERT_EQ(ping.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(ping.get(), Json("pong"));
        auto call = ask("api_remote", Json{{"backendId", "b1"}, {"req", {{"method", "GET"}, {"path", "/api/stats"}}}});
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(call.get(), (Json{{"n", 1}}));
        // Both answers above came while all five downloads were still waiting; had one ended
        // early, the test would prove less than it claims.
        EXPECT_EQ(downloads_answered.load(), 0);
        // The node goes away: the downloads end, and their workers can be joined.
        asio::co_spawn(io_, server_->close(), asio::use_future).get();
    }
    EXPECT_EQ(downloads_answered.load(), 5);
}

TEST(RemotePdfDeadline, FollowsTheNodesEstimateWithinBounds) {
    struct Case {
        Json header;
        std::chrono::nanoseconds want;
    };
    const std::vector<Case> cases = {
        {{{"eta_seconds", 10}}, 50s},
        {{{"eta_seconds", 0}}, 30s},
        {{{"eta_seconds", 0.25}}, 30'500ms},
        {{{"eta_seconds", 86'399.5}}, std::chrono::nanoseconds(172'829'000'000'000)},
        {{{"eta_seconds", 86'400}}, 600s},
        {{{"eta_seconds", -1}}, 600s},
        {{{"eta_seconds", "10"}}, 600s},
        {Json::object(), 600s},
        {Json::array({1}), 600s},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_deadline(c.header), c.want) << base::to_compact(c.header);
}

}  // namespace
}  // namespace norvex::app::remote
