/*
 * Checks reading status, notes and annotations against two stored papers. Projects matter
 * throughout: their tags and status decide where a reading status is written, and they divide
 * notes and annotations into separate lists. Writing accepts a bare arXiv id and resolves it to
 * the stored paper, while listing notes needs the exact stored id. The deletion test also looks at
 * the vault directory on disk, because removing some notes removes their folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class ReadingNoteRoutesTest : public ApiTest {
protected:
    // The base set-up has to run first, as add needs the database it prepares. Each paper gets a
    // single version.
    void SetUp() override {
        ApiTest::SetUp();
        add("arxiv:2401.00001", "First", day(2024, 1, 1));
        add("arxiv:2401.00002", "Second", day(2024, 1, 2));
    }
    // A project through the routes, holding the first paper.
    int64_t project(const std::string& name, const Json& tags, const std::string& status = "active") {
        const int64_t id = ok("/api/projects", "POST", Json{{"name", name}, {"project_tags", tags}})["project"]["id"];
        ok("/api/projects/" + std::to_string(id) + "/papers", "POST", Json{{"source_id", "arxiv:2401.00001"}});
        // The status is changed last because a deleted project refuses new papers.
        if (status != "active") ok("/api/projects/" + std::to_string(id), "PATCH", Json{{"status", status}});
        return id;
    }
    // Sets the reading status of a paper and returns the answer, whose "applied" field tells how
    // many projects were written.
    Json put_status(const std::string& sid, const std::string& word) {
        return ok("/api/reading-status/" + sid, "PUT", Json{{"status", word}});
    }
};

TEST_F(ReadingNoteRoutesTest, ReadingStatusAcrossReadingLists) {
    // The four projects all hold the first paper, but only two take a status: the tag matches in
    // any case, and an archived reading list still counts. The deleted one and the one tagged
    // "other" are passed over, hence "applied":2 below.
    project("Mixed case", Json::array({"Reading-List"}));
    project("Archived", Json::array({"reading-list"}), "archived");
    project("Deleted", Json::array({"reading-list"}), "deleted");
    project("Plain", Json::array({"other"}));

    EXPECT_EQ(put_status("arxiv:2401.00001", "read"), Json::parse(R"({"ok":true,"applied":2})"));
    EXPECT_EQ(ok("/api/reading-status"), Json::parse(R"({"statuses":{"arxiv:2401.00001":"read"}})"));
    // A bare arXiv id finds the stored paper; a paper in no reading list writes nothing.
    EXPECT_EQ(put_status("2401.00001", "reading")["applied"], 2);
    EXPECT_EQ(ok("/api/reading-status"), Json::parse(R"({"statuses":{"arxiv:2401.00001":"reading"}})"));
    EXPECT_EQ(put_status("arxiv:2401.00002", "read"), Json::parse(R"({"ok":true,"applied":0})"));
    // "unread" is applied to both lists like any other status, but the overview leaves such papers
    // out, so it ends up empty.
    EXPECT_EQ(put_status("arxiv:2401.00001", "unread")["applied"], 2);
    EXPECT_EQ(ok("/api/reading-status"), Json::parse(R"({"statuses":{}})"));

    const std::string tail = ". Use 'unread', 'reading', or 'read'.";
    // The word must match exactly, without trimming or case folding. The message shows it quoted
    // and escaped, so a"b appears as "a\"b".
    for (const auto& [word, shown] : std::vector<std::pair<std::string, std::string>>{
             {"Read", "\"Read\""}, {"READ", "\"READ\""}, {" read", "\" read\""}, {"", "\"\""}, {"a\"b", "\"a\\\"b\""}}) {
        EXPECT_EQ(refused("/api/reading-status/arxiv:2401.00001", "PUT", Json{{"status", word}}),
                  "422 Invalid reading status " + shown + tail)
            << word;
    }
    EXPECT_EQ(refused("/api/reading-status/arxiv:9", "PUT", Json{{"status", "read"}}), "404 Paper arxiv:9 not found");
    // The paper exists here, so the refusal is about the body.
    EXPECT_EQ(refused("/api/reading-status/arxiv:2401.00001", "PUT", Json::object()), "422 missing field `status`");
}

// Creating a note resolves its paper id leniently and the list does not; the refusals after that
// must leave no note behind.
TEST_F(ReadingNoteRoutesTest, NotesListExactlyAndCreateResolves) {
    const int64_t p = project("P", Json::array());
    // The id is sent bare and padded with spaces, and still finds arxiv:2401.00001. With no
    // project given, the note belongs to none.
    const Json created = ok("/api/notes", "POST", Json{{"source_id", " 2401.00001 "}, {"title", "T"}, {"content", "C"}});
    // The keys are collected in the order they arrive, so the comparison fixes their order as well
    // as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : created.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "source_fk", "paper_id_fk", "project_id", "title", "content",
                                              "created_at", "updated_at"}));
    // The usual text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(created["uuid"].get<std::string>().size(), 36u);
    ok("/api/notes", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"project_id", p}});
    // Looks up the row id of a paper's version directly. The result is dereferenced unchecked, so
    // the paper must exist; with one version per paper the query has a single match.
    auto version_of = [&](const char* sid) {
        return *db().query_value<int64_t>("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?1", std::string(sid));
    };
    const int64_t first_version = version_of("arxiv:2401.00001"), second_version = version_of("arxiv:2401.00002");

    const std::string q = "/api/notes?source_id=arxiv:2401.00001";
    // Two notes exist, one outside any project and one in project p. Without a usable project_id
    // only the first is listed. all_projects is switched on by "1" or lowercase "true", so "TRUE"
    // leaves the narrower list.
    const std::vector<std::pair<std::string, size_t>> lists = {
        {q, 1},                                       // outside every project
        {q + "&project_id=" + std::to_string(p), 1},  // that project's
        {q + "&project_id=x", 1},                     // not an integer: ignored
        {q + "&all_projects=1", 2},
        {q + "&all_projects=true", 2},
        {q + "&all_projects=TRUE", 1},
        {"/api/notes?source_id=2401.00001", 0},  // the list takes the id exactly
        {"/api/notes?source_id=", 0},
    };
    for (const auto& [path, n] : lists) EXPECT_EQ(ok(path)["notes"].size(), n) << path;
    // The title confirms that the default list holds the note without a project.
    EXPECT_EQ(ok(q)["notes"][0]["title"], "T");

    // Asking for all projects and for one in particular is a contradiction and is refused. In an
    // edit, null counts as not given, so a body with both fields null is refused like an empty
    // one.
    const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
        {"GET", "/api/notes", Json(), "422 Missing required query parameter: source_id"},
        {"GET", q + "&all_projects=1&project_id=" + std::to_string(p), Json(),
         "422 all_projects=True cannot be combined with a specific project_fk"},
        {"POST", "/api/notes", Json{{"source_id", ""}}, "422 source_id must not be empty"},
        {"POST", "/api/notes", Json{{"source_id", "arxiv:404"}}, "404 Paper arxiv:404 not found"},
        // Ids that name nothing are answered as the annotations answer them, not as a failed
        // foreign key; a version must be one of the note's own paper.
        {"POST", "/api/notes", Json{{"source_id", "arxiv:2401.00001"}, {"project_id", 999}}, "404 Project 999 not found"},
        {"POST", "/api/notes", Json{{"source_id", "arxiv:2401.00001"}, {"paper_id", 999}},
         "404 Paper version 999 not found"},
        {"POST", "/api/notes", Json{{"source_id", "arxiv:2401.00001"}, {"paper_id", second_version}},
         "404 Paper version " + std::to_string(second_version) + " not found"},
        {"GET", "/api/notes/999", Json(), "404 Note 999 not found"},
        {"PATCH", "/api/notes/999", Json{{"title", "x"}}, "404 Note 999 not found"},
        {"PATCH", "/api/notes/1", Json::object(), "422 at least one of title or content must be provided"},
        {"PATCH", "/api/notes/1", Json::parse(R"({"title":null,"content":null})"),
         "422 at least one of title or content must be provided"},
        {"DELETE", "/api/notes/x1", Json(), "422 Invalid path parameter: \"x1\""},
    };
    for (const auto& [method, path, body, expected] : refusals) {
        // A null Json means that no body is sent.
        EXPECT_EQ(refused(path, method, body.is_null() ? std::nullopt : std::optional<Json>(body)), expected)
            << method << " " << path;
    }
    EXPECT_EQ(ok(q + "&all_projects=1")["notes"].size(), 2u) << "a refused note is not written";
    // The paper's own version is taken, as is a project in the trash.
    EXPECT_EQ(ok("/api/notes", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"paper_id", first_version}})["paper_id_fk"],
              first_version);
    ok("/api/projects/" + std::to_string(p), "DELETE");
    EXPECT_EQ(ok("/api/notes", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"project_id", p}})["project_id"], p);
}

// An edit changes only the fields it carries, and deletion is final: a second one finds nothing.
TEST_F(ReadingNoteRoutesTest, NoteEditsAndVaultFolders) {
    const int64_t id = ok("/api/notes", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"content", "body"}})["id"];
    const std::string path = "/api/notes/" + std::to_string(id);
    const Json before = ok(path)["note"];
    // A note created without a title reads back as an empty string, not null.
    EXPECT_EQ(before["title"], "");
    const Json titled = ok(path, "PATCH", Json{{"title", "New"}});
    EXPECT_EQ(titled["content"], "body");
    EXPECT_EQ(titled["title"], "New");
    // An empty string is a real value and clears the content, unlike null.
    EXPECT_EQ(ok(path, "PATCH", Json{{"content", ""}})["content"], "");
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"deleted_note_id", id}}));
    EXPECT_EQ(refused(path, "DELETE"), "404 Note " + std::to_string(id) + " not found");

    // An editor project note takes its folder with it; an ordinary note leaves folders alone.
    const int64_t vault = ok("/api/notes", "POST",
                             Json{{"source_id", "arxiv:2401.00001"}, {"content", "---\nnorvex-editor-vault: TRUE\n---\n"}})["id"];
    const int64_t plain = ok("/api/notes", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"content", "text"}})["id"];
    // Both notes get the same kind of folder, named note_<id>, so their content is the only thing
    // that can explain a different outcome.
    for (int64_t n : {vault, plain}) {
        fs::create_directories(state_.vault_dir / ("note_" + std::to_string(n)));
        norvex::base::write_file_atomic(state_.vault_dir / ("note_" + std::to_string(n)) / "main.tex", "x");
    }
    ok("/api/notes/" + std::to_string(vault), "DELETE");
    ok("/api/notes/" + std::to_string(plain), "DELETE");
    EXPECT_FALSE(fs::exists(state_.vault_dir / ("note_" + std::to_string(vault))));
    // The file is checked, not just the folder, to show that nothing inside was removed.
    EXPECT_TRUE(fs::exists(state_.vault_dir / ("note_" + std::to_string(plain)) / "main.tex"));
}

TEST_F(ReadingNoteRoutesTest, AnnotationAnchorsAndEdits) {
    // A project in the trash can still receive annotations.
    const int64_t trashed = project("Trashed", Json::array(), "deleted");
    // Exactly the largest accepted anchor, 65536 characters; the refusals below send one more.
    const std::string exact(65536, 'a');
    // The paper id is resolved from its bare form, but the anchor is opaque text whose outer
    // spaces must survive.
    const Json made = ok("/api/annotations", "POST",
                         Json{{"source_id", "2401.00001"}, {"project_id", trashed}, {"anchor", "  {\"p\":1}  "}});
    const int64_t id = made["id"];
    EXPECT_EQ(made, Json::object({{"id", id}}));
    ok("/api/annotations", "POST", Json{{"source_id", "arxiv:2401.00001"}, {"anchor", exact}, {"comment", "c"}});

    const Json listed = ok("/api/annotations?source_id=arxiv:2401.00001&project_id=" + std::to_string(trashed));
    // An assertion, not an expectation, because the next lines index the first element.
    ASSERT_EQ(listed["annotations"].size(), 1u);
    EXPECT_EQ(listed["annotations"][0]["anchor"], "  {\"p\":1}  ");  // stored as sent
    EXPECT_EQ(listed["annotations"][0]["comment"], "");
    EXPECT_EQ(listed["annotations"][0].size(), 8u);
    // The second annotation has no project, so it appears only when the project filter is lifted.
    EXPECT_EQ(ok("/api/annotations?source_id=arxiv:2401.00001&all_projects=1")["annotations"].size(), 2u);
    // Listing for an unknown paper gives an empty array, whereas creating an annotation for one is
    // a 404.
    EXPECT_EQ(ok("/api/annotations?source_id=arxiv:nothing")["annotations"], Json::array());

    const std::string path = "/api/annotations/" + std::to_string(id);
    EXPECT_EQ(ok(path, "PATCH", Json{{"comment", "seen"}}), Json::object({{"ok", true}}));
    // Changing the comment without sending an anchor keeps the stored anchor, spaces included.
    EXPECT_EQ(ok("/api/annotations?source_id=arxiv:2401.00001&all_projects=1")["annotations"][0]["anchor"],
              "  {\"p\":1}  ");

    // Blankness is tested before size: 70000 spaces exceed the limit but are reported as empty. An
    // edit must carry a comment, while its anchor is optional and may not be blank when given.
    const std::vector<std::tuple<std::string, std::string, Json, std::string>> refusals = {
        {"POST", "/api/annotations", Json{{"source_id", "arxiv:2401.00001"}, {"anchor", exact + "a"}},
         "422 anchor exceeds maximum size"},
        {"POST", "/api/annotations", Json{{"source_id", "arxiv:2401.00001"}, {"anchor", std::string(70000, ' ')}},
         "422 anchor must not be empty"},
        {"POST", "/api/annotations", Json{{"source_id", "arxiv:nothing"}, {"anchor", "x"}},
         "404 Paper arxiv:nothing not found"},
        {"POST", "/api/annotations", Json{{"source_id", "arxiv:2401.00001"}, {"project_id", 999}, {"anchor", "x"}},
         "404 Project 999 not found"},
        {"POST", "/api/annotations", Json{{"source_id", ""}, {"anchor", "x"}}, "422 source_id must not be empty"},
        {"POST", "/api/annotations", Json{{"source_id", "arxiv:2401.00001"}}, "422 missing field `anchor`"},
        {"PATCH", path, Json{{"anchor", "x"}}, "422 missing field `comment`"},
        {"PATCH", path, Json{{"comment", "c"}, {"anchor", " "}}, "422 anchor must not be empty"},
        {"PATCH", "/api/annotations/999", Json{{"comment", "c"}}, "404 Annotation not found"},
        {"GET", "/api/annotations", Json(), "422 Missing required query parameter: source_id"},
    };
    for (const auto& [method, p, body, expected] : refusals) {
        EXPECT_EQ(refused(p, method, body.is_null() ? std::nullopt : std::optional<Json>(body)), expected)
            << method << " " << p;
    }
    EXPECT_EQ(ok(path, "DELETE"), Json::object({{"ok", true}}));
    // Deleting again is an error, which shows that the first delete removed the annotation.
    EXPECT_EQ(refused(path, "DELETE"), "404 Annotation not found");
}

}  // namespace
