/*
 * Runs the backup, restore, import and backup-list routes against a real SQLite library in a
 * temporary folder. Other libraries, damaged files and awkward destinations are built in a second
 * folder outside the data folder, and their paths are posted to the routes. A test compares the
 * exact answer, then looks at the paper titles and at the disk, since a refusal must also leave
 * the live library and its folder as they were. A restore swaps the database under the fixture, so
 * the helpers ask for the connection again on each call.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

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
    // The base set-up runs first because add() needs its database. The paper "Kept" marks the live
    // library: tests recognise by its title whether that library was kept, replaced or merged. The
    // folder other_ is only a path until it is created here.
    void SetUp() override {
        SettingsApiTest::SetUp();
        add("arxiv:2401.00001", "Kept", day(2024, 1, 1));
        fs::create_directories(other_);
    }
    fs::path live() const { return dir() / "papers.db"; }
    // Sorted by title, so expected lists do not depend on the order of insertion. The connection
    // is fetched anew on each call, as a restore reopens it.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        auto st = db().prepare("SELECT TITLE FROM PAPER ORDER BY TITLE");
        while (st.step()) out.push_back(st.row().get_text(0));
        return out;
    }
    // Another library with one paper of its own.
    fs::path other_library(const std::string& name, const std::string& sid, const std::string& title) {
        // A new file has no tables, so the migrations must run before the paper is inserted. The
        // connection ends with this function; when SQLite closes the last connection to a file it
        // also folds any write-ahead log into it, which matters to callers that copy the main file
        // alone.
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
    // The result joins status and message, such as "422 src_path must be absolute", so one
    // comparison checks both.
    std::string refuse(const std::string& path, const std::string& key, const std::string& value) {
        return refused(path, "POST", Json{{key, value}});
    }

    // Outside the data folder, where no backup may go.
    norvex::testing::TempDir elsewhere_;
    // Must stay below elsewhere_: members are initialised in the order of declaration, and this
    // one reads the path of that folder.
    fs::path other_ = elsewhere_.path() / "elsewhere";
};

TEST_F(StorageRoutesTest, PathChecksComeFirst) {
    const std::string w = live().string() + "-wal";
    // The link has another name and folder but leads to the live database, so comparing path texts
    // would not catch it; the destination has to be resolved first.
    fs::create_symlink(live(), other_ / "link.db");
    // Each case gives route, body key, path and expected refusal. The working files are the live
    // path with -wal, -shm or -journal added. Copying over one of them, or reading one as a
    // library, is refused with its own message, apart from the one for the database itself.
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
    // A backup to copy.db uses a temporary name made of the stem and the process id. The routes
    // run inside the test process, so getpid() gives the very name the backup will want, and a
    // leftover there must not stop it.
    const fs::path stale = other_ / ("copy.tmp-backup-" + std::to_string(::getpid()));
    norvex::base::write_file_atomic(stale, "left by a crash");
    Json r = post("/api/storage/backup", "dest_path", dest);
    EXPECT_EQ(r["path"], dest.string());
    EXPECT_EQ(r["bytes"].get<uint64_t>(), fs::file_size(dest));
    EXPECT_FALSE(fs::exists(stale));

    // Added after the first backup, so its absence after the restore shows that the library was
    // replaced and not merged.
    add("arxiv:2401.00002", "Added later", day(2024, 1, 2));
    r = post("/api/storage/backup", "dest_path", other_ / "later.db");  // a second copy beside the first
    EXPECT_EQ(r["bytes"].get<uint64_t>(), fs::file_size(other_ / "later.db"));

    EXPECT_EQ(post("/api/storage/restore", "src_path", dest), Json::object({{"ok", true}}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    // The library stays usable through the routes on the reopened connection.
    EXPECT_EQ(ok("/api/projects", "POST", Json{{"name", "After restore"}})["project"]["name"], "After restore");

    // Backing up over an existing copy replaces it.
    post("/api/storage/backup", "dest_path", other_ / "later.db");
    // The first later.db held two papers and was overwritten when the library held one. Getting
    // only "Kept" back proves that the second backup replaced the file.
    EXPECT_EQ(post("/api/storage/restore", "src_path", other_ / "later.db"), Json::object({{"ok", true}}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
}

TEST_F(StorageRoutesTest, RestoreRefusesFilesThatAreNoLibrary) {
    const fs::path empty = other_ / "empty.db";
    // SQLite itself accepts a file of zero bytes as an empty database, so the route needs a check
    // of its own to give this reason.
    norvex::base::write_file_atomic(empty, "");
    const fs::path bare = other_ / "bare.db";
    // A sound SQLite file without the library's tables. The connection is a temporary and is gone
    // before the route reads the file.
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

// A backup is written beside its destination and renamed onto it: whatever stands there that is
// not a plain file stays as it is, and a folder that cannot take the copy is named with the
// reason. Nothing is left behind, and a backup to a sound path works afterwards.
TEST_F(StorageRoutesTest, BackupDestinationsThatCannotTakeACopyAreRefused) {
    // Opening a FIFO can block until another process opens its other end, so the route has to
    // recognise the file type without opening it for writing; otherwise this test would hang.
    const fs::path fifo = other_ / "fifo.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A device node where the system lets us make one (root), else a socket: both special files.
    const fs::path device = other_ / "device.db";
    if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", device.c_str());
        // Binding creates the socket's entry at this path, and the entry remains after the
        // descriptor is closed.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    const fs::path folder = other_ / "folder.db";
    fs::create_directory(folder);
    const fs::path plain_file = other_ / "plain";
    norvex::base::write_file_atomic(plain_file, "x");
    struct stat before {};
    // An empty answer marks a case whose reason depends on the system. The path with the NUL is
    // built with an explicit length of 8, four bytes for "/cut", one NUL and three for ".db";
    // without the length the string would stop at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo.string(), "400 destination is not a regular file: " + fifo.string() + " — choose another path"},
        {device.string(), "400 destination is not a regular file: " + device.string() + " — choose another path"},
        {folder.string(), "400 destination is not a regular file: " + folder.string() + " — choose another path"},
        {other_.string() + std::string("/cut\0.db", 8), "422 dest_path must not contain a NUL character"},
        {(other_ / "missing" / "x.db").string(),
         "400 destination folder " + (other_ / "missing").string() + " cannot be used: No such file or directory"},
        {(plain_file / "x.db").string(),
         "400 destination folder " + plain_file.string() + " cannot be used: Not a directory"},
        // Not writable even for root.
        {"/sys/norvex-backup.db", ""},
    };
    for (const auto& [dest, answer] : cases) {
        SCOPED_TRACE(dest);
        // lstat looks at the entry itself and does not follow links. It succeeds for the FIFO, the
        // device or socket and the folder, and only then does `before` hold values for this case
        // to compare with.
        const bool special = ::lstat(dest.c_str(), &before) == 0;
        const std::string got = refuse("/api/storage/backup", "dest_path", dest);
        if (answer.empty()) {
            // rfind from position 0 can match only at the start, so this tests the prefix and
            // leaves the system's reason open.
            EXPECT_EQ(got.rfind("400 cannot write the backup in /sys: ", 0), 0u) << got;
        } else {
            EXPECT_EQ(got, answer);
        }
        struct stat after {};
        if (special) {
            ASSERT_EQ(::lstat(dest.c_str(), &after), 0);
            // An unchanged type and inode number mean the same entry still stands there; a rename
            // onto the path would have put another inode in its place.
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
    // System calls end a path at the NUL, so a destination passed on unchecked would have created
    // a file named "cut".
    EXPECT_FALSE(fs::exists(other_ / "cut"));
    // Looks for temporary copies left behind by any of the refused backups.
    for (const auto& entry : fs::directory_iterator(other_)) {
        EXPECT_EQ(entry.path().string().find("tmp-backup"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(post("/api/storage/backup", "dest_path", other_ / "fine.db")["path"], (other_ / "fine.db").string());
}

// A backup or an export may go anywhere the user can write except into the data folder, whose
// files (the device key, user_settings.json, the library) it would replace, be it by name or
// through a link to the folder.
TEST_F(StorageRoutesTest, NoDestinationInsideTheDataFolder) {
    norvex::base::write_file_atomic(dir() / "user_settings.json", "{}");
    // Kept to compare at the end: a refusal that had already truncated or replaced the file would
    // show there.
    const std::string settings_before = norvex::testing::read_file(dir() / "user_settings.json");
    fs::create_directory_symlink(dir(), other_ / "data-link");
    // The export routes need an existing project; without one they could refuse for another reason
    // than the destination.
    const int64_t project = ok("/api/projects", "POST", Json{{"name", "P"}})["project"]["id"].get<int64_t>();
    const std::string export_base = "/api/projects/" + std::to_string(project) + "/export";
    // The message names the folder with links resolved, so the expected text uses the canonical
    // path, while the destination before it is repeated as it was sent.
    const std::string inside = " lies inside norVex's data folder " + fs::canonical(dir()).string() +
                               " — choose another path";
    struct Case {
        const char* what;
        fs::path dest;
    };
    const Case cases[] = {
        {"the settings file", dir() / "user_settings.json"},
        {"a new file in the folder", dir() / "new.db"},
        {"a folder below it", dir() / "pdfs" / "x.pdf"},
        {"through a link to the folder", other_ / "data-link" / "user_settings.json"},
    };
    // Each destination goes through three routes, the backup, the BibTeX export and the project
    // archive, which must all refuse it with the same wording.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refuse("/api/storage/backup", "dest_path", c.dest.string()), "400 " + c.dest.string() + inside);
        EXPECT_EQ(refused(export_base + "/bibtex?dest_path=" + c.dest.string()), "400 " + c.dest.string() + inside);
        // The archive export puts its own extension on the path before checking it:
        // user_settings.json becomes user_settings.nvproj, and the refusal names the changed path.
        const fs::path archive = fs::path(c.dest).replace_extension("nvproj");
        EXPECT_EQ(refused(export_base, "POST", Json{{"dest_path", c.dest.string()}}), "400 " + archive.string() + inside);
    }
    EXPECT_EQ(norvex::testing::read_file(dir() / "user_settings.json"), settings_before);
    EXPECT_FALSE(fs::exists(dir() / "new.db"));
    // new.db would have become new.nvproj in the archive export, so both names are checked.
    EXPECT_FALSE(fs::exists(dir() / "new.nvproj"));
    // Exports have the backup's other checks too.
    const fs::path fifo = other_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refused(export_base + "/obsidian?dest_path=" + fifo.string()),
              "400 destination is not a regular file: " + fifo.string() + " — choose another path");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(refused(export_base + "/obsidian?dest_path=notes.md"), "422 dest_path must be absolute");
    EXPECT_EQ(refused(export_base, "POST", Json{{"dest_path", "out/a.zip"}}), "422 dest_path must be absolute");
    // A plain path outside the data folder is accepted, so the refusals above are due to their
    // destinations and not to the project or the route.
    EXPECT_EQ(ok(export_base + "/obsidian?dest_path=" + (other_ / "notes.md").string()), Json::parse(R"({"ok":true})"));
}

// A file to restore is outside input: whatever it carries must not reach the live library. Each
// file is refused with the reason before anything is replaced, and the library keeps serving,
// writes included (the first file's trigger would empty the library on the next new tag).
TEST_F(StorageRoutesTest, RestoreRefusesCraftedFilesAndTheLibraryKeepsServing) {
    struct Case {
        std::string label;
        std::string change;  // run on a copy of a sound library; "" for the files built below
        std::string answer;
    };
    const std::string bad = "400 not a valid norVex database: ";
    // Several cases keep a known name and change what is behind it: a trigger with another body, a
    // view where a table belongs, a table with another constraint. Checking names alone would pass
    // them all. The file with only a PAPER table is told of five missing tables, without
    // ANNOTATION and VERSION_CHECK, which are reported when an otherwise complete library lacks
    // them.
    const std::vector<Case> cases = {
        {"foreign trigger", "CREATE TRIGGER wipe AFTER INSERT ON TAG BEGIN DELETE FROM PAPER_ROOTS; END;",
         bad + "trigger wipe is not part of a norVex library"},
        {"our trigger with another body",
         "DROP TRIGGER notes_fts_ai; CREATE TRIGGER notes_fts_ai AFTER INSERT ON NOTE BEGIN DELETE FROM PAPER_ROOTS; END;",
         bad + "trigger notes_fts_ai is not the one a norVex library has"},
        {"foreign view", "CREATE VIEW spy AS SELECT * FROM PAPER", bad + "view spy is not part of a norVex library"},
        {"missing tables", "DROP TABLE ANNOTATION; DROP TABLE VERSION_CHECK;",
         bad + "missing tables: ANNOTATION, VERSION_CHECK"},
        {"a view in place of a table", "DROP TABLE PAPER_META; CREATE VIEW PAPER_META AS SELECT PAPER_ID FROM PAPER;",
         bad + "PAPER_META is a view where a norVex library has a table"},
        {"a table in place of a view", "DROP VIEW latest_papers; CREATE TABLE latest_papers (X);",
         bad + "latest_papers is a table where a norVex library has a view"},
        {"a full-text table in place of a table",
         "DROP TABLE SEARCH_HISTORY; CREATE VIRTUAL TABLE SEARCH_HISTORY USING fts5(TERM);",
         bad + "SEARCH_HISTORY is not a plain table"},
        {"a column of its own", "ALTER TABLE TAG ADD COLUMN X TEXT",
         bad + "its table TAG is not the one a norVex library has"},
        // Table statements edited in place: constraints and collations the column list does not show.
        {"a CHECK of its own",
         "PRAGMA writable_schema = ON; "
         "UPDATE sqlite_schema SET sql = replace(sql, 'TAG TEXT,', 'TAG TEXT CHECK (TAG <> ''x''),') WHERE name = 'TAG';",
         bad + "its table TAG is not the one a norVex library has"},
        {"our CHECK taken away",
         "PRAGMA writable_schema = ON; "
         "UPDATE sqlite_schema SET sql = replace(sql, 'CHECK (ID = 1)', '') WHERE name = 'SEARCH_STATE';",
         bad + "its table SEARCH_STATE is not the one a norVex library has"},
        {"a collation of its own",
         "PRAGMA writable_schema = ON; "
         "UPDATE sqlite_schema SET sql = replace(sql, 'TAG TEXT,', 'TAG TEXT COLLATE NOCASE,') WHERE name = 'TAG';",
         bad + "its table TAG is not the one a norVex library has"},
        {"an earlier version with a computed column",
         "DELETE FROM DB_VERSION WHERE VERSION = '0.6.0'; "
         "ALTER TABLE TAG ADD COLUMN LOUD TEXT GENERATED ALWAYS AS (upper(TAG)) VIRTUAL;",
         bad + "its table TAG is not the one a norVex library has"},
        // Numbers, not texts, are compared: 0.10.0 comes after 0.6.0.
        {"a newer schema", "INSERT INTO DB_VERSION (VERSION) VALUES ('0.10.0')",
         "400 backup file was written by a newer norVex: its schema version is 0.10.0, this norVex reads schema "
         "version 0.6.0 and older"},
        {"only a PAPER table", "", bad + "missing tables: PAPER_ROOTS, PAPER_META, TAG, PROJECT, NOTE"},
        {"another application's database", "", "400 not a valid norVex database: no PAPER table"},
        {"garbage bytes", "", "400 not a valid SQLite database: file is not a database"},
    };
    int n = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        // The counter is raised here and used again for the sound library's name, so each case has
        // its own pair of files, such as sound-1.db and crafted-1.db.
        const fs::path file = other_ / ("crafted-" + std::to_string(++n) + ".db");
        if (!cs.change.empty()) {
            // The change is made to a copy of a complete library, so the one altered object is the
            // only reason for the refusal.
            fs::copy_file(other_library("sound-" + std::to_string(n) + ".db", "arxiv:2402.00009", "Theirs"), file);
            norvex::base::sql::Connection::open(file.string()).exec(cs.change);
        } else if (cs.label == "only a PAPER table") {
            norvex::base::sql::Connection::open(file.string())
                .exec("CREATE TABLE PAPER (PAPER_ID INTEGER PRIMARY KEY, SOURCE_ID TEXT, TITLE TEXT)");
        } else if (cs.label == "another application's database") {
            norvex::base::sql::Connection::open(file.string()).exec("CREATE TABLE CONTACTS (NAME TEXT)");
        } else {
            // Long enough not to count as empty, and without the header SQLite expects, so the
            // refusal comes from SQLite reading the file.
            norvex::base::write_file_atomic(file, std::string(4096, '\x5a'));
        }
        EXPECT_EQ(refuse("/api/storage/restore", "src_path", file.string()), cs.answer);
        EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
        // papers.pre-restore is where a restore keeps the previous library. Its absence shows that
        // the file was refused before the swap, and the next line that no working copy was left
        // either.
        EXPECT_FALSE(fs::exists(dir() / "papers.pre-restore"));
        EXPECT_FALSE(fs::exists(dir() / "papers.restore.tmp"));
        // Writing a tag is what would set off the first file's trigger, so the paper count on the
        // next line shows whether it reached the live library. All cases share that library, so an
        // earlier case's damage would show up in later ones too.
        ok("/api/tags", "POST", Json{{"label", "after " + cs.label}});
        EXPECT_EQ(ok("/api/papers")["papers"].size(), 1u);
        // The start-up's own set-up of the library still runs.
        auto again = norvex::core::open_db(live());
        EXPECT_NO_THROW(norvex::core::run_migrations(again));
    }
}

// Once the copy is in place, a library that will not open is replaced by the one before it.
TEST_F(StorageRoutesTest, ARestoreFailingAfterTheSwapPutsThePreviousLibraryBack) {
    // A sound library, so every check before the swap passes and the failure can come only from
    // what follows it.
    const fs::path src = other_library("other.db", "arxiv:2402.00009", "Theirs");
    // The set-up's lock cannot be taken while a folder stands at its name; only the library
    // itself is set up under that lock, the copy being checked has a lock of its own.
    const fs::path lock = live().string() + ".init.lock";
    // The fixture's own set-up may have left a lock file here, and a folder cannot be created
    // while a file has its name. Removing a file that is not there is no error.
    fs::remove(lock);
    fs::create_directory(lock);
    // The status is 500 and not 400 because the source is in order. The message also tells the
    // user which library is in use now.
    EXPECT_EQ(refuse("/api/storage/restore", "src_path", src.string()),
              "500 restore failed after the library was replaced: open lock file " + lock.string() +
                  ": Is a directory — the previous library was put back and is in use again");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    // Reading titles would not show a connection that cannot write, so a tag is added to the
    // library that was put back.
    EXPECT_EQ(ok("/api/tags", "POST", Json{{"label", "still here"}})["label"], "still here");
    EXPECT_EQ(ok("/api/papers")["papers"].size(), 1u);
    EXPECT_TRUE(fs::exists(dir() / "papers.pre-restore"));

    // With the folder gone the same source restores, which shows that the lock alone caused the
    // failure and that the papers.pre-restore left from the first attempt does not block a second.
    fs::remove(lock);
    EXPECT_EQ(post("/api/storage/restore", "src_path", src), Json::object({{"ok", true}}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Theirs"}));
}

TEST_F(StorageRoutesTest, ImportMergesAnotherLibrary) {
    const fs::path src = other_library("other.db", "arxiv:2402.00009", "Imported");
    const Json counts = post("/api/storage/import", "src_path", src);
    std::vector<std::string> keys;
    for (const auto& [k, v] : counts.items()) keys.push_back(k);
    // items() walks the keys in the order of the answer, so this pins the order as well as the
    // full set.
    EXPECT_EQ(keys, (std::vector<std::string>{"roots", "papers", "paper_meta", "authors", "tags", "projects",
                                              "paper_links", "project_links", "notes", "annotations",
                                              "pdf_refs_cleared"}));
    EXPECT_EQ(counts["roots"], 1);
    EXPECT_EQ(counts["papers"], 1);
    EXPECT_EQ(counts["authors"], 1);
    // Both titles are present: an import adds to the live library, where a restore would have left
    // only the other one's paper.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Imported", "Kept"}));
}

// PDF files stay behind on the other machine. An imported reference to a file that only looks
// as if it were in the PDF folder (a sibling folder "pdfs-old", a link in the folder that leads
// out of it) is dropped, and deleting such a paper's PDF afterwards answers as for any file
// outside the folder, leaving the link and what it points at.
TEST_F(StorageRoutesTest, ImportedPdfReferencesOutsideThePdfFolderAreNotManaged) {
    const fs::path pdfs = dir() / "pdfs";
    fs::create_directories(pdfs);
    // The name begins with the whole of "pdfs", so a comparison of path texts without a separator
    // would take this folder for part of the PDF folder.
    fs::create_directories(dir() / "pdfs-old");
    const fs::path theirs = other_ / "theirs.pdf";
    norvex::base::write_file_atomic(theirs, "%PDF");
    norvex::base::write_file_atomic(dir() / "pdfs-old" / "sibling.pdf", "%PDF");
    const fs::path link = pdfs / "arxiv_2402.00009v1.pdf";
    // The link lies inside the PDF folder while its target lies outside the data folder. Only
    // resolving the link reveals that.
    fs::create_symlink(theirs, link);
    const fs::path src = other_library("linked.db", "arxiv:2402.00009", "Linked");
    {
        // The inner block ends this connection before the import opens the same file.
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
        // There is no WHERE, so both papers claim to have a PDF, each with one of the two
        // misleading paths set above.
        c.exec("UPDATE PAPER SET HAS_PDF = 1");
    }
    // Two references are dropped, the one through the link and the one into the sibling folder.
    EXPECT_EQ(post("/api/storage/import", "src_path", src)["pdf_refs_cleared"], 2);
    EXPECT_EQ(refused("/api/papers/arxiv:2402.00010/pdf-path"), "404 PDF file not found on disk");
    EXPECT_EQ(refused("/api/pdfs/arxiv:2402.00009", "DELETE"), "409 PDF is outside managed storage");
    // is_symlink looks at the link itself and exists follows it, so these lines check separately
    // that neither the link nor its target was deleted.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(dir() / "pdfs-old" / "sibling.pdf"));
}

TEST_F(StorageRoutesTest, PreMigrationBackupsListTheirOwnFilesOnly) {
    // With no backups to show, the answer is an empty array and not an error.
    EXPECT_EQ(ok("/api/storage/pre-migration-backups"), Json::array());
    fs::create_directories(dir() / "backups");
    norvex::base::write_file_atomic(dir() / "backups" / "papers-pre-3-20240101.db", "abc");
    // This name lacks the "papers-pre-" start, and the next one has it but does not end in ".db".
    // Both must stay off the list, so a match on one end of the name is not enough.
    norvex::base::write_file_atomic(dir() / "backups" / "notes.db", "x");
    norvex::base::write_file_atomic(dir() / "backups" / "papers-pre-4.db.bak", "x");
    const Json list = ok("/api/storage/pre-migration-backups");
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "bytes", "modified_at"}));
    EXPECT_EQ(list[0]["name"], "papers-pre-3-20240101.db");
    EXPECT_EQ(list[0]["bytes"], 3);
    // The time itself varies, so only its length is checked: 19 characters fit a date and a time
    // to the second, 10 + 1 + 8.
    EXPECT_EQ(list[0]["modified_at"].get<std::string>().size(), 19u);
}

TEST_F(StorageRoutesTest, RemoteRequestsAreRefusedBeforeAnyFileIsTouched) {
    const fs::path dest = other_ / "remote.db";
    // A library that could really be restored or imported, so a missing origin check would change
    // the titles compared at the end.
    const fs::path src = other_library("src.db", "arxiv:2402.00001", "Remote");
    struct Request {
        const char* method;
        const char* path;
        std::optional<Json> body;
    };
    // Import is sent twice, the second time with a null body. That it too gets a 403 and not a
    // complaint about the body shows that the origin is checked before the body is read.
    const Request requests[] = {
        {"POST", "/api/storage/backup", Json{{"dest_path", dest.string()}}},
        {"POST", "/api/storage/restore", Json{{"src_path", src.string()}}},
        {"POST", "/api/storage/import", Json{{"src_path", src.string()}}},
        {"POST", "/api/storage/import", Json()},
        {"GET", "/api/storage/pre-migration-backups", std::nullopt},
    };
    for (const auto& [method, path, body] : requests) {
        ApiRequest request{method, path, body, RequestOrigin::Remote};
        const auto r = norvex::server::route_request(state_, request);
        ASSERT_FALSE(r.ok()) << method << " " << path;
        EXPECT_EQ(r.error().status, 403) << method << " " << path;
        EXPECT_EQ(r.error().detail, "not available over a remote link") << method << " " << path;
    }
    // No backup was written, and the titles on the next line show that nothing was restored or
    // merged.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    // The same library request from the local side goes through.
    EXPECT_TRUE(norvex::server::route_request(state_, ApiRequest{"GET", "/api/storage/pre-migration-backups",
                                                                 std::nullopt, RequestOrigin::Local})
                    .ok());
}

}  // namespace
