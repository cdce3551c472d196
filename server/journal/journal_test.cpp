/*
 * Runs journal passes over a real database and judges them by the files they leave: rows are
 * edited, a pass runs, and the documents are read back and compared with a model taken from the
 * rows, with the bytes of another journal's files, or with the number of changes in the history.
 * The base fixture offers two ways into the same database file, its own connection c() and the
 * AppDb the passes use; an edit through c() therefore comes from outside the connection the
 * journal watches. The derived fixture adds a library full of ordering ties and a clock the test
 * moves by hand. Several tests make one document's save fail on purpose and use the resulting log
 * line as the sign of a pass.
 */
#include "server/journal/journal.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "share/model/bridge.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"
#include "share/model/write.hpp"
#include "server/journal/changes.hpp"

namespace norvex::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using share::model::ShareId;

// The static initialiser installs the actor once per process, on the first call. SetUp calls this
// before a test can write a document, so the changes carry a known actor and can be checked
// against it.
const automerge::ActorId& test_actor() {
    static const automerge::ActorId a = [] {
        auto id = automerge::ActorId::from_hex("0a0b0c0d0e0f10111213141516171819");
        share::model::set_device_actor(id);
        return id;
    }();
    return a;
}

using norvex::testing::LogCapture;

// Inside this namespace the fixture's name hides the class under test, which is why the tests
// below spell that one server::Journal.
class Journal : public core::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        test_actor();
        db_ = std::make_shared<core::AppDb>(db_file());
        jdir_ = dir() / "journal";
    }
    int64_t project(const std::string& name, std::vector<std::string> papers) {
        core::NewProject np;
        np.name = name;
        for (const auto& id : papers) {
            core::insert_paper(c(), paper(id));
            // The insert makes the root row whose key the project links by, so it has to come
            // before this lookup, whose result is dereferenced.
            np.source_fks.push_back(core::get_paper_root(c(), id)->source_fk);
        }
        return core::create_project(c(), np);
    }
    std::vector<share::model::DocChange> changes(const std::string& name) {
        return share::model::list_doc_changes(jdir_, name);
    }
    // Each call runs a new journal that remembers nothing of the last one, unlike the `kept`
    // journals below, which carry what they saw from pass to pass.
    void pass() { run_journal_pass(*db_, jdir_); }

    std::shared_ptr<core::AppDb> db_;
    fs::path jdir_;
};

// A file that cannot be opened reads as an empty string, so a test that cares whether the file is
// there has to check that separately.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An archived project gets a document like an active one, while a project already in the trash at
// its first pass gets none.
TEST_F(Journal, FreshPassWritesOneChangePerDocumentAndIdlePassesWriteNothing) {
    const auto a = project("A", {"arxiv:1"});
    const auto b = project("B", {"arxiv:2"});
    const auto gone = project("Trashed", {});
    core::set_project_status(c(), b, core::ProjectStatus::Archived);
    core::set_project_status(c(), gone, core::ProjectStatus::Deleted);
    const auto before = std::chrono::system_clock::now();
    pass();
    for (const auto& name : {std::string("library"), project_doc_name(a), project_doc_name(b)}) {
        const auto ch = changes(name);
        ASSERT_EQ(ch.size(), 1u) << name;
        EXPECT_EQ(ch[0].actor, test_actor().hex());
        EXPECT_EQ(ch[0].message, std::nullopt);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        // Change times are whole seconds, so the lower bound gives one second of slack, and the
        // upper one leaves a slow machine a minute.
        EXPECT_GE(ch[0].time, secs - 1);
        EXPECT_LE(ch[0].time, secs + 60);
    }
    EXPECT_FALSE(fs::exists(jdir_ / (project_doc_name(gone) + ".automerge")));

    // Each document reads back as the model it was written from.
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")), library_document_model(c()));
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))),
              share::model::snapshot_project(c(), a, project_doc_name(a)));

    const auto lib = jdir_ / "library.automerge";
    // Bytes and modification time are both kept: a file rewritten with the same bytes would pass
    // the first comparison and fail the second.
    const auto bytes = file_bytes(lib);
    const auto mtime = fs::last_write_time(lib);
    std::this_thread::sleep_for(20ms);  // an mtime that changed would differ
    pass();
    EXPECT_EQ(file_bytes(lib), bytes);
    EXPECT_EQ(fs::last_write_time(lib), mtime);
    EXPECT_EQ(changes(project_doc_name(a)).size(), 1u);

    // Several edits between two passes are one change.
    core::ProjectChanges ch;
    ch.project_fk = a;
    ch.name = "A2";
    core::update_project(c(), ch);
    ch.name = "A3";
    ch.description = "now with text";
    core::update_project(c(), ch);
    // The new paper belongs to no project, so it accounts for the library's second change, while
    // project A's second change comes from the two updates above.
    core::insert_paper(c(), paper("arxiv:3"));
    pass();
    EXPECT_EQ(changes(project_doc_name(a)).size(), 2u);
    EXPECT_EQ(changes("library").size(), 2u);
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))).name, "A3");
}

