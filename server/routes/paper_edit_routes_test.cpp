/*
 * Tests deleting, looking up, repairing and merging stored papers through the API routes. Each
 * test starts from two arXiv papers, adds rows through routes or straight into the tables, then
 * checks the answers and often what later requests see. Routes address a paper by its source id or
 * by a numeric key, which sfk() looks up from the id. The repair and merge tests build on the same
 * fixture and add helpers for request bodies.
 */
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
    // A slash in the id would split it into two path segments, so doi:10.5/abc is sent as
    // doi:10.5%2Fabc. The loop ends because the replacement holds no slash, and the id is taken by
    // value so that it can be changed here.
    int64_t sfk(std::string sid) {
        for (size_t i; (i = sid.find('/')) != std::string::npos;) sid.replace(i, 1, "%2F");
        return ok("/api/papers/" + sid)["source_fk"].get<int64_t>();
    }
    // Inserts the row directly and reads the new id at once, because last_insert_rowid() reports
    // the latest insert on the connection.
    int64_t project(const std::string& name) {
        db().execute("INSERT INTO PROJECT (NAME) VALUES (?1)", name);
        return db().last_insert_rowid();
    }
};

TEST_F(PaperEditRoutesTest, DeleteMovesToTheTrashOnce) {
    // The bare id finds the paper stored as arxiv:2401.00001, and the answer repeats the id as it
    // was sent. A second delete gets 404 because a trashed paper no longer counts as found.
    EXPECT_EQ(ok("/api/papers/2401.00001", "DELETE"), Json::parse(R"({"deleted":"2401.00001"})"));
    EXPECT_EQ(refused("/api/papers/2401.00001", "DELETE"), "404 Paper 2401.00001 not found");
    EXPECT_EQ(refused("/api/papers/x", "DELETE"), "404 Paper x not found");
    EXPECT_EQ(ok("/api/trash")["papers"][0]["source_id"], "arxiv:2401.00001");
}

TEST_F(PaperEditRoutesTest, RemoveFromEveryProject) {
    const int64_t s = sfk("arxiv:2401.00001");
    const int64_t a = project("A");
    const int64_t b = project("B");
    // B is linked before A although A has the lower id, so the expected order b, a rules out an
    // answer sorted by rising project id.
    for (int64_t p : {b, a}) db().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (?1, ?2)", p, s);
    const std::string path = "/api/papers/sfk/" + std::to_string(s) + "/projects";
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"ok", true}, {"removed_from_projects", Json::array({b, a})}}));
    // Repeating the request succeeds with an empty list, and so does a key that no paper has,
    // whereas a segment that is not a number is refused.
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"ok", true}, {"removed_from_projects", Json::array()}}));
    EXPECT_EQ(ok("/api/papers/sfk/424242/projects", "DELETE")["removed_from_projects"], Json::array());
    EXPECT_EQ(refused("/api/papers/sfk/4x/projects", "DELETE"), "422 Invalid path parameter: \"4x\"");
}

TEST_F(PaperEditRoutesTest, SavedCheckAcrossChunks) {
    std::vector<std::string> ids;
    // The filler ids match no paper. The few real ones are placed between 5 and 1999, so matches
    // must be found both in the middle and at the very end of a long list.
    for (int i = 0; i < 2000; ++i) ids.push_back("arxiv:9999." + std::to_string(i));
    ids[5] = "arxiv:2401.00002";
    ids[1500] = "arxiv:2401.00001";
    // The same id as at 1500, yet the answer must name it once.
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
    // Version 3 goes in before version 2, so index 1 holding version 2 shows that the answer is
    // ordered by version number and not by insertion.
    add("arxiv:2401.00001", "First", day(2024, 2, 1), 3);
    add("arxiv:2401.00001", "First", day(2024, 1, 15), 2);
    const int64_t s = sfk("arxiv:2401.00001");
    const Json v = ok("/api/papers/sfk/" + std::to_string(s) + "/versions");
    EXPECT_EQ(v["source_id"], "arxiv:2401.00001");
    EXPECT_EQ(v["latest_version"], 3);
    ASSERT_EQ(v["versions"].size(), 3u);
    // Comparing the dumped text also fixes the order of the fields, and that updated is null
    // rather than left out.
    EXPECT_EQ(v["versions"][1].dump(), R"({"version":2,"published":"2024-01-15","updated":null,"has_pdf":false})");
    EXPECT_EQ(refused("/api/papers/sfk/987654/versions"), "404 Paper 987654 not found");
    ok("/api/papers/arxiv:2401.00001", "DELETE");
    EXPECT_EQ(refused("/api/papers/sfk/" + std::to_string(s) + "/versions"), "404 Paper " + std::to_string(s) + " not found");
}

