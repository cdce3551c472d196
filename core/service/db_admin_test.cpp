/*
 * Runs the path checks, backup, import and restore against real SQLite files in the test's own
 * directory. DbAdminTest supplies the helpers; ImportTest builds two overlapping libraries and
 * merges one into the other, and RestoreTest swaps whole libraries under the open connection.
 * Outcomes are read back through c(), so a restore is also judged by which database that
 * connection ends on. Failure cases compare the library before and after, because a refused
 * operation has to leave it as it was. Second connections are closed before the file they wrote is
 * checked, imported or restored.
 */
#include "core/service/db_admin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "base/testing/oracles.hpp"
#include "core/error/route_error.hpp"
#include "core/storage/queries/latest.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child gets this process's environment.
extern char** environ;

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::error_of;

// Common ground of the import and restore fixtures: a PDF folder, a way to make further libraries,
// and row counts for before-and-after comparisons.
class DbAdminTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        pdfs = dir() / "pdfs";
        fs::create_directories(pdfs);
    }
    // A second, migrated library beside the live one.
    fs::path library(const std::string& name) {
        const fs::path p = dir() / name;
        // Without a copy option copy_file throws when the target exists, so a test that wants the
        // same name twice has to remove the first file.
        fs::copy_file(template_file(), p);
        return p;
    }
    // The table name is joined into the SQL because a name cannot be a bound parameter; pass fixed
    // names only. COUNT(*) yields one row even for an empty table, so the result of step() needs
    // no check.
    int64_t rows(base::sql::Connection& conn, const std::string& table) {
        auto st = conn.prepare("SELECT COUNT(*) FROM " + table);
        st.step();
        return st.row().get_i64(0);
    }
    // The counts come in the order of kTables, so two results can be compared as whole vectors, or
    // position by position.
    std::vector<int64_t> table_counts() {
        std::vector<int64_t> out;
        for (const char* t : kTables) out.push_back(rows(c(), t));
        return out;
    }
    // The order matters: the import test addresses NOTE as position 6 and ANNOTATION as position
    // 7. Add new tables at the end, or adjust those indexes.
    static constexpr const char* kTables[] = {"PAPER_ROOTS", "PAPER",    "PAPER_META",       "AUTHOR", "TAG",
                                              "PROJECT",     "NOTE",     "ANNOTATION",       "PAPER_TO_TAG",
                                              "PAPER_TO_AUTHOR", "PROJECT_TO_PAPER", "PAPER_TO_READING"};
    // Passed to imports as the PDF folder; a file directly under dir() therefore counts as outside
    // it.
    fs::path pdfs;
};

