#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/queries/paper_store.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class PaperEditRoutesTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        add("arxiv:2401.00001", "First", day(2024, 1, 1));
        add("arxiv:2401.00002", "Second", day(2024, 1, 2));
    }
    void add_with_doi(const std::string& sid, const std::string& doi, std::optional<int64_t> version = {}) {
        norvex::core::SourcePaper p;
        p.source_id = sid;
        p.version = version.value_or(1);
        p.title = "About " + sid;
        p.published = day(2023, 5, 6);
        p.authors = {"Ada Lovelace"};
        p.doi = doi;
        p.source = "crossref";
        norvex::core::insert_paper(db(), p);
    }
    int64_t sfk(const std::string& sid) { return ok("/api/papers/" + sid)["source_fk"].get<int64_t>(); }
    int64_t project(const std::string& name) {
        db().execute("INSERT INTO PROJECT (NAME) VALUES (?1)", name);
        return db().last_insert_rowid();
    }
};

TEST_F(PaperEditRoutesTest, DeleteMovesToTheTrashOnce) {
    EXPECT_EQ(ok("/api/papers/2401.00001", "DELETE"), Json::parse(R"({"deleted":"2401.00001"})"));
    EXPECT_EQ(refused("/api/papers/2401.00001", "DELETE"), "404 Paper 2401.00001 not found");
    EXPECT_EQ(refused("/api/papers/x", "DELETE"), "404 Paper x not found");
    EXPECT_EQ(ok("/api/trash")["papers"][0]["source_id"], "arxiv:2401.00001");
}

TEST_F(PaperEditRoutesTest, RemoveFromEveryProject) {
    const int64_t s = sfk("arxiv:2401.00001");
    const int64_t a = project("A");
    const int64_t b = project("B");
    for (int64_t p : {b, a}) db().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (?1, ?2)", p, s);
    const std::string path = "/api/papers/sfk/" + std::to_string(s) + "/projects";
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"ok", true}, {"removed_from_projects", Json::array({b, a})}}));
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"ok", true}, {"removed_from_projects", Json::array()}}));
    EXPECT_EQ(ok("/api/papers/sfk/424242/projects", "DELETE")["removed_from_projects"], Json::array());
    EXPECT_EQ(refused("/api/papers/sfk/4x/projects", "DELETE"), "422 Invalid path parameter: \"4x\"");
}

TEST_F(PaperEditRoutesTest, SavedCheckAcrossChunks) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back("arxiv:9999." + std::to_string(i));
    ids[5] = "arxiv:2401.00002";
    ids[1500] = "arxiv:2401.00001";
    ids[1999] = "arxiv:2401.00001";
    ids[7] = "2401.00002";  // compared as sent: a bare id is not the stored one
    ok("/api/papers/arxiv:2401.00002", "DELETE");
    add("arxiv:2401.00003", "Third", day(2024, 1, 3));
    ids[1000] = "arxiv:2401.00003";
    auto r = call("POST", "/api/papers/saved", Json::object({{"source_ids", ids}}));
    ASSERT_TRUE(r.ok()) << r.error().detail;
    auto saved = r.value()["saved_source_ids"].get<std::vector<std::string>>();
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"arxiv:2401.00001", "arxiv:2401.00003"}));  // trashed ones not
    EXPECT_EQ(call("POST", "/api/papers/saved", Json::parse(R"({"source_ids":[]})")).value(),
              Json::parse(R"({"saved_source_ids":[]})"));
    EXPECT_EQ(call("POST", "/api/papers/saved", std::nullopt).error().status, 422);
}

TEST_F(PaperEditRoutesTest, VersionsInOrder) {
    add("arxiv:2401.00001", "First", day(2024, 2, 1), 3);
    add("arxiv:2401.00001", "First", day(2024, 1, 15), 2);
    const int64_t s = sfk("arxiv:2401.00001");
    const Json v = ok("/api/papers/sfk/" + std::to_string(s) + "/versions");
    EXPECT_EQ(v["source_id"], "arxiv:2401.00001");
    EXPECT_EQ(v["latest_version"], 3);
    ASSERT_EQ(v["versions"].size(), 3u);
    EXPECT_EQ(v["versions"][1].dump(), R"({"version":2,"published":"2024-01-15","updated":null,"has_pdf":false})");
    EXPECT_EQ(refused("/api/papers/sfk/987654/versions"), "404 Paper 987654 not found");
    ok("/api/papers/arxiv:2401.00001", "DELETE");
    EXPECT_EQ(refused("/api/papers/sfk/" + std::to_string(s) + "/versions"), "404 Paper " + std::to_string(s) + " not found");
}

TEST_F(PaperEditRoutesTest, DoiCandidatesIgnoreCaseAndSkipTrashAndSelf) {
    add_with_doi("doi:10.5/abc", "10.5/ABC");
    add_with_doi("openalex:W1", "10.5/abc");
    add_with_doi("openalex:W2", "10.5/abc");
    add_with_doi("openalex:W3", "");
    ok("/api/papers/openalex:W2", "DELETE");
    const int64_t s = sfk("doi:10.5/abc");
    const Json c = ok("/api/papers/sfk/" + std::to_string(s) + "/doi-candidates");
    ASSERT_EQ(c["candidates"].size(), 1u);
    EXPECT_EQ(c["candidates"][0].dump(),
              R"({"source_fk":)" + std::to_string(sfk("openalex:W1")) +
                  R"(,"source_id":"openalex:W1","title":"About openalex:W1","source":"crossref","published":"2023-05-06","doi":"10.5/abc"})");
    EXPECT_EQ(ok("/api/papers/sfk/" + std::to_string(sfk("openalex:W3")) + "/doi-candidates")["candidates"],
              Json::array());
    EXPECT_EQ(refused("/api/papers/sfk/987654/doi-candidates"), "404 Paper 987654 not found");
}

}  // namespace
