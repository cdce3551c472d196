#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/routes/env_test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using norvex::server::ApiRequest;
using norvex::server::Json;
using norvex::server::RequestOrigin;
using norvex::server::testing::day;
using norvex::server::testing::SettingsApiTest;

// The settings fixture points the data directory at the temporary library, so the routes'
// notion of "the live database" is the one the test works on.
class StorageRoutesTest : public SettingsApiTest {
protected:
    void SetUp() override {
        SettingsApiTest::SetUp();
        add("arxiv:2401.00001", "Kept", day(2024, 1, 1));
        fs::create_directories(other_);
    }
    fs::path live() const { return dir() / "papers.db"; }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        auto st = db().prepare("SELECT TITLE FROM PAPER ORDER BY TITLE");
        while (st.step()) out.push_back(st.row().get_text(0));
        return out;
    }
    // Another library with one paper of its own.
    fs::path other_library(const std::string& name, const std::string& sid, const std::string& title) {
        const fs::path file = other_ / name;
        auto conn = norvex::core::open_db(file);
        norvex::core::run_migrations(conn);
        norvex::core::SourcePaper p;
        p.source_id = sid;
        p.version = 1;
        p.title = title;
        p.published = day(2023, 3, 3);
        p.authors = {"Grace Hopper"};
        norvex::core::insert_paper(conn, p);
        return file;
    }
    Json post(const std::string& path, const std::string& key, const fs::path& value) {
        return ok(path, "POST", Json{{key, value.string()}});
    }
    std::string refuse(const std::string& path, const std::string& key, const std::string& value) {
        return refused(path, "POST", Json{{key, value}});
    }

    fs::path other_ = dir() / "elsewhere";
};

TEST_F(StorageRoutesTest, PathChecksComeFirst) {
    const std::string w = live().string() + "-wal";
    fs::create_symlink(live(), other_ / "link.db");
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"/api/storage/backup", "dest_path", "backup.db", "422 dest_path must be absolute"},
        {"/api/storage/backup", "dest_path", live().string(),
         "400 destination is the live database itself — choose another file"},
        {"/api/storage/backup", "dest_path", (other_ / "link.db").string(),
         "400 destination is the live database itself — choose another file"},
        {"/api/storage/backup", "dest_path", w,
         "400 destination is a working file of the live database — choose another file"},
        {"/api/storage/restore", "src_path", "rel.db", "422 src_path must be absolute"},
        {"/api/storage/restore", "src_path", live().string(),
         "400 source is the live database itself — choose another file"},
        {"/api/storage/import", "src_path", live().string() + "-journal",
         "400 source is a working file of the live database — choose another file"},
        {"/api/storage/import", "src_path", live().string() + "-shm",
         "400 source is a working file of the live database — choose another file"},
    };
    for (const auto& [path, key, value, expected] : cases) EXPECT_EQ(refuse(path, key, value), expected) << value;
    EXPECT_EQ(refused("/api/storage/backup", "POST", Json::object()), "422 missing field `dest_path`");
}

