#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/protocol/pdf_scheme.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::app {
namespace {

// A store of one paper with versions 1 and 2; version 1's file is missing on disk.
struct Store {
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> asked;
    PdfSchemeServices services;
    Store() {
        std::ofstream(dir / "v2.pdf") << "%PDF-v2";
        services.lookup = [this](const std::string& id, std::optional<std::int64_t> v) -> std::optional<std::filesystem::path> {
            asked.emplace_back(id, v);
            if (id == "throws") throw std::runtime_error("db locked");
            if (id != "arxiv:2401.00001") return std::nullopt;
            if (!v || *v == 2) return dir / "v2.pdf";
            if (*v == 3) return dir / "gone.pdf";
            return std::nullopt;
        };
    }
    shell::SchemeResponse get(const std::string& uri) { return serve_pdf_scheme({uri, "GET", "", {}}, services); }
};

TEST(PdfSchemeTest, StatusTable) {
    Store s;
    const std::vector<std::pair<std::string, int>> cases = {
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost/pdf/?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost//pdf?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=+2", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=1", 404},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=3", 404},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=0", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=-1", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=+", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2a", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=99999999999999999999", 400},
        {"norvex://localhost/pdf?ID=arxiv%3A2401.00001", 400},
        {"norvex://localhost/pdf?id", 400},
        {"norvex://localhost/pdf?id=other", 404},
        {"norvex://localhost/pdf?id=throws", 404},
        {"norvex://localhost/pdf/extra?id=arxiv%3A2401.00001", 404},
        {"norvex://localhost/", 404},
        {"norvex://localhost", 404},
        {"norvex://localhost/pdfs?id=arxiv%3A2401.00001", 404},
        {"norvex://localhost/pdf-proxy?url=x", 404},
    };
    for (const auto& [uri, status] : cases) {
        auto r = s.get(uri);
        EXPECT_EQ(r.status, status) << uri;
        ASSERT_FALSE(r.headers.empty());
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"})) << uri;
        if (status != 200) {
            EXPECT_EQ(r.headers.size(), 1u) << uri;
            EXPECT_TRUE(r.body.empty()) << uri;
        }
    }
}

TEST(PdfSchemeTest, ServesStoredBytesWithHeadersAndFirstIdWins) {
    Store s;
    auto r = s.get("norvex://localhost/pdf?id=arxiv%3A2401.00001&id=other&version=%2B2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "%PDF-v2");
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Access-Control-Allow-Origin", "*"},
                            {"Content-Type", "application/pdf"},
                            {"Content-Disposition", "inline"}}));
    ASSERT_FALSE(s.asked.empty());
    EXPECT_EQ(s.asked.back().first, "arxiv:2401.00001");
    EXPECT_EQ(s.asked.back().second, 2);
    s.get("norvex://localhost/pdf?id=arxiv%3A2401.00001");
    EXPECT_EQ(s.asked.back().second, std::nullopt);
}

TEST(PdfSchemeTest, QueryReader) {
    EXPECT_EQ(scheme_query_param("x?a=1&b=2", "b"), "2");
    EXPECT_EQ(scheme_query_param("x?a&b=2&b=3", "b"), "2");
    EXPECT_EQ(scheme_query_param("x?a+b=1", "a b"), std::nullopt);
    EXPECT_EQ(scheme_query_param("x?q=a+b%20c", "q"), "a+b c");
    EXPECT_EQ(scheme_query_param("x?q=", "q"), "");
    EXPECT_EQ(scheme_query_param("x", "q"), std::nullopt);
    EXPECT_EQ(scheme_query_param("x?q=1?r=2", "q"), "1?r=2");
    EXPECT_EQ(parse_pdf_version("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_pdf_version("9223372036854775808"), std::nullopt);
}

}  // namespace
}  // namespace norvex::app