TEST_F(DbAdminTest, AdminPaths) {
    const fs::path live = db_file();
    // Three detours to the live file: a folder link back to dir(), a real folder so that "sub/.."
    // can be resolved, and a link to the database file itself. The last has a different file name
    // in the same folder, so comparing resolved parents and names would not catch it.
    fs::create_directory_symlink(dir(), dir() / "link");
    fs::create_directories(dir() / "sub");
    fs::create_symlink(live, dir() / "alias.db");
    struct Case {
        std::string path;
        std::optional<std::string> error;  // none: accepted
    };
    const std::string d = dir().string();
    // The byte 0xff never occurs in UTF-8. The NUL case gives its length, 6 for '/', 'a', NUL,
    // '.', 'd', 'b', because a plain literal would end at the NUL and test "/a" instead. The path
    // in a missing folder is accepted: whether the folder exists is left to validate_destination.
    const Case cases[] = {
        {"", "dest_path must be absolute"},
        {"relative/papers.db", "dest_path must be absolute"},
        {d + "/\xff.db", "dest_path is not valid UTF-8"},
        {d + std::string("/a\0.db", 6), "dest_path must not contain a NUL character"},
        {live.string(), "destination is the live database itself — choose another file"},
        {d + "/link/papers.db", "destination is the live database itself — choose another file"},
        {d + "/sub/../papers.db", "destination is the live database itself — choose another file"},
        {d + "//./papers.db", "destination is the live database itself — choose another file"},
        {live.string() + "-wal", "destination is a working file of the live database — choose another file"},
        {d + "/link/papers.db-journal", "destination is a working file of the live database — choose another file"},
        {live.string() + "-shm", "destination is a working file of the live database — choose another file"},
        {d + "/alias.db", "destination is the live database itself — choose another file"},
        {d + "/backup.db", std::nullopt},
        {d + "/missing/dir/x.db", std::nullopt},
    };
    for (const auto& cs : cases) {
        if (!cs.error) {
            EXPECT_NO_THROW(validate_admin_path(cs.path, "dest_path", "destination", live)) << cs.path;
            continue;
        }
        const auto e = error_of([&] { validate_admin_path(cs.path, "dest_path", "destination", live); });
        EXPECT_EQ(e.message(), *cs.error) << cs.path;
    }
    // The kind separates a malformed path (Validation) from a well-formed one that points at a
    // forbidden file (BadRequest). The label moves with the argument: here it is the source that
    // is checked.
    EXPECT_EQ(error_of([&] { validate_admin_path("x", "src_path", "source", live); }).kind(), ServiceError::Validation);
    EXPECT_EQ(error_of([&] { validate_admin_path(live.string(), "src_path", "source", live); }).kind(),
              ServiceError::BadRequest);
}

TEST_F(DbAdminTest, BackupFileChecks) {
    // The temporary stream creates the file and closes it at the end of the statement, leaving
    // zero bytes. SQLite takes such a file for an empty database, which is why emptiness has its
    // own message.
    std::ofstream(dir() / "empty.db");
    std::ofstream(dir() / "text.db") << "just some text that is long enough to look like a file header........";
    {
        // A genuine SQLite database that merely lacks PAPER. The block closes the connection
        // before the file is checked.
        auto other = base::sql::Connection::open((dir() / "other.db").string());
        other.exec("CREATE TABLE NOTPAPER (x)");
    }
    struct Case {
        fs::path path;
        std::string message;
    };
    // Each file gets one step further than the one before: not there, there but empty, not SQLite,
    // SQLite without the expected table. In the third message, the words after the colon are
    // SQLite's own error text.
    const Case cases[] = {
        {dir() / "missing.db", "cannot read backup file: No such file or directory"},
        {dir() / "empty.db", "backup file is empty: " + (dir() / "empty.db").string()},
        {dir() / "text.db", "not a valid SQLite database: file is not a database"},
        {dir() / "other.db", "not a valid norVex database: no PAPER table"},
    };
    for (const auto& cs : cases) {
        const auto e = error_of([&] { validate_backup_file(cs.path); });
        EXPECT_EQ(e.kind(), ServiceError::BadRequest);
        EXPECT_EQ(e.message(), cs.message);
    }
    EXPECT_NO_THROW(validate_backup_file(template_file()));
}