TEST_F(StorageRoutesTest, BackupThenRestoreBringsTheLibraryBack) {
    const fs::path dest = other_ / "copy.db";
    const fs::path stale = other_ / ("copy.tmp-backup-" + std::to_string(::getpid()));
    norvex::base::write_file_atomic(stale, "left by a crash");
    Json r = post("/api/storage/backup", "dest_path", dest);
    EXPECT_EQ(r["path"], dest.string());
    EXPECT_EQ(r["bytes"].get<uint64_t>(), fs::file_size(dest));
    EXPECT_FALSE(fs::exists(stale));

    add("arxiv:2401.00002", "Added later", day(2024, 1, 2));
    r = post("/api/storage/backup", "dest_path", other_ / "later.db");  // a second copy beside the first
    EXPECT_EQ(r["bytes"].get<uint64_t>(), fs::file_size(other_ / "later.db"));

    EXPECT_EQ(post("/api/storage/restore", "src_path", dest), Json::object({{"ok", true}}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    // The library stays usable through the routes on the reopened connection.
    EXPECT_EQ(ok("/api/projects", "POST", Json{{"name", "After restore"}})["project"]["name"], "After restore");

    // Backing up over an existing copy replaces it.
    post("/api/storage/backup", "dest_path", other_ / "later.db");
    EXPECT_EQ(post("/api/storage/restore", "src_path", other_ / "later.db"), Json::object({{"ok", true}}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
}

TEST_F(StorageRoutesTest, RestoreRefusesFilesThatAreNoLibrary) {
    const fs::path empty = other_ / "empty.db";
    norvex::base::write_file_atomic(empty, "");
    const fs::path bare = other_ / "bare.db";
    norvex::base::sql::Connection::open(bare.string()).execute("CREATE TABLE T (X)");
    EXPECT_EQ(refuse("/api/storage/restore", "src_path", empty.string()), "400 backup file is empty: " + empty.string());
    EXPECT_EQ(refuse("/api/storage/restore", "src_path", bare.string()),
              "400 not a valid norVex database: no PAPER table");
    EXPECT_EQ(refuse("/api/storage/import", "src_path", bare.string()),
              "400 not a valid norVex database: no PAPER table");
    EXPECT_EQ(refuse("/api/storage/restore", "src_path", (other_ / "missing.db").string()),
              "400 cannot read backup file: No such file or directory");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
}

TEST_F(StorageRoutesTest, ImportMergesAnotherLibrary) {
    const fs::path src = other_library("other.db", "arxiv:2402.00009", "Imported");
    const Json counts = post("/api/storage/import", "src_path", src);
    std::vector<std::string> keys;
    for (const auto& [k, v] : counts.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"roots", "papers", "paper_meta", "authors", "tags", "projects",
                                              "paper_links", "project_links", "notes", "annotations",
                                              "pdf_refs_cleared"}));
    EXPECT_EQ(counts["roots"], 1);
    EXPECT_EQ(counts["papers"], 1);
    EXPECT_EQ(counts["authors"], 1);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Imported", "Kept"}));
}

// PDF files stay behind on the other machine. An imported reference to a file that only looks
// as if it were in the PDF folder (a sibling folder "pdfs-old", a link in the folder that leads
// out of it) is dropped, and deleting such a paper's PDF afterwards answers as for any file
// outside the folder, leaving the link and what it points at.
TEST_F(StorageRoutesTest, ImportedPdfReferencesOutsideThePdfFolderAreNotManaged) {
    const fs::path pdfs = dir() / "pdfs";
    fs::create_directories(pdfs);
    fs::create_directories(dir() / "pdfs-old");
    const fs::path theirs = other_ / "theirs.pdf";
    norvex::base::write_file_atomic(theirs, "%PDF");
    norvex::base::write_file_atomic(dir() / "pdfs-old" / "sibling.pdf", "%PDF");
    const fs::path link = pdfs / "arxiv_2402.00009v1.pdf";
    fs::create_symlink(theirs, link);
    const fs::path src = other_library("linked.db", "arxiv:2402.00009", "Linked");
    {
        auto c = norvex::core::open_db(src);
        norvex::core::SourcePaper p;
        p.source_id = "arxiv:2402.00010";
        p.version = 1;
        p.title = "Sibling";
        p.published = day(2023, 3, 3);
        norvex::core::insert_paper(c, p);
        c.execute("UPDATE PAPER_META SET PDF_PATH = ?1 WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?2)",
                  link.string(), std::string("arxiv:2402.00009"));
        c.execute("UPDATE PAPER_META SET PDF_PATH = ?1 WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?2)",
                  (dir() / "pdfs-old" / "sibling.pdf").string(), std::string("arxiv:2402.00010"));
        c.exec("UPDATE PAPER SET HAS_PDF = 1");
    }
    EXPECT_EQ(post("/api/storage/import", "src_path", src)["pdf_refs_cleared"], 2);
    EXPECT_EQ(refused("/api/papers/arxiv:2402.00010/pdf-path"), "404 PDF file not found on disk");
    EXPECT_EQ(refused("/api/pdfs/arxiv:2402.00009", "DELETE"), "409 PDF is outside managed storage");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(dir() / "pdfs-old" / "sibling.pdf"));
}

TEST_F(StorageRoutesTest, PreMigrationBackupsListTheirOwnFilesOnly) {
    EXPECT_EQ(ok("/api/storage/pre-migration-backups"), Json::array());
    fs::create_directories(dir() / "backups");
    norvex::base::write_file_atomic(dir() / "backups" / "papers-pre-3-20240101.db", "abc");
    norvex::base::write_file_atomic(dir() / "backups" / "notes.db", "x");
    norvex::base::write_file_atomic(dir() / "backups" / "papers-pre-4.db.bak", "x");
    const Json list = ok("/api/storage/pre-migration-backups");
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "bytes", "modified_at"}));
    EXPECT_EQ(list[0]["name"], "papers-pre-3-20240101.db");
    EXPECT_EQ(list[0]["bytes"], 3);
    EXPECT_EQ(list[0]["modified_at"].get<std::string>().size(), 19u);
}

TEST_F(StorageRoutesTest, RemoteRequestsAreRefusedBeforeAnyFileIsTouched) {
    const fs::path dest = other_ / "remote.db";
    const fs::path src = other_library("src.db", "arxiv:2402.00001", "Remote");
    const std::vector<std::pair<std::string, Json>> requests = {
        {"/api/storage/backup", Json{{"dest_path", dest.string()}}},
        {"/api/storage/restore", Json{{"src_path", src.string()}}},
        {"/api/storage/import", Json{{"src_path", src.string()}}},
        {"/api/storage/import", Json()},
    };
    for (const auto& [path, body] : requests) {
        ApiRequest request{"POST", path, body, RequestOrigin::Remote};
        const auto r = norvex::server::route_request(state_, request);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().status, 403) << path;
        EXPECT_EQ(r.error().detail, "not available over a remote link");
    }
    const auto listed = norvex::server::route_request(
        state_, ApiRequest{"GET", "/api/storage/pre-migration-backups", std::nullopt, RequestOrigin::Remote});
    EXPECT_FALSE(listed.ok());
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    // The same library request from the local side goes through.
    EXPECT_TRUE(norvex::server::route_request(state_, ApiRequest{"GET", "/api/storage/pre-migration-backups",
                                                                 std::nullopt, RequestOrigin::Local})
                    .ok());
}

}  // namespace