TEST_F(PaperEditRoutesTest, DoiCandidatesIgnoreCaseAndSkipTrashAndSelf) {
    // Of the other three, only W1 is a candidate for this paper: its DOI differs just in case. W2
    // has the same DOI but is trashed, W3 has an empty one, and the paper itself is not listed.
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

namespace {

using norvex::server::Json;

class PaperRepairMergeTest : public PaperEditRoutesTest {
protected:
    Json body(const std::string& published = "2024-02-03") {
        return Json{{"title", "Fixed"}, {"authors", {"Ada Lovelace"}}, {"published", published}};
    }
    // Takes the body by value and returns the changed copy, so calls can be nested to set several
    // fields.
    Json with(Json b, const std::string& key, Json value) {
        b[key] = std::move(value);
        return b;
    }
    std::string put(const std::string& sfk, const std::optional<Json>& b) {
        return refused("/api/papers/sfk/" + sfk, "PUT", b);
    }
};

// Path, then body, then the paper, then the fields in form order: the first failure wins.
TEST_F(PaperRepairMergeTest, RepairCheckOrder) {
    const std::string s = std::to_string(sfk("arxiv:2401.00001"));
    // Several cases hold more than one fault, and the expected text shows which is found first.
    // Key 999 with an empty body gives the missing title, yet with a complete body that has a bad
    // date it gives 404. The date 2024-02-30 is reported before the blank title; title, authors
    // and DOI then follow in turn. A date containing an apostrophe is quoted with double quotes.
    const std::vector<std::tuple<std::string, std::optional<Json>, std::string>> cases = {
        {"4x", Json::object(), "422 Invalid path parameter: \"4x\""},
        {"999", Json::object(), "422 missing field `title`"},
        {"999", with(body("bad"), "title", " "), "404 Paper 999 not found"},
        {s, Json{{"title", "t"}, {"authors", {"a"}}}, "422 missing field `published`"},
        {s, with(body("2024-02-30"), "title", " "), "422 Invalid date '2024-02-30'; use YYYY-MM-DD"},
        {s, body("it's"), "422 Invalid date \"it's\"; use YYYY-MM-DD"},
        {s, with(with(body(), "title", " \t"), "authors", {" "}), "422 title must not be blank"},
        {s, with(with(body(), "authors", {"", "  "}), "doi", ""), "422 at least one author is required"},
        {s, with(body(), "doi", ""), "422 doi must have at least 1 character"},
    };
    for (const auto& [seg, b, expected] : cases) EXPECT_EQ(put(seg, b), expected) << seg << " " << (b ? b->dump() : "");
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001")["title"], "First");  // nothing was written

    // Texts are trimmed before duplicates are dropped, so " Ada " and "Ada" become one author, and
    // the empty tag disappears. A null doi is accepted as no DOI although an empty string is
    // refused, and the summary left out comes back empty.
    const Json repaired = ok("/api/papers/sfk/" + s, "PUT",
                             Json{{"title", "  Fixed  "},
                                  {"authors", {" Ada ", "Ada", "Bob"}},
                                  {"published", "2024-02-03"},
                                  {"doi", nullptr},
                                  {"tags", {" x ", "x", ""}},
                                  {"url", "https://example.org/p"}});
    EXPECT_EQ(repaired["source_id"], "arxiv:2401.00001");
    EXPECT_EQ(repaired["title"], "Fixed");
    EXPECT_EQ(repaired["authors"], Json::parse(R"(["Ada","Bob"])"));
    EXPECT_EQ(repaired["published"], "2024-02-03");
    EXPECT_EQ(repaired["tags"], Json::parse(R"(["x"])"));
    EXPECT_EQ(repaired["summary"], "");
    EXPECT_EQ(repaired["doi"], nullptr);
    EXPECT_EQ(repaired.size(), 20u);
    // In SQLite, joining with NULL gives NULL, so one text comparison also shows that all three
    // columns are filled. Only one repair has succeeded so far, so the first row belongs to it.
    auto& st = db().cached("SELECT OLD_SOURCE_ID || ' ' || NEW_SOURCE_ID || ' ' || ACTOR FROM PAPER_REPAIRS");
    st.bind_all();
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_text(0), "arxiv:2401.00001 arxiv:2401.00001 repair");
    // The statement is cached, so it is reset to end its read before the next repair writes.
    st.reset();
    // The array form gives the fields in declaration order.
    EXPECT_EQ(ok("/api/papers/sfk/" + s, "PUT", Json::parse(R"(["Array", ["Cy"], "2020-01-01"])"))["title"], "Array");
}

TEST_F(PaperRepairMergeTest, MergeMovesWhatHangsOnTheLoser) {
    const int64_t winner = sfk("arxiv:2401.00001");
    const int64_t loser = sfk("arxiv:2401.00002");
    const std::string l = "arxiv:2401.00002";
    ok("/api/papers/arxiv:2401.00001/tags", "POST", Json{{"tags", {"ml"}}});
    // ML differs from the winner's ml only in case, so it is not added again; vision is the one
    // new tag.
    ok("/api/papers/" + l + "/tags", "POST", Json{{"tags", {"ML", "vision"}}});
    ok("/api/notes", "POST", Json{{"source_id", l}, {"title", "loser's note"}});
    ok("/api/annotations", "POST", Json{{"source_id", l}, {"anchor", "{}"}});
    const int64_t both = ok("/api/projects", "POST", Json{{"name", "Both"}})["project"]["id"];
    const int64_t list = ok("/api/projects", "POST", Json{{"name", "List"}, {"project_tags", {"reading-list"}}})["project"]["id"];
    // Both holds the two papers, so there the loser's membership collapses into the winner's. List
    // holds only the loser, so that membership moves. This gives the counts of 1 and 1 checked
    // below.
    for (const auto& [p, sid] : std::vector<std::pair<int64_t, std::string>>{
             {both, "arxiv:2401.00001"}, {both, l}, {list, l}}) {
        ok("/api/projects/" + std::to_string(p) + "/papers", "POST", Json{{"source_id", sid}});
    }
    ok("/api/reading-status/" + l, "PUT", Json{{"status", "reading"}});

    const std::string path = "/api/papers/sfk/" + std::to_string(winner) + "/merge";
    EXPECT_EQ(refused(path, "POST", Json{{"loser_source_fk", winner}}), "409 Cannot merge a paper into itself.");
    EXPECT_EQ(refused(path, "POST", Json::object()), "422 missing field `loser_source_fk`");
    const Json r = ok(path, "POST", Json::array({loser}));  // the array form of the body
    // Keys are collected into a vector so that the order of the fields in the answer is checked as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "winner_source_fk", "winner_source_id", "merged_source_id", "notes_moved", "annotations_moved",
                        "memberships_moved", "memberships_collapsed", "reading_statuses_moved", "versions_transplanted",
                        "versions_collapsed", "tags_added", "pdfs_renamed", "pdfs_adopted", "pdfs_deleted",
                        "pdfs_kept_external", "pdfs_missing"}));
    EXPECT_EQ(r["winner_source_id"], "arxiv:2401.00001");
    EXPECT_EQ(r["merged_source_id"], l);
    EXPECT_EQ(r["notes_moved"], 1);
    EXPECT_EQ(r["annotations_moved"], 1);
    EXPECT_EQ(r["memberships_moved"], 1);
    EXPECT_EQ(r["memberships_collapsed"], 1);
    EXPECT_EQ(r["reading_statuses_moved"], 1);
    EXPECT_EQ(r["versions_collapsed"], 1);
    EXPECT_EQ(r["tags_added"], Json::parse(R"(["vision"])"));

    EXPECT_EQ(refused("/api/papers/" + l), "404 Paper " + l + " not found");
    EXPECT_EQ(ok("/api/papers/arxiv:2401.00001")["tags"], Json::parse(R"(["ml","vision"])"));
    EXPECT_EQ(ok("/api/notes?source_id=arxiv:2401.00001")["notes"][0]["title"], "loser's note");
    EXPECT_EQ(ok("/api/annotations?source_id=arxiv:2401.00001")["annotations"].size(), 1u);
    EXPECT_EQ(ok("/api/projects/" + std::to_string(list))["source_ids"], Json::parse(R"(["arxiv:2401.00001"])"));
    EXPECT_EQ(ok("/api/projects/" + std::to_string(both))["paper_count"], 1);
    EXPECT_EQ(ok("/api/reading-status"), Json::parse(R"({"statuses":{"arxiv:2401.00001":"reading"}})"));
    // The same merge again fails on the loser, which is no longer found, so a repeated request
    // cannot count anything twice.
    EXPECT_EQ(refused(path, "POST", Json{{"loser_source_fk", loser}}), "404 Paper " + std::to_string(loser) + " not found");
}

}  // namespace