TEST_F(DbAdminTest, BackupReplacesTheDestinationAndLeavesNoTemporaryFile) {
    insert_paper(c(), paper("arxiv:1"));
    const fs::path dest = dir() / "backup.db";
    // Old content at the destination must not stop the backup, nor survive it.
    std::ofstream(dest) << "old content";
    const fs::path temp = backup_temp_path(dest);
    // With process id 4242, "backup.db" gives "backup.tmp-backup-4242", and "plain", having no
    // extension to replace, gives "plain.tmp-backup-4242".
    EXPECT_EQ(temp.string(), (dir() / "backup.tmp-backup-").string() + std::to_string(::getpid()));
    EXPECT_EQ(backup_temp_path(dir() / "plain").string(), (dir() / "plain.tmp-backup-").string() + std::to_string(::getpid()));
    // Process ids are reused, so a run that died can leave a file under the very name this run
    // will write to. The backup has to get past it.
    std::ofstream(temp) << "left by a failed run";

    const auto result = backup_library_db(c(), temp, dest);
    EXPECT_EQ(result.destination, dest.string());
    // The reported size is that of the finished file at the destination, not of the four words
    // written there before.
    EXPECT_EQ(result.bytes, fs::file_size(dest));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_NO_THROW(validate_backup_file(dest));
    // Opening the copy and finding the inserted paper shows that the content came along, which the
    // validity check alone would not.
    auto copy = open_db(dest);
    EXPECT_EQ(rows(copy, "PAPER"), 1);

    // A folder at the destination is not replaced by the copy (the route test has the other
    // special files); nothing is left beside it.
    fs::create_directories(dir() / "dir.db");
    // This function reports through RouteError, with a status and a detail, so the exception is
    // caught by hand. FAIL() is reached only if nothing was thrown.
    try {
        backup_library_db(c(), backup_temp_path(dir() / "dir.db"), dir() / "dir.db");
        FAIL();
    } catch (const RouteError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.detail, "destination is not a regular file: " + (dir() / "dir.db").string() + " — choose another path");
    }
    EXPECT_TRUE(fs::is_directory(dir() / "dir.db"));
    EXPECT_FALSE(fs::exists(backup_temp_path(dir() / "dir.db")));
    // The copy is the owner's only, wherever it is written.
    EXPECT_EQ(fs::status(dest).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// Pairs a source library with a live one that overlaps it in a paper, an author and a share id.
// source() sets `inside` and `elsewhere`, live() sets `own_pdf`; call them before reading those
// paths.
class ImportTest : public DbAdminTest {
protected:
    // Source: two papers, authors, tags, a reading list with both papers, a shared project, a
    // trashed project, notes and annotations with and without UUIDs, and three PDF references.
    fs::path source() {
        const fs::path p = library("source.db");
        auto s = open_db(p);
        // Every source paper gets the same two authors, so author links grow with the number of
        // versions while the author rows stay at two.
        auto with = [&](const std::string& id, int64_t v, std::vector<std::string> tags) {
            auto rec = paper(id, v);
            rec.authors = {"Ada Lovelace", "Alan Turing"};
            rec.tags = std::move(tags);
            insert_paper(s, rec);
        };
        with("arxiv:shared", 1, {"ML"});
        with("arxiv:shared", 2, {"ML"});
        with("arxiv:only-source", 1, {"Vision"});
        // Both PDFs exist on disk and differ only in their folder, so whatever happens to one
        // reference and not to the other is due to the location.
        inside = pdfs / "inside.pdf";
        std::ofstream(inside) << "%PDF";
        elsewhere = dir() / "elsewhere.pdf";
        std::ofstream(elsewhere) << "%PDF";
        s.execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = "
                  "'arxiv:only-source')",
                  inside.string());
        s.execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = "
                  "'arxiv:shared' AND VERSION = 2)",
                  elsewhere.string());
        // HAS_PDF starts at 1 everywhere so that a cleared reference shows as 0. The project keys
        // 1 to 3 differ from the live library's 10 and 11, so links copied without translating
        // keys would go wrong. Notes and annotations hang on the lowest root; the fixed UUIDs let
        // a second import recognise its rows, while those with NULL cannot be recognised.
        s.exec(R"(
            UPDATE PAPER SET HAS_PDF = 1;
            UPDATE PAPER_META SET PDF_PATH = '/nowhere/x.pdf' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:shared' AND VERSION = 1);
            INSERT INTO PROJECT (PROJECT_FK, NAME, IS_READING_LIST) VALUES (1, 'Their reading list', 1);
            INSERT INTO PROJECT (PROJECT_FK, NAME, SHARE_ID) VALUES (2, 'Shared', 'sid');
            INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (3, 'Trashed', 'deleted');
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 1, SOURCE_FK FROM PAPER_ROOTS;
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 3, SOURCE_FK FROM PAPER_ROOTS;
            INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) SELECT 1, SOURCE_FK, 'read' FROM PAPER_ROOTS;
            INSERT INTO TAG (TAG) VALUES ('reading-list');
            INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT 1, TAG_FK FROM TAG WHERE TAG = 'reading-list';
            INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE, NOTE_UUID) SELECT MIN(SOURCE_FK), 'kept', 'x', 'aaaaaaaa-0000-4000-8000-000000000001' FROM PAPER_ROOTS;
            INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE, NOTE_UUID) SELECT MIN(SOURCE_FK), 'no uuid', 'x', NULL FROM PAPER_ROOTS;
            INSERT INTO ANNOTATION (SOURCE_FK, ANCHOR, ANNOTATION_UUID) SELECT MIN(SOURCE_FK), '{}', 'aaaaaaaa-0000-4000-8000-000000000002' FROM PAPER_ROOTS;
            INSERT INTO ANNOTATION (SOURCE_FK, ANCHOR, ANNOTATION_UUID) SELECT MIN(SOURCE_FK), '{}', NULL FROM PAPER_ROOTS;
        )");
        return p;
    }
    // Live: the shared paper's first version (with a PDF outside the folder that exists), the
    // author in other letter case, a reading list, and a project holding the share id.
    void live() {
        auto rec = paper("arxiv:shared", 1);
        rec.authors = {"ADA LOVELACE"};
        insert_paper(c(), rec);
        // Lies outside the PDF folder on purpose: the folder rule covers rows the import adds, so
        // this reference has to survive.
        own_pdf = dir() / "own.pdf";
        std::ofstream(own_pdf) << "%PDF";
        // No WHERE is needed, since the paper just inserted has the only metadata row in the live
        // library.
        c().execute("UPDATE PAPER_META SET PDF_PATH = ?", own_pdf.string());
        // Project 11 already holds 'sid', so the source's project with that share id must arrive
        // without it. The reading list at key 10 has to absorb the source's list, whose key is 1.
        c().exec(R"(
            UPDATE PAPER SET HAS_PDF = 1;
            INSERT INTO PROJECT (PROJECT_FK, NAME, IS_READING_LIST) VALUES (10, 'Reading list', 1);
            INSERT INTO PROJECT (PROJECT_FK, NAME, SHARE_ID) VALUES (11, 'Mine', 'sid');
        )");
    }
    fs::path inside, elsewhere, own_pdf;
};