// The trash freezes a document: the pass neither updates nor removes it while the project row
// exists. Once the row is gone, the clean-up at the end of a pass deletes the file.
TEST_F(Journal, TrashedProjectsKeepTheirDocumentUntilPurged) {
    const auto a = project("A", {"arxiv:1"});
    pass();
    const auto doc = jdir_ / (project_doc_name(a) + ".automerge");
    ASSERT_TRUE(fs::exists(doc));
    core::set_project_status(c(), a, core::ProjectStatus::Deleted);
    // An edit that would normally give a second change; the count staying at 1 shows that the pass
    // skips trashed projects.
    c().execute("UPDATE PROJECT SET DESCRIPTION = 'changed in the trash' WHERE PROJECT_FK = ?1", a);
    pass();
    ASSERT_TRUE(fs::exists(doc));
    EXPECT_EQ(changes(project_doc_name(a)).size(), 1u);
    c().execute("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1", a);
    c().execute("DELETE FROM PROJECT_TO_TAG WHERE PROJECT_FK = ?1", a);
    // The row is deleted directly, without remove_project_history, so the file's removal below is
    // the work of the pass alone.
    c().execute("DELETE FROM PROJECT WHERE PROJECT_FK = ?1", a);
    pass();
    EXPECT_FALSE(fs::exists(doc));
    EXPECT_TRUE(fs::exists(jdir_ / "library.automerge"));
}

TEST_F(Journal, CleanUpTakesOnlyProjectDocumentNames) {
    // One table serves two checks: what the parser makes of a name, and whether the clean-up then
    // deletes a file of that name. An entry without an id is a file the clean-up must leave.
    struct Case {
        const char* name;
        std::optional<int64_t> id;
    };
    // Leading zeros and either sign are accepted, so three spellings here mean project 7. Both
    // ends of the int64_t range parse, and one past the top gives none. A sign without digits, a
    // space, a trailing letter, a capital P or a further suffix gives none too.
    const Case cases[] = {
        {"p7.automerge", 7},
        {"p+7.automerge", 7},
        {"p007.automerge", 7},
        {"p-3.automerge", -3},
        {"p9223372036854775807.automerge", INT64_MAX},
        {"p-9223372036854775808.automerge", INT64_MIN},
        {"p9223372036854775808.automerge", std::nullopt},
        {"p.automerge", std::nullopt},
        {"p-.automerge", std::nullopt},
        {"p+.automerge", std::nullopt},
        {"pabc.automerge", std::nullopt},
        {"p7.automerge.tmp", std::nullopt},
        {"p 7.automerge", std::nullopt},
        {"p7a.automerge", std::nullopt},
        {"P7.automerge", std::nullopt},
        {"library.automerge", std::nullopt},
    };
    fs::create_directories(jdir_);
    for (const auto& cs : cases) {
        EXPECT_EQ(journal_project_id(cs.name), cs.id) << cs.name;
        std::ofstream(jdir_ / cs.name) << "x";
    }
    const auto kept = project("Kept", {});
    std::ofstream(jdir_ / ("p" + std::to_string(kept) + ".automerge")) << "x";
    pass();  // the kept project's placeholder does not load: logged, left alone
    for (const auto& cs : cases) {
        // A file survives if its name has no id or if the id is that of the kept project; the
        // second condition covers the case that the database hands out an id from the table. The
        // other ids have no project row, so their files go.
        EXPECT_EQ(fs::exists(jdir_ / cs.name), !cs.id.has_value() || *cs.id == kept) << cs.name;
    }
    EXPECT_TRUE(fs::exists(jdir_ / ("p" + std::to_string(kept) + ".automerge")));
}

TEST_F(Journal, FailuresStayWithTheirDocument) {
    const auto a = project("A", {"arxiv:1"});
    const auto b = project("B", {"arxiv:2"});
    // A folder sits at the name of the temporary file this project's save goes through, so that
    // one save fails while the other documents can still be written.
    fs::create_directories(jdir_ / (project_doc_name(a) + ".automerge.tmp"));
    {
        // The capture lives in its own block so that the second half of the test counts its lines
        // from zero.
        LogCapture log;
        pass();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("journal: project " + std::to_string(a) + ": share io error: ")) << lines[0];
    }
    EXPECT_FALSE(fs::exists(jdir_ / (project_doc_name(a) + ".automerge")));
    EXPECT_EQ(changes(project_doc_name(b)).size(), 1u);
    EXPECT_EQ(changes("library").size(), 1u);

    // The project list cannot be read: that line alone, and nothing touched.
    const auto lib_bytes = file_bytes(jdir_ / "library.automerge");
    // The parent folder does not exist, so the database cannot be opened, and the pass fails at
    // its first read, the project list. Without that list it cannot know which projects still
    // exist, so it must not go on to the clean-up.
    core::AppDb broken(dir() / "no-such-folder" / "papers.db");
    LogCapture log;
    run_journal_pass(broken, jdir_);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("journal: project list: ")) << lines[0];
    EXPECT_EQ(file_bytes(jdir_ / "library.automerge"), lib_bytes);
}

