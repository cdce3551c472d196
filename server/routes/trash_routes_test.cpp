/*
 * Drives the trash endpoints through the whole API and then checks what is left in the database
 * and on disk. SetUp gives every test the same library: one paper with a slash in its id and two
 * versions, and one plain arXiv paper. The helpers put files and projects in place directly,
 * without going through a route, and the requests then act on that state. A paper reaches the
 * trash through the papers DELETE route, while a project is inserted with its status already set.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class TrashRoutesTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The managed folder must exist before give_pdf writes into it.
        fs::create_directories(state_.pdf_dir);
        add("doi:10.1000/xyz", "Slashed", day(2024, 1, 2));
        // A second version of the same paper, so the listing has to choose one version and a purge
        // has to remove the files of both.
        add("doi:10.1000/xyz", "Slashed", day(2024, 2, 2), 2);
        add("arxiv:2401.00001", "Plain", day(2024, 1, 3));
    }
    // A PDF of `version` inside the managed folder, recorded like a download.
    fs::path give_pdf(const std::string& sid, int64_t version, const std::string& bytes) {
        // The name comes from the same function the library uses. The file is written before it is
        // recorded, and its size is recorded last so that pdf_storage_total counts it.
        const fs::path file = state_.pdf_dir / norvex::core::pdf_file_name(sid, version);
        norvex::base::write_file_atomic(file, bytes);
        norvex::core::mark_pdf_saved(db(), {file.string(), sid, version});
        norvex::core::record_pdf_size(file, bytes.size());
        return file;
    }
    int64_t project(const std::string& name, const std::string& status) {
        // The numbered parameters let the status be bound once and used twice: "active" leaves
        // ARCHIVED_AT null, and any other status gets a fixed time one day after creation.
        db().execute("INSERT INTO PROJECT (NAME, STATUS, CREATED_AT, UPDATED_AT, ARCHIVED_AT) VALUES (?1, ?2, "
                     "'2024-05-01T10:00:00', '2024-05-01T10:00:00', CASE WHEN ?2 = 'active' THEN NULL ELSE "
                     "'2024-05-02T10:00:00' END)",
                     name, status);
        // Has to be read straight after the insert on the same connection, since a later insert
        // would change it.
        return db().last_insert_rowid();
    }
    // Reads the status straight from the table, so a test can tell a purged project ("gone") from
    // one whose status merely changed.
    std::string status_of(int64_t project_fk) {
        auto& st = db().cached("SELECT STATUS FROM PROJECT WHERE PROJECT_FK = ?");
        st.bind_all(project_fk);
        std::string s = st.step() ? st.row().get_text(0) : "gone";
        // The statement is cached and shared, so it is reset before it is used again; the text is
        // already copied into s.
        st.reset();
        return s;
    }
};

TEST_F(TrashRoutesTest, ListingRestoreAndPurgeOfASlashedSourceId) {
    EXPECT_EQ(ok("/api/trash"), Json::parse(R"({"papers":[],"projects":[]})"));
    const fs::path v1 = give_pdf("doi:10.1000/xyz", 1, "one");
    const fs::path v2 = give_pdf("doi:10.1000/xyz", 2, "second");
    // Taken after both files are recorded, so it includes their 3 + 6 bytes.
    const uint64_t before = norvex::core::pdf_storage_total(state_.pdf_dir);
    const int64_t p = project("Reading", "active");
    db().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT ?1, SOURCE_FK FROM PAPER_ROOTS "
                 "WHERE SOURCE_ID = 'doi:10.1000/xyz'",
                 p);

    // The slash is sent as %2F here, which keeps the id in one path segment.
    EXPECT_EQ(ok("/api/papers/doi:10.1000%2Fxyz", "DELETE"), Json::parse(R"({"deleted":"doi:10.1000/xyz"})"));
    const Json listing = ok("/api/trash");
    ASSERT_EQ(listing["papers"].size(), 1u);
    const Json& entry = listing["papers"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // Comparing vectors checks the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"source_fk", "source_id", "title", "authors", "published", "deleted_at",
                                              "pdf_path", "had_pdf", "project_fks"}));
    EXPECT_EQ(entry["published"], "2024-02-02");  // the latest version
    EXPECT_EQ(entry["pdf_path"], v2.string());
    // The project link outlives the move to the trash, so a restore can report it again.
    EXPECT_EQ(entry["project_fks"], Json::array({p}));

    // Restore needs the stored id exactly; the slash may come as two segments or as %2F.
    EXPECT_EQ(refused("/api/trash/10.1000/xyz/restore", "POST"), "404 Paper '10.1000/xyz' not found in trash");
    // The segments "doi:10.1000" and "xyz" are joined again into the stored id before the lookup.
    const Json restored = ok("/api/trash/doi:10.1000/xyz/restore", "POST");
    EXPECT_EQ(restored, Json::parse(R"({"ok":true,"restored":"doi:10.1000/xyz","pdf_path":")" + v2.string() +
                                    R"(","project_fks":[)" + std::to_string(p) + "]}"));
    EXPECT_EQ(ok("/api/papers/doi:10.1000%2Fxyz")["version"], 2);

    // The paper is back in the library, so a purge without force finds nothing in the trash. It
    // has to be deleted again before the purge below can work.
    EXPECT_EQ(refused("/api/trash/doi:10.1000/xyz", "DELETE"), "404 Paper 'doi:10.1000/xyz' not found in trash");
    ok("/api/papers/doi:10.1000%2Fxyz", "DELETE");
    EXPECT_EQ(ok("/api/trash/doi:10.1000/xyz", "DELETE"), Json::parse(R"({"ok":true,"hard_deleted":"doi:10.1000/xyz"})"));
    EXPECT_TRUE(ok("/api/trash")["papers"].empty());
    // Both versions' files are gone and no longer count against the limit.
    EXPECT_FALSE(fs::exists(v1));
    EXPECT_FALSE(fs::exists(v2));
    // "one" is 3 bytes and "second" is 6, so the total drops by 9.
    EXPECT_EQ(norvex::core::pdf_storage_total(state_.pdf_dir), before - 3 - 6);
    EXPECT_EQ(refused("/api/papers/doi:10.1000%2Fxyz"), "404 Paper doi:10.1000/xyz not found");
}

// With force, a purge also reaches papers that were never trashed and finds them by a bare arXiv
// id. A recorded PDF outside the managed folder is not the library's to delete, so it stays.
TEST_F(TrashRoutesTest, ForcedPaperPurgeAcceptsABareIdAndKeepsFilesOutsideTheFolder) {
    const fs::path outside = dir() / "elsewhere.pdf";
    norvex::base::write_file_atomic(outside, "mine");
    norvex::core::mark_pdf_saved(db(), {outside.string(), "arxiv:2401.00001", 1});
    // Without force the id is looked up in the trash, where this paper is not. The forced lookup
    // on the next line words its refusal differently, without quotes.
    EXPECT_EQ(refused("/api/trash/2401.00001", "DELETE"), "404 Paper '2401.00001' not found in trash");
    EXPECT_EQ(refused("/api/trash/2401.99999?force=true", "DELETE"), "404 Paper 2401.99999 not found");
    // The answer repeats the id as it was sent, not the stored "arxiv:2401.00001".
    EXPECT_EQ(ok("/api/trash/2401.00001?force=1", "DELETE"), Json::parse(R"({"ok":true,"hard_deleted":"2401.00001"})"));
    EXPECT_EQ(refused("/api/papers/arxiv:2401.00001"), "404 Paper arxiv:2401.00001 not found");
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(TrashRoutesTest, ProjectsRestoreAndPurge) {
    // One project of each kind: the listing must leave out the active one, and a purge must refuse
    // it unless forced.
    const int64_t active = project("Active", "active");
    const int64_t deleted = project("Deleted", "deleted");
    // A note tied to the deleted project, used at the end to show that the purge detaches notes
    // instead of deleting them.
    db().execute("INSERT INTO NOTE (SOURCE_FK, PROJECT_FK, TITLE, NOTE) SELECT SOURCE_FK, ?1, 't', 'n' FROM "
                 "PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2401.00001'",
                 deleted);
    const Json listing = ok("/api/trash");
    ASSERT_EQ(listing["projects"].size(), 1u);
    EXPECT_EQ(listing["projects"][0]["id"], deleted);
    EXPECT_EQ(listing["projects"][0]["status"], "deleted");
    EXPECT_EQ(listing["projects"][0]["deleted_at"], listing["projects"][0]["archived_at"]);
    EXPECT_EQ(listing["projects"][0].size(), 13u);

    const std::string a = std::to_string(active);
    // The force values "TRUE" and "yes" get the same refusal as no force at all, while "1" and
    // "true" are accepted elsewhere in these tests. A missing project is a 404 with or without
    // force.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"/api/trash/projects/" + a, "400 Project " + a + " is not in trash."},
        {"/api/trash/projects/" + a + "?force=TRUE", "400 Project " + a + " is not in trash."},
        {"/api/trash/projects/" + a + "?force=yes", "400 Project " + a + " is not in trash."},
        {"/api/trash/projects/999", "404 Project 999 not found"},
        {"/api/trash/projects/999?force=true", "404 Project 999 not found"},
        {"/api/trash/projects/abc", "422 Invalid path parameter: \"abc\""},
        // Three segments are a paper purge of the source id "projects".
        {"/api/trash/projects", "404 Paper 'projects' not found in trash"},
        {"/api/trash", "404 route not found"},
    };
    for (const auto& [path, expected] : refusals) EXPECT_EQ(refused(path, "DELETE"), expected) << path;
    // The restore row needs at least one segment for the id between "trash" and "restore", so this
    // path matches no route.
    EXPECT_EQ(refused("/api/trash/restore", "POST"), "404 route not found");
    EXPECT_EQ(refused("/api/trash/projects/" + a + "/restore", "POST"), "400 Project " + a + " is not in trash.");

    EXPECT_EQ(ok("/api/trash/projects/" + std::to_string(deleted) + "/restore", "POST"),
              Json::object({{"ok", true}, {"restored_project_id", deleted}}));
    EXPECT_EQ(status_of(deleted), "active");
    EXPECT_TRUE(ok("/api/trash")["projects"].empty());

    // The restore made the project active again, so this purge needs force.
    EXPECT_EQ(ok("/api/trash/projects/" + std::to_string(deleted) + "?force=true", "DELETE"),
              Json::object({{"ok", true}, {"hard_deleted_project_id", deleted}}));
    EXPECT_EQ(status_of(deleted), "gone");
    // Its note survives without a project.
    auto& st = db().cached("SELECT COUNT(*) FROM NOTE WHERE PROJECT_FK IS NULL");
    st.bind_all();
    ASSERT_TRUE(st.step());
    // Exactly one note was inserted, so a count of 1 means that it is still there and its project
    // link is now null.
    EXPECT_EQ(st.row().get_i64(0), 1);
    st.reset();
}

}  // namespace
