#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "appconfig/embedded/embedded_assets.hpp"
#include "base/codec/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "server/routes/groups.hpp"
#include "tools/dev/serve.hpp"

namespace norvex::tools {
namespace {

TEST(ServeTest, HostAndOriginTable) {
    struct Case {
        const char* host;
        std::optional<std::string> origin;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:4000", std::nullopt, true},
        {"localhost:4000", "http://localhost:4000", true},
        {"localhost:5180", "http://localhost:5180", true},
        {"127.0.0.1:4000", "http://127.0.0.1:5180", true},
        {"evil.example:4000", std::nullopt, false},
        {"127.0.0.1:4001", std::nullopt, false},
        {"127.0.0.1", std::nullopt, false},
        {"127.0.0.1:4000", "http://evil.example", false},
        {"127.0.0.1:4000", "https://127.0.0.1:4000", false},
        {"127.0.0.1:4000", "null", false},
        {"127.0.0.1:4000", "http://127.0.0.1:4000.evil", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve_request_allowed(c.host, c.origin, 4000, 5180), c.ok) << c.host << " " << c.origin.value_or("-");
}

// A running server on a free loopback port with a router that echoes what reached it.
struct Running {
    appconfig::AssetProvider assets{appconfig::embedded_asset_table()};
    std::atomic<bool> stop{false};
    std::ostringstream out, err;
    std::vector<server::ApiRequest> seen;
    std::thread t;
    int port = 0;
    // `routes`: the router to run instead of the echo.
    ServePdfs pdfs;
    explicit Running(ServeOptions o = {}, ApiRouter routes = {}, ServePdfs pdf_paths = {}) : pdfs(std::move(pdf_paths)) {
        o.port = 0;
        ApiRouter router = [this, routes](const server::ApiRequest& r) -> server::RouteResult {
            seen.push_back(r);
            if (routes) return routes(r);
            if (r.path.rfind("/api/missing", 0) == 0) return core::RouteError(404, "route not found");
            base::Json v = base::Json::object();
            v["method"] = r.method;
            v["path"] = r.path;
            v["body"] = r.body ? *r.body : base::Json();
            return v;
        };
        std::ostringstream* o_ptr = &out;
        t = std::thread([this, o, router, o_ptr] { serve_http(assets, router, o, *o_ptr, err, &stop, &pdfs); });
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto s = out.str();
            auto p = s.find("127.0.0.1:");
            if (p != std::string::npos && s.find('\n') != std::string::npos) port = std::stoi(s.substr(p + 10));
        }
    }
    ~Running() {
        stop = true;
        t.join();
    }
};

TEST(ServeTest, AnswersAssetsAndApiOverLoopback) {
    Running s;
    ASSERT_GT(s.port, 0) << s.err.str();
    httplib::Client c("127.0.0.1", s.port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);

    auto index = c.Get("/library/abc", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    EXPECT_FALSE(index->has_header("Content-Encoding"));
    EXPECT_EQ(index->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);

    // Offered Brotli as a browser does, the answer still comes back as it is.
    auto got = c.Get("/api/papers?limit=5", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_FALSE(got->has_header("Content-Encoding"));
    EXPECT_EQ(base::parse_json(got->body), base::parse_json(R"({"method":"GET","path":"/api/papers?limit=5","body":null})"));

    auto posted = c.Post("/api/tags", R"({"label":"x"})", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(base::parse_json(posted->body)["body"], base::parse_json(R"({"label":"x"})"));

    auto missing = c.Delete("/api/missing/1");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(base::parse_json(missing->body), base::parse_json(R"({"detail":"route not found"})"));

    // The browser's upload reaches the route as its JSON body, the query kept and its project
    // carried into the body, where the route reads it.
    httplib::MultipartFormDataItems items = {{"file", "%PDF", "a b.pdf", "application/pdf"}};
    auto upload = c.Post("/api/papers/import/pdf?project_id=3", items);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
    EXPECT_EQ(base::parse_json(upload->body),
              base::parse_json(R"({"method":"POST","path":"/api/papers/import/pdf?project_id=3",)"
                               R"("body":{"file_b64":"JVBERg==","filename":"a b.pdf","project_id":3}})"));
    httplib::MultipartFormDataItems nameless = {{"upload", "%PDF", "a.pdf", "application/pdf"}};
    auto refused = c.Post("/api/papers/import/pdf", nameless);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);

    const std::size_t routed = s.seen.size();
    auto form = c.Post("/api/upload", "a=b", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    auto bad = c.Post("/api/tags", "{nope", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    auto foreign = c.Get("/api/papers", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto rebound = c.Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(s.seen.size(), routed);
}

// The browser's two PDF paths: the stored file of a version (the id percent-decoded, the
// version checked) and the proxy's status passed on; the rest of the paper's routes stay the
// router's.
TEST(ServeTest, StoredPdfsAndTheProxyOverPlainHttp) {
    ServePdfs pdfs;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> asked;
    pdfs.stored = [&asked](const std::string& id, std::optional<std::int64_t> v) -> std::optional<std::string> {
        asked.emplace_back(id, v);
        if (id == "doi:10.1000/x") return std::string("%PDF-1.4 v") + (v ? std::to_string(*v) : "latest");
        return std::nullopt;
    };
    pdfs.proxy = [](const std::string& url) {
        return url == "https://arxiv.test/pdf/1" ? std::pair{200, std::string("%PDF proxied")} : std::pair{400, std::string()};
    };
    Running s({}, {}, pdfs);
    ASSERT_GT(s.port, 0) << s.err.str();
    httplib::Client c("127.0.0.1", s.port);
    struct Case {
        std::string path;
        int status;
        std::string body;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"/api/papers/doi%3A10.1000%2Fx/pdf", 200, "%PDF-1.4 vlatest"},
        {"/api/papers/doi%3A10.1000%2Fx/pdf?version=2", 200, "%PDF-1.4 v2"},
        {"/api/papers/doi%3A10.1000%2Fx/pdf?version=0", 400, ""},
        {"/api/papers/doi%3A10.1000%2Fx/pdf?version=x", 400, ""},
        {"/api/papers/arxiv%3A9/pdf", 404, ""},
        {"/api/pdf/proxy?url=https%3A%2F%2Farxiv.test%2Fpdf%2F1", 200, "%PDF proxied"},
        {"/api/pdf/proxy?url=https%3A%2F%2Fevil.example%2Fa.pdf", 400, ""},
        {"/api/pdf/proxy", 400, ""},
    };
    for (const auto& k : cases) {
        auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        if (!k.body.empty()) {
            EXPECT_EQ(r->body, k.body) << k.path;
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf") << k.path;
        }
    }
    EXPECT_EQ(asked.front().first, "doi:10.1000/x");
    EXPECT_TRUE(s.seen.empty());
    auto path = c.Get("/api/papers/doi%3A10.1000%2Fx/pdf-path");
    ASSERT_TRUE(path);
    EXPECT_EQ(s.seen.size(), 1u);
}

// A raw loopback socket, for requests no well-behaved client sends.
struct RawSocket {
    int fd = -1;
    explicit RawSocket(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool send_text(std::string_view text) const {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What arrives within `wait` (until the peer closes or goes quiet).
    std::string read_for(std::chrono::milliseconds wait) const {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (out.find("\r\n\r\n") != std::string::npos && out.find("Content-Length: ") != std::string::npos) {
                // A whole answer with its body is enough.
                const auto cl = out.find("Content-Length: ");
                const auto head_end = out.find("\r\n\r\n");
                const size_t body = std::stoul(out.substr(cl + 16));
                if (out.size() >= head_end + 4 + body) break;
            }
        }
        return out;
    }
    // Whether the server has closed its side (end of stream or reset) within `wait`.
    bool closed_within(std::chrono::milliseconds wait) const {
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
        }
    }
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Requests that are refused from their headers alone, before routing and before any body byte.
TEST(ServeTest, HeadersThatCannotBeTrustedAreRefused) {
    Running s;
    ASSERT_GT(s.port, 0) << s.err.str();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(s.port) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        const char* status;
    };
    const Case cases[] = {
        {"ours", "GET /api/papers HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK"},
        {"second Host after ours", "GET /api/papers HTTP/1.1\r\n" + host + "Host: evil.example\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"ours twice", "GET /api/papers HTTP/1.1\r\n" + host + host, "HTTP/1.1 400 Bad Request"},
        {"second Origin after ours",
         "GET /api/papers HTTP/1.1\r\n" + host + origin + "Origin: http://evil.example\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"no Host", "GET /api/papers HTTP/1.1\r\n", "HTTP/1.1 403 Forbidden"},
        {"chunked body", "POST /api/tags HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n",
         "HTTP/1.1 411 Length Required"},
        {"length twice", "POST /api/tags HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"length not a number", "POST /api/tags HTTP/1.1\r\n" + host + "Content-Length: 2x\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::size_t routed = s.seen.size();
        RawSocket sock(s.port);
        ASSERT_GE(sock.fd, 0);
        ASSERT_TRUE(sock.send_text(c.head + "\r\n"));
        const std::string answer = sock.read_for(std::chrono::seconds(5));
        EXPECT_EQ(status_line(answer), c.status) << c.name;
        if (std::string_view(c.status) != "HTTP/1.1 200 OK") {
            EXPECT_EQ(s.seen.size(), routed) << c.name;
        }
    }
}

// A connection lives as long as the answers say it does: a client that reuses it within the
// announced time is answered, not cut off mid-request. The keep-alive time runs on a clock the
// test moves, so a slow machine cannot eat the margin.
TEST(ServeTest, AnIdleConnectionIsKeptAsLongAsAnnounced) {
    base::rt::ManualClock clock;
    ServeOptions o;
    o.keep_alive = std::chrono::seconds(2);
    o.clock = &clock;
    Running s(o);
    ASSERT_GT(s.port, 0) << s.err.str();
    const std::string request = "GET /api/papers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
    RawSocket sock(s.port);
    ASSERT_GE(sock.fd, 0);
    ASSERT_TRUE(sock.send_text(request));
    const std::string first = sock.read_for(std::chrono::seconds(5));
    EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
    EXPECT_NE(first.find("Keep-Alive: timeout=2, max="), std::string::npos) << first;
    clock.advance(std::chrono::milliseconds(1900));
    ASSERT_TRUE(sock.send_text(request));
    EXPECT_EQ(status_line(sock.read_for(std::chrono::seconds(5))), "HTTP/1.1 200 OK");
    // The server's clock only moves here, so it took up its wait no earlier than `answered`:
    // moved on in small steps, the connection closes, and not before the announced time.
    const auto answered = clock.now();
    while (!sock.closed_within(std::chrono::milliseconds(20)) && clock.now() - answered < std::chrono::seconds(30)) {
        clock.advance(std::chrono::milliseconds(100));
    }
    EXPECT_GE(clock.now() - answered, std::chrono::seconds(2));
    EXPECT_LT(clock.now() - answered, std::chrono::seconds(30)) << "never closed";
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The cap of every transport, at its edge: one byte over is answered 413 from the length alone,
// before a byte of the body is sent, and what the client then pushes is never kept.
TEST(ServeTest, ABodyOneByteOverTheCapIsRefusedBeforeItIsRead) {
    Running s;
    ASSERT_GT(s.port, 0) << s.err.str();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    const std::size_t before = resident_bytes();
    RawSocket sock(s.port);
    ASSERT_GE(sock.fd, 0);
    // An upload route: the largest cap there is.
    ASSERT_TRUE(sock.send_text("POST /api/papers/import/pdf HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(appconfig::kMaxRequestBytes + 1) + "\r\n\r\n"));
    const std::string answer = sock.read_for(std::chrono::seconds(5));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(answer.find("request body exceeds the limit of " + std::to_string(appconfig::kMaxRequestBytes) + " bytes"),
              std::string::npos)
        << answer;
    // The client goes on sending its body anyway; the server drops it and closes.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64 && sock.send_text(chunk); ++i) {
    }
    EXPECT_TRUE(sock.closed_within(std::chrono::seconds(10)));
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + (16u << 20)) << "resident memory grew from " << before << " to " << after;
    EXPECT_TRUE(s.seen.empty());

    // At the cap a body is read and routed; one byte more is not (a small cap, same rule).
    ServeOptions small;
    small.max_body = 64;
    Running t(small);
    ASSERT_GT(t.port, 0) << t.err.str();
    httplib::Client c("127.0.0.1", t.port);
    c.set_read_timeout(5);
    for (const auto& [size, status] : {std::pair{64, 200}, std::pair{65, 413}}) {
        const std::string body = "{\"label\":\"" + std::string(static_cast<size_t>(size) - 12, 'a') + "\"}";
        ASSERT_EQ(body.size(), static_cast<size_t>(size));
        auto r = c.Post("/api/tags", body, "application/json");
        ASSERT_TRUE(r) << size;
        EXPECT_EQ(r->status, status) << size;
    }
    EXPECT_EQ(t.seen.size(), 1u);
}

// Only the routes that take an upload accept a body the size of one: any other route refuses a
// body above its own cap from the Content-Length, however far under the upload cap it is.
TEST(ServeTest, RoutesWithoutAnUploadRefuseALongBodyFromItsLength) {
    Running s;
    ASSERT_GT(s.port, 0) << s.err.str();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    struct Case {
        std::string request_line;
        std::size_t length;
        std::string refusal;  // empty: read and routed
    };
    const std::string json_cap = "request body exceeds the limit of " + std::to_string(appconfig::kMaxJsonBodyBytes) + " bytes";
    const std::string upload_cap = "request body exceeds the limit of " + std::to_string(appconfig::kMaxRequestBytes) + " bytes";
    const std::vector<Case> cases = {
        {"POST /api/tags", 100'000'000, json_cap},
        {"PUT /api/papers/arxiv%3A1/notes", appconfig::kMaxJsonBodyBytes + 1, json_cap},
        {"POST /api/projects", appconfig::kMaxJsonBodyBytes + 1, json_cap},
        {"PUT /api/papers/arxiv%3A1/pdf", appconfig::kMaxRequestBytes + 1, upload_cap},
        {"POST /api/projects/import/commit", appconfig::kMaxRequestBytes + 1, upload_cap},
        {"POST /api/tags", appconfig::kMaxJsonBodyBytes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line + " " + std::to_string(c.length));
        RawSocket sock(s.port);
        ASSERT_GE(sock.fd, 0);
        ASSERT_TRUE(sock.send_text(c.request_line + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                                   "Content-Length: " + std::to_string(c.length) + "\r\n\r\n"));
        if (!c.refusal.empty()) {
            // Answered from the headers alone: not a byte of the body was sent.
            const std::string answer = sock.read_for(std::chrono::seconds(5));
            EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
            EXPECT_NE(answer.find(c.refusal), std::string::npos) << answer;
            continue;
        }
        ASSERT_TRUE(sock.send_text(std::string(c.length, ' ')));
        const std::string answer = sock.read_for(std::chrono::seconds(30));
        EXPECT_NE(status_line(answer).find("HTTP/1.1 4"), std::string::npos) << status_line(answer);
        EXPECT_EQ(answer.find("Payload Too Large"), std::string::npos) << status_line(answer);
    }
}

// Forty sockets that send their headers or body a byte at a time hold a worker each only until
// their deadline, and requests keep being answered all the while.
TEST(ServeTest, SlowSocketsDoNotStarveOtherRequests) {
    ServeOptions o;
    o.header_timeout = std::chrono::milliseconds(1500);
    o.body_timeout = std::chrono::milliseconds(1500);
    Running s(o);
    ASSERT_GT(s.port, 0) << s.err.str();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    std::vector<std::unique_ptr<RawSocket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawSocket>(s.port));
        ASSERT_GE(slow.back()->fd, 0);
        // Half never finish their headers, half never finish their body.
        if (i % 2 == 0) {
            slow.back()->send_text("GET /api/papers HTTP/1.1\r\nX-Slow: ");
        } else {
            slow.back()->send_text("POST /api/tags HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
        }
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        while (!done) {
            for (auto& sock : slow) sock->send_text("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    httplib::Client c("127.0.0.1", s.port);
    c.set_connection_timeout(2);
    c.set_read_timeout(2);
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (std::chrono::steady_clock::now() < until) {
        auto r = c.Get("/api/papers");
        ASSERT_TRUE(r) << "a request went unanswered while the slow sockets were open";
        EXPECT_EQ(r->status, 200);
        ++answered;
    }
    EXPECT_GT(answered, 0);
    // Past their deadline the server has closed every slow socket, though each is still sending.
    for (std::size_t i = 0; i < slow.size(); ++i)
        EXPECT_TRUE(slow[i]->closed_within(std::chrono::seconds(5))) << "slow socket " << i << " still open";
    done = true;
    dribble.join();
    auto after = c.Get("/api/papers");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// The same outcomes as the command line and the window: bytes that are not UTF-8 (a settings
// file, the path, the body) end as a route error the server writes as valid JSON.
// A migrated library in `data`, which becomes the process's data directory.
core::AppState migrated_library(const std::filesystem::path& data) {
    ::setenv("NORVEX_DATA_DIR", data.c_str(), 1);
    base::create_dirs(data, 0700);
    {
        auto conn = core::open_db(data / "papers.db");
        core::run_migrations(conn);
    }
    return core::app_state_for(data);
}

TEST(ServeTest, TextThatIsNotUtf8EndsAsARouteError) {
    norvex::testing::TempDir tmp;
    const auto data = tmp / "data";
    core::AppState state = migrated_library(data);
    Running s({}, [&state](const server::ApiRequest& r) { return server::route_request(state, r); });
    ASSERT_GT(s.port, 0) << s.err.str();
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(10);
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::function<httplib::Result()> send;
        int status;
        const char* field;   // the text member the answer must carry
        std::string detail;  // empty: any text, as long as it is valid UTF-8
    };
    const Case cases[] = {
        // A damaged settings file is set aside and the defaults answered, naming where it went.
        {"a settings file",
         [&] {
             base::write_file_atomic(data / "user_settings.json", "{\"a\": \"\xff\"}");
             return c.Get("/api/settings");
         },
         200, "settings_file_set_aside", ""},
        {"an encoded byte in the path", [&] { return c.Get("/api/papers/arxiv:%FF"); }, 404, "detail",
         "Paper arxiv:" + replacement + " not found"},
        {"a raw byte in the body", [&] { return c.Post("/api/tags", "{\"label\": \"\xff\"}", "application/json"); }, 400,
         "detail", ""},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        auto r = c_.send();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c_.status);
        const base::Json answer = base::parse_json(r->body);  // throws on bytes that are not UTF-8
        ASSERT_TRUE(answer.contains(c_.field) && answer[c_.field].is_string()) << r->body;
        if (!c_.detail.empty()) {
            EXPECT_EQ(answer[c_.field], c_.detail);
        }
    }
    ::unsetenv("NORVEX_DATA_DIR");
}

TEST(ServeTest, ExportFileNamesAndTheirDisposition) {
    struct Case {
        const char* project;
        const char* name;
        const char* disposition;
    };
    const Case cases[] = {
        {"Deep Learning: Notes", "deep_learning_notes.bib", R"(attachment; filename="deep_learning_notes.bib")"},
        {"  a \t\n b  ", "_a_b_.bib", R"(attachment; filename="_a_b_.bib")"},
        {"a : b|?c", "a_bc.bib", R"(attachment; filename="a_bc.bib")"},
        {R"(:/\*?"<>|)", "project-7.bib", R"(attachment; filename="project-7.bib")"},
        {"", "project-7.bib", R"(attachment; filename="project-7.bib")"},
        // What the page would keep but is no single safe file name.
        {"..", "project-7.bib", R"(attachment; filename="project-7.bib")"},
        {"a..b", "project-7.bib", R"(attachment; filename="project-7.bib")"},
        {"bell\x07", "project-7.bib", R"(attachment; filename="project-7.bib")"},
        {"ÉTUDE Ω", "étude_ω.bib", "attachment; filename*=UTF-8''%C3%A9tude_%CF%89.bib"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_file_name(c.project, 7, ".bib"), c.name) << c.project;
        EXPECT_EQ(attachment_disposition(export_file_name(c.project, 7, ".bib")), c.disposition) << c.project;
    }
    EXPECT_EQ(attachment_disposition(R"(a"b\c)"), R"(attachment; filename="a\"b\\c")");
}

TEST(ServeTest, ProjectExportsDownloadThroughAPrivateFileThatIsRemoved) {
    norvex::testing::TempDir tmp;
    const auto data = tmp / "data";
    const auto scratch = tmp / "scratch";
    base::create_dirs(scratch, 0700);
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved_tmp = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    core::AppState state = migrated_library(data);
    Running s({}, [&state](const server::ApiRequest& r) { return server::route_request(state, r); });
    ASSERT_GT(s.port, 0) << s.err.str();
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(20);

    auto made = c.Post("/api/projects", R"({"name":"Deep Learning: Notes"})", "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const std::string id = base::parse_json(made->body)["project"]["id"].dump();
    const std::string bib = "@article{k1, title = {Sparse graphs}, year = {2021}}\n";
    base::Json upload = base::Json::object();
    upload["file_b64"] = base::codec::base64_encode({reinterpret_cast<const std::uint8_t*>(bib.data()), bib.size()});
    upload["project_id"] = std::stoll(id);
    auto imported = c.Post("/api/papers/import/bibtex", base::to_compact(upload), "application/json");
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, 200) << imported->body;

    const std::string base = "/api/projects/" + id + "/export";
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        const char* name;
        std::function<bool(const std::string&)> body_ok;
    };
    const Case cases[] = {
        {"bibtex", [&] { return c.Get(base + "/bibtex"); }, "deep_learning_notes.bib",
         [](const std::string& b) { return b.rfind("@article{", 0) == 0 && b.find("Sparse graphs") != std::string::npos; }},
        {"zotero", [&] { return c.Get(base + "/zotero"); }, "deep_learning_notes.json",
         [](const std::string& b) { auto j = base::parse_json(b); return j.is_array() && j.size() == 1; }},
        {"obsidian", [&] { return c.Get(base + "/obsidian"); }, "deep_learning_notes.md",
         [](const std::string& b) { return b.find("Sparse graphs") != std::string::npos; }},
        {"archive", [&] { return c.Post(base, R"({"include_pdfs":false})", "application/json"); },
         "deep_learning_notes.nvproj", [](const std::string& b) { return b.rfind("PK\x03\x04", 0) == 0; }},
        {"archive without a body", [&] { return c.Post(base); }, "deep_learning_notes.nvproj",
         [](const std::string& b) { return b.rfind("PK\x03\x04", 0) == 0; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto r = k.send();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Disposition"), std::string("attachment; filename=\"") + k.name + "\"");
        EXPECT_TRUE(k.body_ok(r->body)) << r->body.substr(0, 200);
        EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the temporary folder outlived the answer";
    }

    // Refusals are the routes' own; a request that names its destination is the route's too.
    auto missing = c.Get("/api/projects/999/export/bibtex");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(base::parse_json(missing->body)["detail"], "Project 999 not found");
    auto bad_flag = c.Post(base, R"({"include_pdfs":"yes"})", "application/json");
    ASSERT_TRUE(bad_flag);
    EXPECT_EQ(bad_flag->status, 422);
    auto empty_dest = c.Get(base + "/bibtex?dest_path=");
    ASSERT_TRUE(empty_dest);
    EXPECT_EQ(base::parse_json(empty_dest->body)["detail"], "dest_path is required for in-process export");
    auto not_an_id = c.Get("/api/projects/x1/export/bibtex");
    ASSERT_TRUE(not_an_id);
    EXPECT_EQ(not_an_id->status, 422);
    EXPECT_TRUE(std::filesystem::is_empty(scratch));

    if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::unsetenv("NORVEX_DATA_DIR");
}

// Sockets that hold a connection without finishing a request, and open the next one the
// moment theirs is closed, once took every worker in turn: 80 of them stalled the server. While
// connections wait for a worker, the idle and the slow ones now give theirs up early, and a
// browser's requests are answered beside them.
TEST(ServeTest, ReconnectingSocketsDoNotStallTheServer) {
    // Long enough that a worker held for the whole keep-alive or header time could never
    // answer within the client's five seconds.
    ServeOptions o;
    o.keep_alive = std::chrono::seconds(8);
    o.header_timeout = std::chrono::milliseconds(20'000);
    Running s(o);
    ASSERT_GT(s.port, 0) << s.err.str();
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::atomic<int> reconnects{0};
    // Half only connect; half send the start of a request and then a byte now and then.
    const auto crowd = [&](bool dribble) {
        bool first = true;
        while (!done) {
            RawSocket sock(s.port);
            if (sock.fd < 0) continue;
            if (first) ++connected;
            first = false;
            if (dribble) sock.send_text("GET /api/papers HTTP/1.1\r\nX-Slow: ");
            while (!done) {
                if (dribble) sock.send_text("a");
                if (sock.closed_within(std::chrono::milliseconds(100))) break;
            }
            ++reconnects;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 80; ++i) threads.emplace_back(crowd, i % 2 == 1);
    while (connected < 80) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    httplib::Client c("127.0.0.1", s.port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        auto r = c.Get("/api/papers");
        EXPECT_TRUE(r) << "request " << i << " went unanswered beside the reconnecting sockets";
        if (!r) break;
        EXPECT_EQ(r->status, 200);
        ++answered;
        c.stop();  // a new connection each time, queued behind the crowd's
    }
    EXPECT_EQ(answered, 20);
    // The requests may all be answered before the server has shed any of the crowd; it sheds
    // them well before their keep-alive ends, so wait for that, never as long as the keep-alive.
    const auto shed_by = std::chrono::steady_clock::now() + o.keep_alive - std::chrono::seconds(1);
    while (reconnects.load() == 0 && std::chrono::steady_clock::now() < shed_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(reconnects.load(), 0) << "the crowd's sockets were never closed";
    done = true;
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace norvex::tools