TEST_F(Journal, LibraryDocumentHoldsLatestPapersAndUnscopedItems) {
    // The model of an empty library still has its fixed id and name; only the lists are empty.
    EXPECT_EQ(library_document_model(c()), (share::model::SharedProject{"library", "Library", "", std::nullopt, {}, {}, {}, {}}));
    core::insert_paper(c(), paper("arxiv:1", 1, "Old"));
    // A second version of the same source id adds a paper row but no second entry to the model:
    // two papers are expected below, and the entry for this one has the title "New".
    core::insert_paper(c(), paper("arxiv:1", 2, "New"));
    auto later = paper("arxiv:2");
    later.published = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
    core::insert_paper(c(), later);
    const auto p = project("P", {});
    core::NewNote free_note;
    free_note.source_fk = core::get_paper_root(c(), "arxiv:1")->source_fk;
    free_note.title = "Library note";
    core::insert_note(c(), free_note);
    // Copied from the library note, so both hang on the same paper, and what keeps this one out of
    // the library model is its project.
    core::NewNote project_note = free_note;
    project_note.project_fk = p;
    project_note.title = "Project note";
    core::insert_note(c(), project_note);
    const auto m = library_document_model(c());
    ASSERT_EQ(m.papers.size(), 2u);
    EXPECT_EQ(m.papers[0].source_id, "arxiv:2");  // newest publication first
    EXPECT_EQ(m.papers[1].title, "New");
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.notes[0].title, "Library note");
    EXPECT_EQ(m.notes[0].paper_source_id, "arxiv:1");
}

// A library of more papers than a whole read takes in one hold of the library lock: its pieces,
// each paper's ORCIDs read in a hold after its rows, make the document one read makes.
TEST_F(Journal, AWholeReadInPiecesMakesWhatOneReadMakes) {
    {
        // One transaction for all the inserts, so that 2,601 rows are not committed one by one.
        base::sql::Transaction tx(c());
        for (int i = 0; i < 2'600; ++i) {
            core::insert_paper(c(), paper(fmt::format("arxiv:{}", 10'000 + i), 1, fmt::format("Paper {}", i)));
        }
        // Source id 11200 is the loop's number 1200 (10'000 + 1200). This gives 2,601 rows for
        // 2,600 papers, with the two versions of one paper far apart in row order.
        core::insert_paper(c(), paper("arxiv:11200", 2, "Paper 1200, second version"));
        tx.commit();
    }
    c().execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME, AUTHOR_ORCID) VALUES ('Ada Lovelace', '0000-0002-1825-0097')");
    // With row ids running from 1 to 2601, the remainder picks 1, 701, 1401 and 2101, hence the
    // four papers expected below. They lie far apart, so the ORCIDs do not all fall at the start
    // of the read.
    c().execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) SELECT PAPER_ID, (SELECT MAX(AUTHOR_FK) "
                "FROM AUTHOR), 0 FROM PAPER WHERE PAPER_ID % 700 = 1");
    const auto model = library_document_model(c());
    ASSERT_EQ(model.papers.size(), 2'600u);
    const auto with_orcid = std::count_if(model.papers.begin(), model.papers.end(), [](const auto& p) {
        return std::any_of(p.author_orcids.begin(), p.author_orcids.end(), [](const auto& o) { return o.has_value(); });
    });
    EXPECT_EQ(with_orcid, 4);
    pass();
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")), model);
}

// The log line of a failing save counts the passes, and a manual clock moves the task, so the 3 s
// settle and the 300 s period are tested without waiting for them.
TEST_F(Journal, TaskRunsAtStartAfterASettledSignalAndOnThePeriod) {
    // A project whose document cannot be saved makes every pass say so once.
    const auto a = project("A", {});
    fs::create_directories(jdir_ / (project_doc_name(a) + ".automerge.tmp"));
    const std::string line = "journal: project " + std::to_string(a) + ": ";
    LogCapture log;
    base::rt::ManualClock clock;
    base::rt::Notifier changed(clock);
    // Polls in real time for up to 10 s (2000 times 5 ms), since the task runs on its own thread.
    // It returns the count and not just success, so a pass too many fails the comparison as well.
    auto wait_passes = [&](size_t n) {
        for (int i = 0; i < 2000 && log.count_prefix(line) < n; ++i) std::this_thread::sleep_for(5ms);
        return log.count_prefix(line);
    };
    // Signals before the first wait collapse into one pending signal.
    changed.notify();
    // If the two signals were not merged, the second would start a further pass after the settle
    // and upset the counts below.
    changed.notify();
    std::jthread task([&](std::stop_token st) { journal_task(*db_, jdir_, changed, st); });
    EXPECT_EQ(wait_passes(1), 1u);
    // The clock may move only once the task sleeps on it; an advance made earlier would not count
    // towards the settle.
    clock.wait_for_sleepers(1);  // the settle: the signal was pending
    clock.advance(2s);
    // Real time for a pass that came too early to show itself: 2 s of the 3 s settle have gone by,
    // so the count must still be 1.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count_prefix(line), 1u);
    clock.advance(1s);
    EXPECT_EQ(wait_passes(2), 2u);
    clock.wait_for_sleepers(1);  // the idle period
    // 299 s leave the 300 s period one second short; the single second added below completes it.
    clock.advance(299s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count_prefix(line), 2u);
    clock.advance(1s);
    EXPECT_EQ(wait_passes(3), 3u);
    // The stop arrives while the task waits for its next tick. The join must return although the
    // clock stands still, and the unchanged count shows that stopping runs no last pass.
    task.request_stop();
    task.join();
    EXPECT_EQ(log.count_prefix(line), 3u);
}

// A restore commits its baseline and a purge removes a history while a pass that read the
// library before them waits for the journal write lock: the pass must not write its older
// model over what they did.
TEST_F(Journal, APassLeavesWhatARestoreOrAPurgeWroteWhileItWaited) {
    // Each case pairs a write made behind a waiting pass with the check that must hold both right
    // after that pass and after the next one.
    struct Case {
        const char* what;
        // Done under the journal write lock, as the restore and the purge do.
        std::function<void(int64_t project)> foreign;
        std::function<void(int64_t project)> check;
    };
    const Case cases[] = {
        {"restore",
         [&](int64_t a) {
             c().execute("UPDATE PROJECT SET NAME = 'Restored' WHERE PROJECT_FK = ?1", a);
             // Committed directly, because journal_project_step takes the journal write lock
             // itself and the test already holds it here.
             share::model::commit_project_doc(jdir_, share::model::snapshot_project(c(), a, project_doc_name(a)));
             // Called while the lock is still held, so that the waiting pass can learn of the
             // foreign write as soon as it gets the lock.
             note_foreign_journal_write();
         },
         [&](int64_t a) {
             EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))).name, "Restored");
         }},
        {"purge",
         [&](int64_t a) {
             c().execute("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?1", a);
             c().execute("DELETE FROM PROJECT WHERE PROJECT_FK = ?1", a);
             fs::remove(jdir_ / (project_doc_name(a) + ".automerge"));
             note_foreign_journal_write();
         },
         [&](int64_t a) { EXPECT_FALSE(fs::exists(jdir_ / (project_doc_name(a) + ".automerge"))); }},
    };
    for (const auto& cs : cases) {
        // The case's project alone, so that the pass's first write is its document.
        c().exec("DELETE FROM PROJECT_TO_PAPER; DELETE FROM PROJECT_TO_TAG; DELETE FROM PROJECT;");
        const auto a = project(std::string("A ") + cs.what, {});
        pass();
        // Gives the pass something to write. Without a changed row it would have no reason to come
        // to the write lock, and the wait for a waiter below would not end.
        c().execute("UPDATE PROJECT SET NAME = 'Renamed' WHERE PROJECT_FK = ?1", a);
        auto& lock = journal_write_mutex();
        // The lock must be taken before the thread starts, or the pass could write its document
        // before the foreign write takes place.
        std::unique_lock held(lock);
        std::jthread passing([&] { pass(); });
        // The pass has read the project and waits to write its document.
        lock.wait_for_waiters(1);
        // Runs after the pass has read the name "Renamed", so the model the pass holds is now
        // older than both the row and the file.
        cs.foreign(a);
        // Has to come before the join: the pass cannot finish while the test holds the lock it
        // waits for.
        held.unlock();
        passing.join();
        cs.check(a);
        // The next pass, which the foreign write wakes, brings the document up to date.
        pass();
        if (std::string_view(cs.what) == "restore") {
            EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require(project_doc_name(a))).name, "Restored")
                << cs.what;
        } else {
            cs.check(a);
        }
    }
}