TEST_F(ImportTest, ImportMergesWithoutOverwritingAndTwiceAddsOnlyUuidlessRows) {
    live();
    const fs::path src = source();
    const auto first = import_library_db(c(), src, pdfs);
    // The new root is arxiv:only-source; the new papers are that one and version 2 of
    // arxiv:shared. Paper links are five author links (two for each new paper, Alan Turing for the
    // existing version 1) and three tag links, 8 in all. Project links are two papers, two reading
    // statuses and one tag on the reading list, 5 in all. The trashed project adds nothing, and
    // the source's reading list is merged, so one project is new.
    EXPECT_EQ(base::to_compact(first.to_json()),
              R"({"roots":1,"papers":2,"paper_meta":2,"authors":1,"tags":3,"projects":1,"paper_links":8,)"
              R"("project_links":5,"notes":2,"annotations":2,"pdf_refs_cleared":1})");
    // Kept: the live version's own file and the imported file inside the PDF folder; cleared:
    // the imported reference to a file outside the folder. The missing file's version was
    // already in the live library, whose metadata row is never overwritten.
    EXPECT_EQ(texts("SELECT p.SOURCE_ID || 'v' || p.VERSION || '=' || IFNULL(m.PDF_PATH, '-') || ':' || p.HAS_PDF FROM "
                    "PAPER p JOIN PAPER_META m USING (PAPER_ID) ORDER BY p.SOURCE_ID, p.VERSION"),
              (std::vector<std::string>{"arxiv:only-sourcev1=" + inside.string() + ":1",
                                        "arxiv:sharedv1=" + own_pdf.string() + ":1", "arxiv:sharedv2=-:0"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT WHERE IS_READING_LIST = 1"), 1);
    // The LEFT JOIN keeps a paper without a status in the result as 'unread', so a lost status
    // shows up as a wrong value and not as a missing row.
    EXPECT_EQ(texts("SELECT r.SOURCE_ID || ':' || IFNULL(ptr.STATUS, 'unread') FROM PROJECT_TO_PAPER ptp JOIN PAPER_ROOTS r "
                    "USING (SOURCE_FK) LEFT JOIN PAPER_TO_READING ptr USING (PROJECT_FK, SOURCE_FK) WHERE ptp.PROJECT_FK = 10 "
                    "ORDER BY r.SOURCE_ID"),
              (std::vector<std::string>{"arxiv:only-source:read", "arxiv:shared:read"}));
    // 'Trashed' is absent and 'Shared' has no share id, because 'Mine' keeps it.
    EXPECT_EQ(texts("SELECT NAME || ':' || IFNULL(SHARE_ID, '-') FROM PROJECT ORDER BY PROJECT_FK"),
              (std::vector<std::string>{"Reading list:-", "Mine:sid", "Shared:-"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR"), 2);  // ADA LOVELACE matched Ada Lovelace
    // The word occurs in the title of the imported note 'no uuid'. Finding it shows that the
    // full-text triggers ran for imported rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'uuid'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'src'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    const auto before = table_counts();
    // The same source again: rows with a UUID or another natural match are skipped, while the note
    // and the annotation without a UUID are inserted once more.
    const auto second = import_library_db(c(), src, pdfs);
    EXPECT_EQ(base::to_compact(second.to_json()),
              R"({"roots":0,"papers":0,"paper_meta":0,"authors":0,"tags":0,"projects":0,"paper_links":0,)"
              R"("project_links":0,"notes":1,"annotations":1,"pdf_refs_cleared":0})");
    auto after = table_counts();
    EXPECT_EQ(after[6], before[6] + 1);  // NOTE
    EXPECT_EQ(after[7], before[7] + 1);  // ANNOTATION
    // The two expected differences are evened out so that one comparison covers the remaining
    // tables.
    after[6] = before[6];
    after[7] = before[7];
    EXPECT_EQ(after, before);
}

TEST_F(ImportTest, ABadSourceLeavesTheLiveLibraryAsItWas) {
    live();
    const auto before = table_counts();
    struct Case {
        const char* change;  // made to the source
        ServiceError::Kind kind;
        std::string message;
    };
    // The first source is a plain library with a column missing, so the import stops on SQLite's
    // own error and reports Internal. The other two are turned down as BadRequest: a view, or a
    // table with a generated column, can be queried like a table, so the check has to look at how
    // the name is defined.
    const Case cases[] = {
        {"ALTER TABLE AUTHOR DROP COLUMN AUTHOR_ORCID", ServiceError::Internal, "no such column: s.AUTHOR_ORCID"},
        {"DROP TRIGGER notes_fts_ai; DROP TRIGGER notes_fts_ad; DROP TRIGGER notes_fts_au; ALTER TABLE NOTE RENAME TO "
         "NOTE_TABLE; CREATE VIEW NOTE AS SELECT * FROM NOTE_TABLE",
         ServiceError::BadRequest, "not a valid norVex database: NOTE is not a plain table"},
        {"ALTER TABLE TAG ADD COLUMN LOUD TEXT GENERATED ALWAYS AS (upper(TAG)) VIRTUAL", ServiceError::BadRequest,
         "not a valid norVex database: TAG is not a plain table"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.change);
        // source() copies the template to this name and would throw if the previous round's file
        // were still there. In the first round there is nothing to remove, which is not an error.
        fs::remove(dir() / "source.db");
        const fs::path src = source();
        {
            auto s = open_db(src);
            s.exec(cs.change);
        }
        const auto e = error_of([&] { import_library_db(c(), src, pdfs); });
        EXPECT_EQ(e.kind(), cs.kind);
        EXPECT_THAT(e.message(), HasSubstr(cs.message));
        EXPECT_EQ(table_counts(), before);
        // An open transaction would block later work on the connection, and SQLite cannot detach a
        // database inside one, so the rollback has to come before the detach. If "src" stayed
        // attached, the next round could not attach its own source under that name.
        EXPECT_FALSE(c().in_transaction());
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'src'"), 0);
    }
    EXPECT_EQ(error_of([&] { import_library_db(c(), dir() / "missing.db", pdfs); }).message(),
              "cannot read backup file: No such file or directory");

    // A file that holds some other database: its missing tables are named, as a fault of the file.
    const fs::path other = dir() / "only-paper.db";
    // PAPER exists, so the file passes validate_backup_file and gets as far as the check for the
    // other twelve tables. The connection is a temporary and closes with the statement.
    open_db(other).exec("CREATE TABLE PAPER (PAPER_ID INTEGER PRIMARY KEY, TITLE TEXT)");
    const auto e = error_of([&] { import_library_db(c(), other, pdfs); });
    EXPECT_EQ(e.kind(), ServiceError::BadRequest);
    EXPECT_EQ(e.message(),
              "not a valid norVex database: missing tables: PAPER_ROOTS, PAPER_META, AUTHOR, TAG, PAPER_TO_AUTHOR, "
              "PAPER_TO_TAG, PROJECT, PROJECT_TO_PAPER, PROJECT_TO_TAG, PAPER_TO_READING, NOTE, ANNOTATION");
    EXPECT_EQ(table_counts(), before);
}

// Each backup carries one paper with a telling id, so the ids read back afterwards tell which
// library is in place.
class RestoreTest : public DbAdminTest {
protected:
    // A backup whose library holds one paper with this id.
    fs::path backup(const std::string& id) {
        const fs::path p = dir() / ("backup-" + id + ".db");
        // Lets a test ask for the same id twice, since the copy below does not overwrite.
        fs::remove(p);
        fs::copy_file(template_file(), p);
        auto b = open_db(p);
        insert_paper(b, paper(id));
        return p;
    }
    // Reads through c(), the connection given to the restore as its slot, not through a fresh one
    // on the file.
    std::vector<std::string> ids() { return texts("SELECT SOURCE_ID FROM PAPER_ROOTS ORDER BY SOURCE_ID"); }
};

TEST_F(RestoreTest, RestoreSnapshotsTheLiveFilesAndReopensOnTheBackup) {
    insert_paper(c(), paper("arxiv:live"));
    restore_library_db(c(), backup("arxiv:one"), db_file());
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:one"});
    // The path is made canonical because SQLite reports the resolved name of the file it opened.
    EXPECT_EQ(c().filename(), fs::canonical(db_file()).string());
    EXPECT_TRUE(fs::exists(dir() / "papers.pre-restore"));
    EXPECT_FALSE(fs::exists(dir() / "papers.restore.tmp"));
    {
        // Opened separately because c() is now on the restored library. The block closes it again
        // before the next restore.
        auto snapshot = open_db(dir() / "papers.pre-restore");
        auto st = snapshot.prepare("SELECT SOURCE_ID FROM PAPER_ROOTS");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.row().get_text(0), "arxiv:live");
    }
    restore_library_db(c(), backup("arxiv:two"), db_file());
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:two"});
    // The second restore must not overwrite the first snapshot, so it takes the same name with
    // ".1" added.
    EXPECT_TRUE(fs::exists(dir() / "papers.pre-restore.1"));

    // An older backup comes back at the current schema.
    const fs::path old = backup("arxiv:old");
    {
        auto b = open_db(old);
        // Dropping a table and emptying the version table makes the backup look like one from
        // before that table existed.
        b.exec("DROP TABLE VERSION_CHECK; DELETE FROM DB_VERSION;");
    }
    restore_library_db(c(), old, db_file());
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:old"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'VERSION_CHECK'"), 1);

    // A bad source changes nothing and leaves the slot on the live library.
    std::ofstream(dir() / "bad.db") << "not a database at all, but long enough to be read as a header......";
    EXPECT_EQ(error_of([&] { restore_library_db(c(), dir() / "bad.db", db_file()); }).kind(), ServiceError::BadRequest);
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:old"});
}

// What deep pages learnt of the library goes with the connection the restore replaces.
TEST_F(RestoreTest, DeepPagesListTheRestoredLibrary) {
    for (const char* id : {"arxiv:live1", "arxiv:live2", "arxiv:live3"}) insert_paper(c(), paper(id));
    auto listed = [&](PaperSort sort, bool desc) {
        std::vector<std::string> out;
        for (const auto& row : walk_latest_page(c(), std::nullopt, 0, sort, desc)) out.push_back(row.source_id);
        return out;
    };
    for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
        EXPECT_EQ(listed(sort, true).size(), 3u);
        // Makes sure there is something remembered to go stale; without it, the checks after the
        // restore could pass for the wrong reason.
        ASSERT_TRUE(latest_order_remembered(c(), sort));
    }
    restore_library_db(c(), backup("arxiv:one"), db_file());
    for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
        // An order still remembered from the old library would bring back the three live ids, or
        // none, in place of the one restored paper. Both directions are walked, though only the
        // descending one was walked before.
        for (bool desc : {false, true}) EXPECT_EQ(listed(sort, desc), std::vector<std::string>{"arxiv:one"});
    }
}

// Libraries of earlier versions carry less than the current schema and older shapes of it; they
// are accepted, brought up to date before they replace anything, and then match a new library.
TEST_F(RestoreTest, EarlierLibrariesAreBroughtUpToDateBeforeTheyReplaceTheLibrary) {
    for (const char* fixture : {"legacy_unversioned.sql", "v0_5_1.sql"}) {
        SCOPED_TRACE(fixture);
        const fs::path old = dir() / (std::string(fixture) + ".db");
        base::sql::Connection::open(old.string())
            .exec(norvex::testing::read_file(norvex::testing::source_dir() / "testdata" / "migrations" / fixture));
        restore_library_db(c(), old, db_file());
        // Comparing whole schema signatures also catches leftover old shapes that a look at the
        // version number would miss.
        EXPECT_EQ(schema_signature(c()), current_schema().signature);
        EXPECT_EQ(text("SELECT VERSION FROM DB_VERSION ORDER BY VERSION_FK DESC LIMIT 1"), kSchemaVersion);
        EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS"), 2) << "the fixtures' two papers";
        EXPECT_FALSE(fs::exists(dir() / "papers.restore.tmp"));
        // The copy is opened and migrated under its temporary name, which creates a lock file
        // beside it; that must go too.
        EXPECT_FALSE(fs::exists(dir() / "papers.restore.tmp.init.lock"));
    }
}

// The previous library comes back when the restored one cannot be opened, and when there was
// none before, the restored file does not stay behind.
TEST_F(RestoreTest, ARestoredFileThatWillNotOpenIsTakenBackOut) {
    insert_paper(c(), paper("arxiv:live"));
    const fs::path lock = db_file().string() + ".init.lock";
    // A folder where the lock file belongs makes opening the restored library fail. The copy is
    // still prepared without trouble, because its lock has another name,
    // "papers.restore.tmp.init.lock". The failure thus comes after the files were exchanged, the
    // case where the snapshot is needed.
    fs::create_directory(lock);
    auto e = error_of([&] { restore_library_db(c(), backup("arxiv:new"), db_file()); });
    EXPECT_EQ(e.kind(), ServiceError::Internal);
    EXPECT_THAT(e.message(), HasSubstr("restore failed after the library was replaced: "));
    EXPECT_THAT(e.message(), HasSubstr("the previous library was put back and is in use again"));
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:live"});
    EXPECT_EQ(c().filename(), fs::canonical(db_file()).string());
    // A successful insert shows that the connection can write again, not merely read.
    EXPECT_NO_THROW(insert_paper(c(), paper("arxiv:after")));
    EXPECT_FALSE(fs::exists(dir() / "papers.restore.tmp"));

    const fs::path fresh = dir() / "fresh" / "papers.db";
    // Creates "fresh" and the blocking lock folder in one call, with no papers.db there, so there
    // is no earlier library to put back.
    fs::create_directories(fs::path(fresh.string() + ".init.lock"));
    e = error_of([&] { restore_library_db(c(), backup("arxiv:first"), fresh); });
    EXPECT_THAT(e.message(), HasSubstr("there was no library before, and the restored file was removed"));
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(RestoreTest, WithoutALiveDatabaseTheCopyIsSimplyInstalled) {
    const fs::path fresh = dir() / "fresh" / "papers.db";
    fs::create_directories(fresh.parent_path());
    // The target differs from the file c() had open, so the ids read next also show that the slot
    // moved to the new path.
    restore_library_db(c(), backup("arxiv:first"), fresh);
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:first"});
    EXPECT_FALSE(fs::exists(fresh.parent_path() / "papers.pre-restore"));
}

TEST_F(RestoreTest, AnotherProcessHoldingTheDatabaseIsNamed) {
    const auto sqlite3 = norvex::testing::oracle_program("sqlite3");
    if (!sqlite3) GTEST_SKIP() << "needs the sqlite3 command";
    insert_paper(c(), paper("arxiv:live"));
    const std::string db = db_file().string();
    // The marker file appears once the query has run, so the process has the database open
    // and idles on it.
    const fs::path ready = dir() / "ready";
    const std::string touch = ".system touch " + ready.string();
    // The shell works through its arguments in order: the query opens the database, the touch
    // signals that, the sleep keeps it open. The strings behind the pointers are named variables
    // because they must live until the spawn.
    const char* argv[] = {"sqlite3", db.c_str(), "SELECT count(*) FROM PAPER;", touch.c_str(), ".system sleep 30", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null so that the query result does not mix with
    // the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 means the child was
    // started. The cast only fits its parameter type.
    ASSERT_EQ(posix_spawn(&pid, sqlite3->c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The wait ends after 20 seconds if the marker never appears, so a child that fails to run
    // cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT: leaving the test here would skip the kill and the wait, and the child
    // would live on.
    EXPECT_TRUE(fs::exists(ready));
    const std::string holder = fmt::format("sqlite3 (pid {})", pid);

    const auto e = error_of([&] { restore_library_db(c(), backup("arxiv:new"), db_file()); });
    ::kill(pid, SIGKILL);
    // Waiting for the killed child ensures it is gone, with its open files closed, before the last
    // check looks for holders.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(e.kind(), ServiceError::Conflict);
    EXPECT_EQ(e.message(), "database is in use by another norVex process (app, CLI, or MCP server) — close it and retry; " +
                               holder + " holds " + db + " open");
    EXPECT_EQ(ids(), std::vector<std::string>{"arxiv:live"});  // reopened on the untouched library
    EXPECT_FALSE(fs::exists(dir() / "papers.pre-restore"));
    // This process still has the database open through c(), but only other processes count as
    // holders.
    EXPECT_EQ(database_holders(db_file()), "unknown process");
}

}  // namespace
}  // namespace norvex::core
