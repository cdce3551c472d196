/*
 * Sends requests for library counts, categories, the PDF list, and PDF lookup and deletion, then
 * compares whole answers or refusal texts. Papers are stored with a real file on disk and flagged
 * as having a PDF, so a test can remove or misplace the file afterwards and see which routes go by
 * the flag and which look at the disk. The final test calls route_request itself, because it has
 * to choose the origin of each request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class StatsRoutesTest : public ApiTest {
protected:
    // A stored paper whose PDF of `bytes` bytes lies at `file` (inside the PDF folder unless
    // the caller says otherwise).
    fs::path add_with_pdf(const std::string& sid, size_t bytes, std::optional<fs::path> file = std::nullopt) {
        // The paper row comes first, as mark_pdf_saved below refers to it by source id and
        // version.
        add(sid, "Title " + sid, day(2020, 1, 1));
        // The default name comes from pdf_file_name with version 1, so a test can rebuild the same
        // path later without keeping the return value.
        const fs::path path = file ? *file : state_.pdf_dir / norvex::core::pdf_file_name(sid, 1);
        fs::create_directories(path.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file has its full size before the row is flagged.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        norvex::core::mark_pdf_saved(db(), {path.string(), sid, 1});
        return path;
    }
    void set_category(const std::string& sid, const std::string& category) {
        db().execute("UPDATE PAPER SET CATEGORY = ? WHERE SOURCE_ID = ?",
                     category, sid);
    }
};

TEST_F(StatsRoutesTest, StatsAndCategories) {
    // Comparing the compact text pins the order of the keys as well as their values.
    EXPECT_EQ(norvex::base::to_compact(ok("/api/stats")),
              R"({"paper_count":0,"tag_count":0,"category_count":0,"pdf_count":0,"recent_papers":[]})");
    EXPECT_EQ(ok("/api/categories"), Json::parse(R"({"categories":[]})"));

    // Ids arxiv:0 to arxiv:11 get the years 2000 to 2011, so a higher number means a newer paper.
    for (int i = 0; i < 12; ++i) add("arxiv:" + std::to_string(i), "P", day(2000 + i, 1, 1));
    // cs.LG is set on two papers and before cs.AI: the count of 2 shows that duplicates are
    // merged, and the list below that it is sorted.
    set_category("arxiv:3", "cs.LG");
    set_category("arxiv:4", "cs.AI");
    set_category("arxiv:5", "cs.LG");
    // Three labels are posted, yet the tag count expected below is 2.
    for (const char* label : {"Reading-List", "physics", "ml"}) ok("/api/tags", "POST", Json::object({{"label", label}}));
    add_with_pdf("arxiv:pdf", 10);
    fs::remove(state_.pdf_dir / norvex::core::pdf_file_name("arxiv:pdf", 1));  // the flag still counts

    const Json stats = ok("/api/stats");
    EXPECT_EQ(stats["paper_count"], 13);
    EXPECT_EQ(stats["tag_count"], 2);
    EXPECT_EQ(stats["category_count"], 2);
    EXPECT_EQ(stats["pdf_count"], 1);
    // Of 13 papers ten are listed, newest first: arxiv:pdf from 2020, then arxiv:11 down to
    // arxiv:3, which is nine more.
    ASSERT_EQ(stats["recent_papers"].size(), 10u);
    EXPECT_EQ(stats["recent_papers"][0]["source_id"], "arxiv:pdf");  // 2020, the newest
    EXPECT_EQ(stats["recent_papers"][1]["source_id"], "arxiv:11");
    EXPECT_EQ(stats["recent_papers"][9]["source_id"], "arxiv:3");
    EXPECT_EQ(ok("/api/categories"), Json::parse(R"({"categories":["cs.AI","cs.LG"]})"));
}

TEST_F(StatsRoutesTest, PdfListHoldsTheLargestExistingFiles) {
    // 205 files of 100…304 bytes, two of equal size, one flagged but gone from disk.
    for (int i = 0; i < 205; ++i) add_with_pdf("local:f" + std::to_string(1000 + i), 100 + i);
    // Same size as local:f1204, which has 100 + 204 = 304 bytes. Stored later but expected first,
    // it shows that ties do not follow the order of insertion.
    add_with_pdf("local:a-same", 304);
    // With 5000 bytes this paper would lead the list if sizes or presence were taken from the
    // database alone.
    fs::remove(add_with_pdf("local:zz-gone", 5000));

    const Json pdfs = ok("/api/pdfs")["pdfs"];
    // 206 files exist and 200 are listed, so the six smallest, 100 to 105 bytes, are cut.
    ASSERT_EQ(pdfs.size(), 200u);
    // The source_fk is a database key the test cannot foresee, so it is copied from the answer
    // into the expected text.
    EXPECT_EQ(norvex::base::to_compact(pdfs[0]),
              R"({"source_id":"local:a-same","source_fk":)" + std::to_string(pdfs[0]["source_fk"].get<int64_t>()) +
                  R"(,"title":"Title local:a-same","version":1,"size_bytes":304})");
    EXPECT_EQ(pdfs[1]["source_id"], "local:f1204");
    EXPECT_EQ(pdfs[199]["size_bytes"], 106);  // 100…105 fell off the end
}

TEST_F(StatsRoutesTest, PdfPathAndDelete) {
    const fs::path file = add_with_pdf("arxiv:2101.1", 7);
    // The paper does not exist either, so a 422 here shows that the version is checked before the
    // paper is looked up.
    EXPECT_EQ(refused("/api/papers/arxiv:none/pdf-path?version=0"), "422 version must be an integer >= 1");
    EXPECT_EQ(refused("/api/papers/arxiv:none/pdf-path"), "404 Paper arxiv:none not found");
    // The refusal repeats the id as it was sent. The next request finds arxiv:2101.1 by the same
    // bare id, so here it is version 2 that is missing.
    EXPECT_EQ(refused("/api/papers/2101.1/pdf-path?version=2"), "404 Paper 2101.1 not found");
    const Json path = ok("/api/papers/2101.1/pdf-path?version=1");
    EXPECT_EQ(norvex::base::to_compact(path),
              R"({"source_id":"arxiv:2101.1","version":1,"path":)" + norvex::base::to_compact(Json(file.string())) + "}");

    EXPECT_EQ(refused("/api/pdfs/arxiv:none", "DELETE"), "404 Paper arxiv:none not found");
    EXPECT_EQ(ok("/api/pdfs/2101.1", "DELETE"), Json::parse(R"({"deleted":true})"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ok("/api/papers/arxiv:2101.1")["has_pdf"], false);
    // The paper outlives its PDF, hence a refusal about the file and not about the paper.
    EXPECT_EQ(refused("/api/papers/2101.1/pdf-path"), "404 PDF file not found on disk");

    // A stored path outside the PDF folder is never served nor deleted, and the delete says so.
    const fs::path outside = add_with_pdf("arxiv:out", 3, dir() / "elsewhere" / "x.pdf");
    EXPECT_EQ(refused("/api/papers/arxiv:out/pdf-path"), "404 PDF file not found on disk");
    EXPECT_EQ(refused("/api/pdfs/arxiv:out", "DELETE"), "409 PDF is outside managed storage");
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace

namespace {

// What names this machine's files, settings or identity is refused to a remote peer before
// anything is read or written; the same requests from this device's own page go through.
TEST_F(StatsRoutesTest, LocalOnlyRoutesRefuseARemoteOrigin) {
    using norvex::server::ApiRequest;
    using norvex::server::RequestOrigin;
    // The paper and its file exist, so the path request would succeed locally, as the end of the
    // test shows; the 403 can then come only from the origin.
    add_with_pdf("2101.1", 3);
    struct Request {
        const char* method;
        const char* path;
        std::optional<Json> body;
    };
    const Request requests[] = {
        {"GET", "/api/settings", std::nullopt},
        {"PATCH", "/api/settings", Json{{"theme", "dark"}}},
        {"PATCH", "/api/env", Json{{"HTTPS_PROXY", "http://127.0.0.1:1"}}},
        {"GET", "/api/pdfs", std::nullopt},
        {"GET", "/api/papers/2101.1/pdf-path?version=1", std::nullopt},
        {"GET", "/api/history/actor", std::nullopt},
    };
    for (const auto& [method, path, body] : requests) {
        const auto r = norvex::server::route_request(state_, ApiRequest{method, path, body, RequestOrigin::Remote});
        ASSERT_FALSE(r.ok()) << method << " " << path;
        EXPECT_EQ(r.error().status, 403) << method << " " << path;
    }
    // The refused PATCH must not have created the settings file.
    EXPECT_FALSE(fs::exists(dir() / "user_settings.json"));
    // A remote peer still reads the library itself.
    EXPECT_TRUE(norvex::server::route_request(state_, ApiRequest{"GET", "/api/stats", std::nullopt, RequestOrigin::Remote})
                    .ok());
    EXPECT_TRUE(norvex::server::route_request(state_, ApiRequest{"GET", "/api/papers/2101.1/pdf-path?version=1",
                                                                 std::nullopt, RequestOrigin::Local})
                    .ok());
}

}  // namespace
