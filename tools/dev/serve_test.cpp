#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "appconfig/embedded/embedded_assets.hpp"
#include "base/json.hpp"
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
    Running() {
        ServeOptions o;
        o.port = 0;
        ApiRouter router = [this](const server::ApiRequest& r) -> server::RouteResult {
            seen.push_back(r);
            if (r.path.rfind("/api/missing", 0) == 0) return core::RouteError(404, "route not found");
            base::Json v = base::Json::object();
            v["method"] = r.method;
            v["path"] = r.path;
            v["body"] = r.body ? *r.body : base::Json();
            return v;
        };
        std::ostringstream* o_ptr = &out;
        t = std::thread([this, o, router, o_ptr] { serve_http(assets, router, o, *o_ptr, err, &stop); });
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

    // The browser's upload reaches the route as its JSON body, the query kept.
    httplib::MultipartFormDataItems items = {{"file", "%PDF", "a b.pdf", "application/pdf"}};
    auto upload = c.Post("/api/papers/import/pdf?project_id=3", items);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
    EXPECT_EQ(base::parse_json(upload->body),
              base::parse_json(R"({"method":"POST","path":"/api/papers/import/pdf?project_id=3",)"
                               R"("body":{"file_b64":"JVBERg==","filename":"a b.pdf"}})"));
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

}  // namespace
}  // namespace norvex::tools