// The same journal runs before and after the damage, so this covers files spoilt under a journal
// that already knows its documents, not just at a start.
TEST_F(Journal, ADamagedDocumentIsSetAsideAndAFreshHistoryStarts) {
    const auto a = project("A", {"arxiv:1"});
    server::Journal kept(*db_, jdir_);
    kept.pass();
    const std::string names[] = {"library", project_doc_name(a)};
    for (const auto& name : names) std::ofstream(jdir_ / (name + ".automerge"), std::ios::binary) << "not a document";
    // Both the library and project A hold this paper, so both documents have a change to write and
    // the pass has to deal with both damaged files.
    c().execute("UPDATE PAPER SET TITLE = 'Changed' WHERE SOURCE_ID = 'arxiv:1'");
    LogCapture log;
    kept.pass();
    for (const auto& name : names) {
        // One fresh change, and the damaged bytes kept beside it under a stamped name.
        EXPECT_EQ(changes(name).size(), 1u) << name;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(jdir_)) {
            // The rest of the set-aside name varies, so files are matched by prefix and the full
            // name is then taken from the folder for the log check.
            if (e.path().filename().string().starts_with(name + ".automerge.damaged-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u) << name;
        EXPECT_EQ(file_bytes(aside[0]), "not a document");
        EXPECT_EQ(log.count_prefix("journal: " + name + ": damaged document set aside as " + aside[0].string()), 1u)
            << name;
    }
    EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")).papers.at(0).title, "Changed");
    // The set-aside files are no history documents: the clean-up leaves them.
    kept.pass();
    size_t aside = 0;
    // Adds one for each name that contains the marker. Two are expected, one per document: the
    // further pass has neither removed them nor set anything else aside.
    for (const auto& e : fs::directory_iterator(jdir_)) aside += e.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(aside, 2u);
}

// Something other than a file where a document belongs, or than a folder where the journal's
// folder belongs, is set aside as a damaged document is, and the history goes on.
TEST_F(Journal, AFolderOrFileInTheWrongPlaceIsSetAsideAndTheHistoryGoesOn) {
    const auto a = project("A", {"arxiv:1"});
    struct Case {
        const char* what;
        fs::path planted;  // set aside, and then what it held is found there
        std::string logged;
        std::function<void()> plant;
    };
    const fs::path doc = jdir_ / "library.automerge";
    // Both cases wipe the journal folder first, so the journal starts with no documents and no
    // state. They differ in the level of the obstacle, which decides the log text and the folder
    // where the set-aside copy turns up.
    const std::vector<Case> cases = {
        {"a folder for the library's document", doc, "journal: library: set aside as ",
         [&] {
             fs::remove_all(jdir_);
             fs::create_directories(doc);
             std::ofstream(doc / "inside") << "kept";
         }},
        {"a file for the journal's folder", jdir_, "journal: the journal folder: set aside as ",
         [&] {
             fs::remove_all(jdir_);
             std::ofstream(jdir_) << "kept";
         }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        cs.plant();
        LogCapture log;
        // Made after the obstacle is planted, so it meets the obstacle on its first pass. The same
        // journal then runs the second pass, which shows that it goes on working in the repaired
        // place.
        server::Journal journal(*db_, jdir_);
        journal.pass();
        EXPECT_EQ(changes("library").size(), 1u);
        std::vector<fs::path> aside;
        // The set-aside copy lies next to the path it was moved from, so the search runs in the
        // parent: the journal folder for the document, the test folder for the journal folder.
        for (const auto& e : fs::directory_iterator(cs.planted.parent_path())) {
            if (e.path().filename().string().starts_with(cs.planted.filename().string() + ".damaged-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        // A folder is checked by the file planted in it, a plain file by its own content; either
        // way nothing that stood in the way is lost.
        EXPECT_EQ(file_bytes(fs::is_directory(aside[0]) ? aside[0] / "inside" : aside[0]), "kept");
        EXPECT_EQ(log.count_prefix(cs.logged + aside[0].string()), 1u);
        // The next pass finds nothing amiss.
        c().execute("UPDATE PAPER SET TITLE = ?1 WHERE SOURCE_ID = 'arxiv:1'", std::string("After ") + cs.what);
        journal.pass();
        EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")).papers.at(0).title,
                  std::string("After ") + cs.what);
        for (const auto& p : aside) fs::remove_all(p);
    }
    (void)a;
}

// Every history document of a journal folder, by file name.
std::map<std::string, std::string> documents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        // Only the last extension counts, so temporary files, files set aside as damaged and
        // journal.state stay out. The state must, as the stamps it holds name particular files and
        // would differ between two folders with equal documents.
        if (e.path().extension() == ".automerge") out[e.path().filename().string()] = file_bytes(e.path());
    }
    return out;
}

using Conn = base::sql::Connection;

int64_t root_of(Conn& c, const std::string& id) { return core::get_paper_root(c, id)->source_fk; }

// The library the passes below change: papers on equal and missing dates (the order's ties and
// its tail), one with two versions, one in the trash, notes and annotations of equal times, a
// project holding some of them, an archived one and a tag.
class JournalPasses : public Journal {
protected:
    void SetUp() override {
        Journal::SetUp();
        // The rows are made through the library's own connection, not through c().
        on_library([&](Conn& c) {
            for (int i = 1; i <= 8; ++i) core::insert_paper(c, paper("arxiv:240" + std::to_string(i), 1, "Paper " + std::to_string(i)));
            core::insert_paper(c, paper("arxiv:2402", 2, "Paper 2, second version"));
            c.execute("UPDATE PAPER_META SET PUBLISHED = '2024-03-01' WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID IN ('arxiv:2403', 'arxiv:2404', 'arxiv:2405'))");
            c.execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID IN ('arxiv:2406', 'arxiv:2407'))");
            c.execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:2408'");
            // The remainder spreads four notes and four annotations over the papers 2401, 2402,
            // 2403 and 2401 again, so one paper has two of each.
            for (int i = 0; i < 4; ++i) {
                core::NewNote n;
                n.source_fk = root_of(c, "arxiv:240" + std::to_string(1 + i % 3));
                n.title = "Note " + std::to_string(i);
                notes_.push_back(core::insert_note(c, n).id);
                core::NewAnnotation a;
                a.source_fk = n.source_fk;
                a.anchor = "{\"page\":" + std::to_string(i) + "}";
                a.comment = "Comment " + std::to_string(i);
                annotations_.push_back(core::create_annotation(c, a));
            }
            // With all times equal, the order of the notes, and below of the annotations, cannot
            // come from the time alone.
            c.execute("UPDATE NOTE SET CREATED_AT = '2024-05-01 10:00:00'");
            c.execute("UPDATE ANNOTATION SET CREATED_AT = '2024-05-01 10:00:00'");
            core::NewProject np;
            np.name = "Reading";
            np.source_fks = {root_of(c, "arxiv:2401"), root_of(c, "arxiv:2403")};
            project_ = core::create_project(c, np);
            np.name = "Old";
            np.source_fks = {root_of(c, "arxiv:2405")};
            archived_ = core::create_project(c, np);
            core::set_project_status(c, archived_, core::ProjectStatus::Archived);
            core::add_project_tag(c, project_, {"ml"});
        });
    }
    template <typename F>
    void on_library(F&& f) {
        // Edits made here go through the connection whose row changes a journal sees; the same
        // edit through c() does not.
        core::with_app_db(*db_, [&](Conn& c) { f(c); });
    }
    // The time of a change is part of the document's bytes, so two journals can only write equal
    // files if they stamp the same second. The function below reads this field at each call and so
    // follows every step of the clock.
    int64_t clock_ = 1'700'000'000;
    std::function<int64_t()> now() {
        return [this] { return clock_; };
    }
    std::vector<int64_t> notes_;
    std::vector<int64_t> annotations_;
    int64_t project_ = 0;
    int64_t archived_ = 0;
};

// After each edit two journals do the same work: one that has seen every pass and reads only what
// changed, and a new one on a copy of the folder, which reads everything. Their documents must
// agree byte for byte. The edits build on each other, so their order matters, and a new one
// changes the count at the end.
TEST_F(JournalPasses, APassOverWhatChangedWritesWhatAPassOverEverythingWrites) {
    struct Edit {
        const char* what;
        std::function<void(Conn&)> run;
        // Made through another connection, which the library's own does not see row by row.
        bool elsewhere = false;
    };
    const auto n0 = notes_[0];
    const auto a1 = annotations_[1];
    const Edit edits[] = {
        {"nothing", [](Conn&) {}},
        {"one title", [](Conn& c) { c.execute("UPDATE PAPER SET TITLE = 'Retitled' WHERE SOURCE_ID = 'arxiv:2401'"); }},
        {"a date that moves the paper past its neighbours",
         [](Conn& c) {
             c.execute("UPDATE PAPER_META SET PUBLISHED = '2024-03-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2401')");
         }},
        {"a date taken away", [](Conn& c) {
             c.execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2403')");
         }},
        {"two papers trading places",
         [](Conn& c) {
             // The date is set on version 2, the latest, since that is the version the library
             // document holds and orders by.
             c.execute("UPDATE PAPER_META SET PUBLISHED = '2023-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2402' AND VERSION = 2)");
             c.execute("UPDATE PAPER_META SET PUBLISHED = '2025-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2406')");
         }},
        {"a new paper", [](Conn& c) { core::insert_paper(c, paper("arxiv:2409", 1, "New")); }},
        {"a new version", [](Conn& c) { core::insert_paper(c, paper("arxiv:2404", 2, "Paper 4 again")); }},
        {"a paper to the trash", [](Conn& c) { c.execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:2405'"); }},
        {"a paper back from the trash", [](Conn& c) { c.execute("UPDATE PAPER_ROOTS SET STATUS = 'active' WHERE SOURCE_ID = 'arxiv:2408'"); }},
        {"an author's ORCID",
         [](Conn& c) {
             c.execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES ('Ada Lovelace')");
             // MAX(AUTHOR_FK) stands for the author inserted just above, so that insert has to
             // come first. Two papers share the author, and the ORCID set next must reach both.
             c.execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) SELECT PAPER_ID, (SELECT MAX(AUTHOR_FK) FROM AUTHOR), 0 FROM PAPER WHERE SOURCE_ID IN ('arxiv:2401', 'arxiv:2403')");
             c.execute("UPDATE AUTHOR SET AUTHOR_ORCID = '0000-0002-1825-0097' WHERE AUTHOR_FULL_NAME = 'Ada Lovelace'");
         }},
        {"a note edited", [n0](Conn& c) { c.execute("UPDATE NOTE SET NOTE = 'edited' WHERE NOTE_SK = ?1", n0); }},
        {"a note of the same time added",
         [this](Conn& c) {
             core::NewNote n;
             n.source_fk = root_of(c, "arxiv:2402");
             n.title = "Late";
             const auto id = core::insert_note(c, n).id;
             // The newest row gets the time all other notes have, so it joins a tie and is not
             // simply the last by time.
             c.execute("UPDATE NOTE SET CREATED_AT = '2024-05-01 10:00:00' WHERE NOTE_SK = ?1", id);
         }},
        {"a note moved into the project", [n0, this](Conn& c) { c.execute("UPDATE NOTE SET PROJECT_FK = ?1 WHERE NOTE_SK = ?2", project_, n0); }},
        {"an annotation's time", [a1](Conn& c) { c.execute("UPDATE ANNOTATION SET CREATED_AT = '2020-01-01 00:00:00' WHERE ANNOTATION_SK = ?1", a1); }},
        {"an annotation removed", [a1](Conn& c) { core::delete_annotation(c, a1); }},
        {"the project renamed and a paper added to it",
         [this](Conn& c) {
             core::ProjectChanges ch;
             ch.project_fk = project_;
             ch.name = "Reading, renamed";
             core::update_project(c, ch);
             c.execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT ?1, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2402'", project_);
         }},
        {"a tag renamed", [](Conn& c) { c.execute("UPDATE TAG SET TAG = 'machine learning' WHERE TAG = 'ml'"); }},
        {"a paper of a project purged with its notes",
         [](Conn& c) { c.execute("DELETE FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2401'"); }},
        {"only the full text", [](Conn& c) { c.execute("UPDATE PAPER_META SET FULL_TEXT = 'words'"); }},
        {"a title through another connection",
         [](Conn& c) { c.execute("UPDATE PAPER SET TITLE = 'From elsewhere' WHERE SOURCE_ID = 'arxiv:2402'"); }, true},
        {"the archived project to the trash", [this](Conn& c) { core::set_project_status(c, archived_, core::ProjectStatus::Deleted); }},
    };

    server::Journal kept(*db_, jdir_, now());
    kept.pass();
    const fs::path full_dir = dir() / "full";
    for (const auto& edit : edits) {
        // Moved once per edit and before both passes, so that the two journals give the edit the
        // same second.
        ++clock_;
        SCOPED_TRACE(edit.what);
        try {
            if (edit.elsewhere) {
                edit.run(c());
            } else {
                on_library(edit.run);
            }
        } catch (const std::exception& e) {
            FAIL() << edit.what << ": " << e.what();
        }
        fs::remove_all(full_dir);
        // Copied before the kept journal's pass, so both start from the same documents. The copies
        // are new files, so a stamp taken of an original does not fit them.
        fs::copy(jdir_, full_dir);
        const auto before = documents(jdir_);
        // What the kept journal reads: the rows that changed, never the library whole, unless
        // another connection wrote.
        std::optional<core::testing::StatementLog> statements;
        // Attached after the edit, so that the edit's own statements are not taken for reads of
        // the pass.
        on_library([&](Conn& c) { statements.emplace(c); });
        kept.pass();
        bool whole = false;
        bool papers = false;
        for (const auto& sql : statements->statements()) {
            // Recognises a whole read by the wording of its query. If that wording changes, the
            // edit made through another connection fails here, because a whole read is then
            // expected but not found.
            whole = whole || sql.find("ORDER BY paper_id LIMIT") != std::string::npos;
            papers = papers || sql.find("PAPER_META") != std::string::npos;
        }
        statements.reset();
        // Holds both ways: a row-by-row change must not lead to a whole read, and a write from
        // another connection must.
        EXPECT_EQ(whole, edit.elsewhere) << edit.what;
        // A journal that starts now reads everything and loads every document from its file.
        server::Journal(*db_, full_dir, now()).pass();
        const auto after = documents(jdir_);
        EXPECT_EQ(after, documents(full_dir)) << edit.what;
        EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")),
                  core::with_app_db(*db_, [](Conn& c) { return library_document_model(c); }))
            << edit.what;
        if (std::string_view(edit.what) == "nothing" || std::string_view(edit.what) == "only the full text") {
            // Equal documents alone would not show that the pass was cheap, so the check below
            // also asks that no paper rows were read.
            EXPECT_EQ(after, before) << edit.what;
            EXPECT_FALSE(papers) << edit.what;
        }
    }
    // The first change and one for each edit above that the library's document holds (all but
    // the five that change nothing in it).
    EXPECT_EQ(changes("library").size(), 17u);
}

// A change goes after the bytes its document's file holds while they stay a small part of the
// file; past that the document is saved whole, and that whole save is exactly the appended file
// saved again. Either form lists the same changes to the history.
TEST_F(JournalPasses, ChangesAreAppendedToTheFileUntilTheAppendedPartGrowsLarge) {
    // One journal runs throughout, so it keeps its documents in memory; that is why no pass in the
    // loop may load one from a file.
    server::Journal kept(*db_, jdir_, now());
    kept.pass();
    const auto lib = jdir_ / "library.automerge";
    size_t appended = 0;
    size_t saved = 0;
    for (int i = 0; i < 40; ++i) {
        ++clock_;
        SCOPED_TRACE(i);
        const auto before = file_bytes(lib);
        on_library([&](Conn& c) {
            // The 60 dots give the edits about the same size, so the appended part grows steadily
            // and 40 rounds are enough to see both ways of writing.
            c.execute("UPDATE PAPER SET TITLE = ?1 WHERE SOURCE_ID = 'arxiv:2406'", fmt::format("Title {} {}", i, std::string(60, '.')));
        });
        kept.pass();
        const auto& stats = kept.last_pass();
        EXPECT_EQ(stats.documents_loaded, 0u);
        const auto after = file_bytes(lib);
        const auto doc = share::model::read_project_doc(jdir_, ShareId::require("library"));
        // A reference into `doc`, which therefore has to live as long as `last` is used.
        const auto& last = doc.changes().back().bytes();
        // What the file must be if the change was appended: the bytes from before the pass,
        // followed by the raw bytes of the newest change.
        std::string grown = before;
        grown.append(reinterpret_cast<const char*>(last.data()), last.size());
        if (stats.changes_appended > 0) {
            ++appended;
            EXPECT_EQ(after, grown);
        } else {
            ASSERT_EQ(stats.documents_saved, 1u);
            ++saved;
            // Loading the grown bytes and saving them again must give the very file the journal
            // wrote, so the choice between appending and saving whole never alters what the
            // document holds.
            const auto whole = automerge::Document::load(std::span(reinterpret_cast<const uint8_t*>(grown.data()), grown.size())).save();
            EXPECT_EQ(after, std::string(whole.begin(), whole.end()));
        }
        // One change from the first pass and one for each round so far: in round 0 that is 2, in
        // round 39 it is 41.
        EXPECT_EQ(changes("library").size(), static_cast<size_t>(i) + 2);
        EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")),
                  core::with_app_db(*db_, [](Conn& c) { return library_document_model(c); }));
    }
    // If the threshold were such that one way of writing never came up, its branch above would go
    // unchecked; these two lines rule that out.
    EXPECT_GT(appended, 0u);
    EXPECT_GT(saved, 0u);
}

// A journal that stops leaves what its documents hold; started again, it reads the library's
// rows and loads and writes only the documents whose content changed while it was stopped (by
// another program, or edits of its own last moments it had not taken in), and the documents
// come out as a journal that reads everything and loads every document writes them. A state
// that does not read, or names a file that has changed since, is read past.
TEST_F(JournalPasses, AJournalStartedAgainLoadsOnlyTheDocumentsThatChanged) {
    // `loaded` is the number of documents the restarted journal may read from their files, out of
    // three: the library, the project and the archived project.
    struct Restart {
        const char* what;
        std::function<void()> run;
        size_t loaded;
    };
    const Restart restarts[] = {
        {"nothing", [] {}, 0},
        {"a title, through another program", [this] {
             c().execute("UPDATE PAPER SET TITLE = 'Retitled while stopped' WHERE SOURCE_ID = 'arxiv:2403'");
         }, 2},  // the library and the project holding the paper
        {"a paper's date moves it, and a note is added",
         [this] {
             // This paper is in neither project, so the new date and the note concern the library
             // document alone, and 1 is expected.
             c().execute("UPDATE PAPER_META SET PUBLISHED = '2030-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2406')");
             core::NewNote n;
             n.source_fk = root_of(c(), "arxiv:2406");
             n.title = "Written while stopped";
             core::insert_note(c(), n);
         }, 1},
        {"the project renamed", [this] {
             core::ProjectChanges ch;
             ch.project_fk = project_;
             ch.name = "Renamed while stopped";
             core::update_project(c(), ch);
         }, 1},
        {"a paper removed", [this] { c().execute("DELETE FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2407'"); }, 1},
        {"the state damaged", [this] { std::ofstream(jdir_ / "journal.state", std::ios::trunc) << "not a state"; }, 3},
        {"a document replaced", [this] {
             const auto p = jdir_ / (project_doc_name(project_) + ".automerge");
             const auto bytes = file_bytes(p);
             // Removed first, so that a new file is made and the old one is not rewritten in
             // place. The bytes stay the same and just the stamp differs, which is enough for the
             // journal to load this document again.
             fs::remove(p);
             std::ofstream(p, std::ios::binary) << bytes;
         }, 1},
    };
    // The temporary is destroyed at the end of this statement; that is the stop which leaves the
    // state for the first restart.
    server::Journal(*db_, jdir_, now()).pass();
    const fs::path full_dir = dir() / "full";
    for (const auto& restart : restarts) {
        ++clock_;
        SCOPED_TRACE(restart.what);
        restart.run();
        fs::remove_all(full_dir);
        fs::copy(jdir_, full_dir);
        // Without the state the journal on the copy has to load all three documents, which makes
        // it the yardstick for the restarted one.
        fs::remove(full_dir / "journal.state");
        const auto before = documents(jdir_);
        {
            // The block ends both journals before the next case. The state that `again` leaves on
            // its way out is what the next restart builds on: after the damaged state a good one
            // has to be there again, or the last case would load three documents and not one.
            server::Journal again(*db_, jdir_, now());
            again.pass();
            EXPECT_EQ(again.last_pass().documents_loaded, restart.loaded);
            server::Journal full(*db_, full_dir, now());
            full.pass();
            EXPECT_EQ(full.last_pass().documents_loaded, 3u);  // what it does without a state
        }
        EXPECT_EQ(documents(jdir_), documents(full_dir));
        // No document loaded must also mean none written, so the files are compared with those
        // from before the restart.
        if (restart.loaded == 0) {
            EXPECT_EQ(documents(jdir_), before);
        }
        EXPECT_EQ(share::model::load_project_doc(jdir_, ShareId::require("library")),
                  core::with_app_db(*db_, [](Conn& c) { return library_document_model(c); }));
    }
}

// The change watch passes over updates of a few columns (the full text, the PDF's whereabouts,
// bookkeeping times) because no document holds them; one that a document comes to hold must
// leave that list, or its changes would never reach the history.
TEST_F(JournalPasses, ColumnsLeftOutChangeNoDocument) {
    on_library([](Conn& c) {
        c.execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME, AUTHOR_ORCID) VALUES ('Ada Lovelace', '0000-0001')");
        // Links the author to every paper at index 0, so that the models hold author data and a
        // changed AUTHOR column has somewhere to show.
        c.execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) SELECT PAPER_ID, (SELECT MAX(AUTHOR_FK) FROM AUTHOR), 0 FROM PAPER");
    });
    auto models = [&] {
        return core::with_app_db(*db_, [&](Conn& c) {
            // Both projects are read under the same name, "p". The models are compared only with
            // earlier ones built the same way, so the name need only stay the same.
            return std::vector<share::model::SharedProject>{library_document_model(c),
                                                            share::model::snapshot_project(c, project_, "p"),
                                                            share::model::snapshot_project(c, archived_, "p")};
        });
    };
    const auto before = models();
    // Walks the watch's own list, so a column added there is tested here without further work.
    for (const auto& [table, column] : columns_no_document_holds()) {
        const std::string col(column);
        // Picks a value that suits the column: a time for names ending in _AT, a date, a JSON
        // list, the number 1 for the two flags, and text for the rest. It should differ from what
        // the rows hold, or the comparison proves nothing, so a column of another kind needs a
        // branch of its own.
        const char* value = col.ends_with("_AT")            ? "'2001-02-03 04:05:06'"
                            : col == "UPDATED"               ? "'2001-02-03'"
                            : col == "CATEGORIES"            ? "'[\"other\"]'"
                            : col == "HAS_PDF" || col == "DOWNLOADED_SOURCE" ? "1"
                                                                              : "'other'";
        // There is no WHERE, so every row of the table changes, and the updates pile up from one
        // column to the next while `before` stays the model from the start.
        on_library([&](Conn& c) { c.execute(fmt::format("UPDATE {} SET {} = {}", table, column, value)); });
        EXPECT_EQ(models(), before) << table << "." << column;
    }
}

}  // namespace
}  // namespace norvex::server
