/*
 * Drives the history endpoints of the library, of projects and of shares through real requests,
 * with the database and the documents on disk behind them. A typical test edits rows, calls pass()
 * to record them in the journal, takes a change hash from the list, and asks for a diff or a
 * restore at that hash. The order matters: an edit has no hash to name until a pass, or the
 * baseline a restore takes, has recorded it. Some tests write the documents directly, to plant
 * changes the program itself would not make. Results are checked in the JSON answers and in the
 * rows left behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/trash.hpp"
#include "server/history/history.hpp"
#include "server/journal/journal.hpp"
#include "server/routes/api_test_fixture.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"
#include "share/model/write.hpp"

namespace norvex::server {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;

// Sets the process's device actor on the first call. The static initialiser runs once, so later
// tests reuse the same id, and "mine" and "device_actor" can be compared with a known value.
const automerge::ActorId& device() {
    static const automerge::ActorId a = [] {
        auto id = automerge::ActorId::from_hex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
        share::model::set_device_actor(id);
        return id;
    }();
    return a;
}

// Fills the SourceId alternative directly and leaves its optional second part empty, so the
// reference carries nothing but the id.
core::PaperRef by_id(const std::string& id) {
    core::PaperRef r;
    r.value = core::PaperRef::SourceId{id, std::nullopt};
    return r;
}

// Points NORVEX_DATA_DIR at the test's own directory for the length of a test, and wraps the
// history requests in short helpers. The helpers that read or restore go through ok(), so they are
// for requests expected to succeed; refusals are checked with refused() in the tests themselves.
class HistoryRoutes : public testing::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        device();
        // The old value is copied before setenv, which may invalidate the pointer getenv gave. A
        // null pointer means the variable was not set; saved_ then stays empty and TearDown unsets
        // the variable instead of leaving it as an empty string.
        if (const char* v = std::getenv("NORVEX_DATA_DIR")) saved_ = v;
        ::setenv("NORVEX_DATA_DIR", dir().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("NORVEX_DATA_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("NORVEX_DATA_DIR");
        }
    }
    // Edits made since the previous pass are recorded together as one change, so a test that needs
    // two separate changes has to call this between its edits.
    void pass() { run_journal_pass(*state_.db, journal_dir()); }
    // The scope is the middle of the URL: "library", "project/<id>" or "share/<id>". The list runs
    // from the oldest change to the newest.
    Json changes(const std::string& scope = "library") { return ok("/api/history/" + scope)["changes"]; }
    // Takes the last entry of the list, so the scope must already have at least one change: back()
    // on an empty array is undefined.
    std::string newest(const std::string& scope = "library") { return changes(scope).back()["hash"]; }
    Json diff(const std::string& hash, const std::string& scope = "library") {
        return ok("/api/history/" + scope + "/diff?at=" + hash);
    }
    Json restore(const std::string& to, const std::string& scope = "library") {
        return ok("/api/history/" + scope + "/restore", "POST", Json{{"to", to}});
    }
    // Each id must belong to a paper already added, because the lookup result is dereferenced
    // unchecked. Returns the new project's key, which the tests also use to build its scope.
    int64_t project(const std::string& name, const std::vector<std::string>& ids) {
        core::NewProject np;
        np.name = name;
        for (const auto& id : ids) np.source_fks.push_back(core::get_paper_root(db(), id)->source_fk);
        return core::create_project(db(), np);
    }
    int64_t fk(const std::string& id) { return core::get_paper_root(db(), id)->source_fk; }
    // Returns the first column of the first row, so it serves any query that gives one integer,
    // such as LENGTH(NOTE), and not just COUNT(*).
    int64_t count(const std::string& sql) {
        auto st = db().prepare(sql);
        EXPECT_TRUE(st.step()) << sql;
        return st.row().get_i64(0);
    }
    // The library's rows as text, to tell whether anything changed.
    std::string dump() {
        // Each query has an ORDER BY, so equal contents give equal text whatever order the rows
        // were written in. A live paper reads "arxiv:1||"; a trashed one has its deletion time
        // between the bars.
        std::string out;
        for (const char* sql :
             {"SELECT SOURCE_ID, COALESCE(DELETED_AT, '') FROM PAPER_ROOTS ORDER BY SOURCE_ID",
              "SELECT NOTE_UUID, TITLE, NOTE, COALESCE(PROJECT_FK, '') FROM NOTE ORDER BY NOTE_UUID",
              "SELECT ANNOTATION_UUID, COMMENT FROM ANNOTATION ORDER BY ANNOTATION_UUID",
              "SELECT PROJECT_FK, NAME, DESCRIPTION, COALESCE(COLOR, '') FROM PROJECT ORDER BY PROJECT_FK",
              "SELECT PROJECT_FK, SOURCE_FK FROM PROJECT_TO_PAPER ORDER BY 1, 2"}) {
            auto st = db().prepare(sql);
            while (st.step()) {
                for (int i = 0; i < st.row().column_count(); ++i) {
                    const auto v = st.row().get_value(i);
                    // Integers and text are the two kinds these queries return, since COALESCE
                    // turns the nullable columns into ''. The bar is added even after an empty
                    // value, so columns cannot run together.
                    if (const auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
                    if (const auto* t = std::get_if<std::string>(&v)) out += *t;
                    out += "|";
                }
                out += "\n";
            }
            // Marks the end of each query's rows, so a row missing from one table cannot be made
            // up for by a similar one in the next.
            out += "--\n";
        }
        return out;
    }
    std::optional<std::string> saved_;
};

// Collects the keys in the order the object iterates them. Comparing the result with a vector
// therefore checks the order of the keys in the answer as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

TEST_F(HistoryRoutes, ListsChangesWithTheirAuthorsAndNames) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    pass();
    // A change of another device in the same document.
    const auto other = automerge::ActorId::from_hex("00ff00ff00ff00ff");
    // Loads the document the pass just wrote, changes one field and commits it under the other
    // actor's bytes. The list then holds two changes: index 0 by this device, index 1 by the
    // other.
    auto model = share::model::load_project_doc(journal_dir(), share::model::ShareId::require("library"));
    model.description = "from elsewhere";
    share::model::commit_project_doc_as(journal_dir(), model, other.bytes());

    const Json list = ok("/api/history/library");
    EXPECT_EQ(keys_of(list), (std::vector<std::string>{"changes", "device_actor"}));
    EXPECT_EQ(list["device_actor"], device().hex());
    ASSERT_EQ(list["changes"].size(), 2u);
    EXPECT_EQ(keys_of(list["changes"][0]),
              (std::vector<std::string>{"hash", "actor", "time", "message", "mine", "display_name"}));
    EXPECT_EQ(list["changes"][0]["mine"], true);
    EXPECT_EQ(list["changes"][1]["mine"], false);
    EXPECT_EQ(list["changes"][1]["actor"], "00ff00ff00ff00ff");
    // This commit was given no message, and the answer shows that as null rather than leaving the
    // key out.
    EXPECT_TRUE(list["changes"][1]["message"].is_null());
    EXPECT_EQ(base::to_compact(ok("/api/history/actor")), R"({"actor":")" + device().hex() + R"("})");

    // The name is a Json value so that nullptr can stand for the JSON null expected when no
    // display name is found.
    struct Case {
        const char* file;
        Json name;
    };
    // The first three rows find a name: actors match whatever their letter case, an entry's own id
    // counts as an actor, and the later of two entries wins. The others give null: an empty or
    // null name, entries that are not objects, text after the array, or no array at all. One bad
    // entry voids the whole file, even when a good one precedes it.
    const Case cases[] = {
        {R"([{"id": "m1", "name": "Ada", "actors": ["00FF00FF00FF00FF"]}])", "Ada"},
        {R"([{"id": "00ff00ff00ff00ff", "name": "By id"}])", "By id"},
        {R"([{"id": "m1", "name": "Old", "actors": ["00ff00ff00ff00ff"]}, {"id": "m2", "name": "New", "actors": ["00ff00ff00ff00ff"]}])", "New"},
        {R"([{"id": "m1", "name": "", "actors": ["00ff00ff00ff00ff"]}])", nullptr},
        {R"([{"id": "m1", "name": null, "actors": ["00ff00ff00ff00ff"]}])", nullptr},
        {R"(["00ff00ff00ff00ff"])", nullptr},
        {R"([{"id": "m1", "name": "Ada", "actors": ["00ff00ff00ff00ff"]}, 5])", nullptr},
        {R"([{"id": "m1", "name": "Ada", "actors": ["00ff00ff00ff00ff"]}] x)", nullptr},
        {R"({"id": "m1"})", nullptr},
    };
    for (const auto& c : cases) {
        // The temporary stream truncates the old file and closes at the end of this statement, so
        // the request on the next line reads the complete new contents.
        std::ofstream(dir() / "relay_allowlist.json") << c.file;
        EXPECT_EQ(changes()[1]["display_name"], c.name) << c.file;
    }
}

// The first change has no parent to compare with, so everything it holds appears as added, and the
// library's name goes from "" to "Library".
TEST_F(HistoryRoutes, DiffOfTheFirstChangeIsAgainstTheEmptyModel) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    core::NewNote n;
    n.source_fk = fk("arxiv:1");
    n.title = "A note";
    n.content = "body";
    core::insert_note(db(), n);
    pass();
    const Json d = diff(newest());
    // The lists are present even when empty, as most are here, so a client can read each key
    // without testing for it.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"papers_added", "papers_removed", "tags_added", "tags_removed",
                                                   "notes_added", "notes_removed", "notes_changed", "annotations_added",
                                                   "annotations_removed", "annotations_changed", "meta",
                                                   "papers_changed"}));
    EXPECT_EQ(base::to_compact(d["papers_added"]),
              R"([{"source_id":"arxiv:1","title":"One","source_fk":)" + std::to_string(fk("arxiv:1")) + "}]");
    EXPECT_EQ(base::to_compact(d["meta"]), R"([{"field":"name","from":"","to":"Library"}])");
    ASSERT_EQ(d["notes_added"].size(), 1u);
    EXPECT_EQ(keys_of(d["notes_added"][0]),
              (std::vector<std::string>{"uuid", "title", "from", "to", "note_id", "paper_sfk"}));
    // An added note has no earlier text, which is null and not "". Its note_id is a number because
    // the note still exists in the database.
    EXPECT_TRUE(d["notes_added"][0]["from"].is_null());
    EXPECT_EQ(d["notes_added"][0]["to"], "body");
    EXPECT_TRUE(d["notes_added"][0]["note_id"].is_number());
}

// The first pass records the starting state and the second gathers the whole block of edits into
// one change, so a single diff covers papers, tags, notes, annotations and the colour together.
TEST_F(HistoryRoutes, DiffShowsWhatOneChangeDid) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    add("arxiv:2", "Two", testing::day(2024, 1, 2));
    const auto p = project("P", {"arxiv:1", "arxiv:2"});
    core::NewNote n;
    n.source_fk = fk("arxiv:1");
    n.project_fk = p;
    n.title = "Plan";
    n.content = "short";
    const auto note = core::insert_note(db(), n);
    core::NewNote gone = n;
    gone.title = "Gone";
    const auto gone_note = core::insert_note(db(), gone);
    core::NewAnnotation a;
    a.source_fk = fk("arxiv:2");
    a.project_fk = p;
    a.anchor = R"({"page":1})";
    a.comment = "first";
    const auto ann = core::create_annotation(db(), a);
    pass();

    add("arxiv:3", "Three", testing::day(2024, 1, 3));
    core::link_papers_to_project(db(), p, {"arxiv:3"});
    core::remove_papers_from_project(db(), p, {"arxiv:1"});
    core::NoteChanges ch;
    ch.note_sk = note.id;
    // The 1999 letters fill bytes 1 to 1999 and "é" takes bytes 2000 and 2001, so a cut after 2000
    // bytes would split it. The answer must step back to the 1999 letters and then add the
    // ellipsis.
    ch.content = std::string(1999, 'a') + "\xc3\xa9" + "tail";  // the cut falls inside "é"
    core::update_note(db(), ch);
    core::delete_note(db(), gone_note.id);
    core::AnnotationChanges ac;
    ac.annotation_sk = ann;
    ac.comment = "second";
    core::update_annotation(db(), ac);
    core::ProjectChanges pc;
    pc.project_fk = p;
    pc.tags = std::vector<std::string>{"new-tag"};
    pc.color = std::optional<int32_t>(255);
    core::update_project(db(), pc);
    pass();
    // Trashing comes after the pass, so it is not part of the change being shown. It affects just
    // the lookup of local keys while the diff is answered: the title still comes from the
    // document, but source_fk becomes null.
    core::trash_paper_ref(db(), by_id("arxiv:1"));

    const std::string scope = "project/" + std::to_string(p);
    const Json d = diff(newest(scope), scope);
    EXPECT_EQ(base::to_compact(d["papers_added"]),
              R"([{"source_id":"arxiv:3","title":"Three","source_fk":)" + std::to_string(fk("arxiv:3")) + "}]");
    // Trashed since: no local key.
    EXPECT_EQ(base::to_compact(d["papers_removed"]), R"([{"source_id":"arxiv:1","title":"One","source_fk":null}])");
    EXPECT_EQ(d["tags_added"], Json::array({"new-tag"}));
    ASSERT_EQ(d["notes_changed"].size(), 1u);
    EXPECT_EQ(d["notes_changed"][0]["from"], "short");
    EXPECT_EQ(d["notes_changed"][0]["to"], std::string(1999, 'a') + "\u2026");
    EXPECT_EQ(d["notes_changed"][0]["note_id"], note.id);
    ASSERT_EQ(d["notes_removed"].size(), 1u);
    EXPECT_EQ(d["notes_removed"][0]["title"], "Gone");
    // The note was deleted from the database, so the diff can still give its title from the
    // document but has no local id to link to.
    EXPECT_TRUE(d["notes_removed"][0]["note_id"].is_null());
    ASSERT_EQ(d["annotations_changed"].size(), 1u);
    EXPECT_EQ(d["annotations_changed"][0]["title"], "Two");  // the paper's title
    EXPECT_EQ(d["annotations_changed"][0]["from"], "first");
    EXPECT_EQ(d["annotations_changed"][0]["paper_sfk"], fk("arxiv:2"));
    // Values under "meta" are given as text: a colour that was not set reads "", and the number
    // 255 reads "255".
    EXPECT_EQ(base::to_compact(d["meta"]), R"([{"field":"color","from":"","to":"255"}])");
}

TEST_F(HistoryRoutes, RefusedDiffs) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    pass();
    const std::string h = newest();
    std::string upper = h;
    // toupper is undefined for negative values other than EOF, so the char goes through unsigned
    // char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Hashes are compared by exact case, so the upper-case form of a real hash is unknown. The
    // next two lines tell an empty "at", which is looked up and not found, from a missing one,
    // which is a malformed request.
    EXPECT_EQ(refused("/api/history/library/diff?at=" + upper), "404 change " + upper + " not in library");
    EXPECT_EQ(refused("/api/history/library/diff?at="), "404 change  not in library");
    EXPECT_EQ(refused("/api/history/library/diff"), "422 missing ?at=<change hash>");
    // Listing a project without a history gives an empty list, while a diff or a restore there is
    // refused, since both need a document to look the change up in.
    EXPECT_EQ(ok("/api/history/project/99")["changes"], Json::array());
    EXPECT_EQ(refused("/api/history/project/99/diff?at=" + h), "404 shared project not found: p99");
    EXPECT_EQ(refused("/api/history/project/9x"), "422 Invalid path parameter: \"9x\"");
    EXPECT_EQ(refused("/api/history/project/99/restore", "POST", Json{{"to", h}}), "404 shared project not found: p99");
}

// A history the journal cannot read yet (it sets it aside at its next pass) is answered in
// words of this program, not the document reader's; then the next pass starts it afresh.
TEST_F(HistoryRoutes, AnUnreadableHistoryIsAnsweredPlainlyUntilTheNextPass) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    pass();
    const auto file = journal_dir() / "library.automerge";
    const std::string plain = "500 the history of library cannot be read; a new one starts with the next change";
    // Each case is a way to spoil the library's document on disk; plant runs after a pass has left
    // a good document there.
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"damaged bytes", [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a document"; }},
        {"a folder in its place",
         [&] {
             // The regular file has to go first, or the folder could not take its name. The inner
             // "x" keeps the folder from being empty, so a plain remove would not clear it.
             std::filesystem::remove(file);
             std::filesystem::create_directories(file / "x");
         }},
    };
    int next = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        EXPECT_EQ(refused("/api/history/library"), plain);
        // "00" is no hash of this history, yet the answer is about the unreadable document:
        // reading it comes before looking up the change.
        EXPECT_EQ(refused("/api/history/library/diff?at=00"), plain);
        // Each round adds a paper under a new id, so the pass has something to record. A single
        // change afterwards shows that the history began again instead of continuing the spoiled
        // one.
        add("arxiv:" + std::to_string(next++), "Two", testing::day(2024, 1, 2));
        pass();
        EXPECT_EQ(changes().size(), 1u);
    }
}

// Both scopes are already at the state asked for, so the removal counts are zero and the rows stay
// as they were.
TEST_F(HistoryRoutes, RestoreToTheNewestChangeChangesNothing) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    const auto p = project("P", {"arxiv:1"});
    pass();
    const auto before = dump();
    EXPECT_EQ(base::to_compact(restore(newest())),
              R"({"ok":true,"removed_papers":0,"removed_notes":0,"removed_annotations":0,"removed_tags":0})");
    EXPECT_EQ(base::to_compact(restore(newest("project/" + std::to_string(p)), "project/" + std::to_string(p))),
              R"({"ok":true,"removed_papers":0,"removed_notes":0,"removed_annotations":0,"removed_tags":0})");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(changes().size(), 1u);  // the baseline equalled the newest change
}

TEST_F(HistoryRoutes, RestoreBeforeAPaperWasAdded) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    const auto p = project("P", {"arxiv:1"});
    core::ProjectChanges tags;
    tags.project_fk = p;
    tags.tags = std::vector<std::string>{"keep"};
    core::update_project(db(), tags);
    pass();
    const std::string scope = "project/" + std::to_string(p);
    // These hashes name the state with one paper, before arxiv:2 and the "extra" tag exist. The
    // pair taken after the second pass names the state with both papers.
    const std::string lib_first = newest(), proj_first = newest(scope);
    add("arxiv:2", "Two", testing::day(2024, 1, 2));
    core::link_papers_to_project(db(), p, {"arxiv:2"});
    tags.tags = std::vector<std::string>{"keep", "extra"};
    core::update_project(db(), tags);
    pass();
    const std::string lib_both = newest(), proj_both = newest(scope);
    const std::string linked = "SELECT COUNT(*) FROM PROJECT_TO_PAPER WHERE PROJECT_FK = " + std::to_string(p);

    // The project goes back first: its links drop from 2 to 1 and its tags from {"keep", "extra"}
    // to {"keep"}, but arxiv:2 stays in the library. The library restore that follows is what
    // moves the paper to the trash.
    const Json pr = restore(proj_first, scope);
    EXPECT_EQ(pr["removed_papers"], 1);
    EXPECT_EQ(pr["removed_tags"], 1);
    EXPECT_EQ(count(linked), 1);
    EXPECT_EQ(core::get_project_with_tags(db(), p)->tags, std::vector<std::string>{"keep"});
    EXPECT_EQ(core::saved_source_ids(db(), {"arxiv:2"}), std::vector<std::string>{"arxiv:2"});

    const Json lr = restore(lib_first);
    EXPECT_EQ(lr["removed_papers"], 1);
    EXPECT_EQ(lr["removed_tags"], 0);
    EXPECT_TRUE(core::saved_source_ids(db(), {"arxiv:2"}).empty());

    // Only the library restore takes a paper out of the trash.
    restore(proj_both, scope);
    EXPECT_TRUE(core::saved_source_ids(db(), {"arxiv:2"}).empty());
    restore(lib_both);
    EXPECT_EQ(core::saved_source_ids(db(), {"arxiv:2"}), std::vector<std::string>{"arxiv:2"});
}

// The hash is a real one, but from the project's document. A change is looked up in the document
// of the scope in the URL, so it is not found in the library's.
TEST_F(HistoryRoutes, RestoreRefusesAnotherScopesChange) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    const auto p = project("P", {"arxiv:1"});
    pass();
    const std::string foreign = newest("project/" + std::to_string(p));
    EXPECT_EQ(refused("/api/history/library/restore", "POST", Json{{"to", foreign}}),
              "404 change " + foreign + " not in library");
}

TEST_F(HistoryRoutes, RestoreClearsAColourThatDoesNotFit) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    const auto p = project("P", {"arxiv:1"});
    core::ProjectChanges pc;
    pc.project_fk = p;
    pc.color = std::optional<int32_t>(7);
    core::update_project(db(), pc);
    pass();
    auto model = share::model::load_project_doc(journal_dir(), share::model::ShareId::require(project_doc_name(p)));
    // 2147483648 is one more than the largest int32_t, while a project's colour is an optional
    // int32_t. The colour was 7 before, so an empty result shows that the restore neither kept the
    // old value nor wrapped the new one to a negative number.
    model.color = int64_t{2147483648};
    share::model::commit_project_doc(journal_dir(), model);
    const std::string scope = "project/" + std::to_string(p);
    restore(newest(scope), scope);
    EXPECT_FALSE(core::get_project_with_tags(db(), p)->color.has_value());
}

// The restore has real work to lose: one paper to bring back from the trash and three notes to
// insert. It must fail after some of that is done and still leave the rows as they were.
TEST_F(HistoryRoutes, AFailedRestoreChangesNothing) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    add("arxiv:2", "Two", testing::day(2024, 1, 2));
    for (const char* t : {"a", "b", "c"}) {
        core::NewNote n;
        n.source_fk = fk("arxiv:1");
        n.title = t;
        core::insert_note(db(), n);
    }
    pass();
    const std::string full = newest();
    core::trash_paper_ref(db(), by_id("arxiv:2"));
    db().execute("DELETE FROM NOTE");
    // Records the emptied library, so going back to the full state is a restore across a later
    // change.
    pass();
    // The second note the restore inserts fails.
    db().exec("CREATE TRIGGER fail_second BEFORE INSERT ON NOTE WHEN (SELECT COUNT(*) FROM NOTE) >= 1 "
              "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    // Taken after the trigger is in place. The first insert finds 0 notes and goes through, the
    // second finds 1 and aborts, so equal dumps mean the first note was rolled back too.
    const auto before = dump();
    const std::string answer = refused("/api/history/library/restore", "POST", Json{{"to", full}});
    EXPECT_NE(answer, "ok");
    EXPECT_NE(answer.find("disk says no"), std::string::npos) << answer;
    EXPECT_EQ(dump(), before);
}

TEST_F(HistoryRoutes, RestoreBringsBackAWholeLargeLibrary) {
    {
        // One transaction around the loop saves a commit for each of the 12000 papers. The braces
        // end it before the note is inserted and the pass runs.
        base::sql::Transaction tx(db());
        for (int i = 0; i < 12000; ++i) {
            core::SourcePaper sp;
            sp.source_id = "local:" + std::to_string(i);
            sp.version = 1;
            sp.title = "Paper " + std::to_string(i);
            sp.published = testing::day(2020, 1, 1) + std::chrono::days(i % 1000);
            sp.authors = {"Ada Lovelace"};
            sp.source = "arxiv";
            core::insert_paper(db(), sp);
        }
        tx.commit();
    }
    core::NewNote n;
    n.source_fk = fk("local:1");
    n.title = "Long";
    // 300 * 1024 is 307200 characters of one byte each, so the LENGTH check at the end would show
    // a note cut short on its way through the document.
    n.content = std::string(300 * 1024, 'x');
    core::insert_note(db(), n);
    pass();
    const std::string full = newest();
    {
        base::sql::Transaction tx(db());
        for (int i = 0; i < 12000; ++i) core::trash_paper_ref(db(), by_id("local:" + std::to_string(i)));
        db().execute("DELETE FROM NOTE");
        tx.commit();
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS WHERE DELETED_AT IS NULL"), 0);
    // Journals the empty library first, so the restore starts from a recorded state that has none
    // of the papers or the note.
    pass();
    restore(full);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS WHERE DELETED_AT IS NULL"), 12000);
    EXPECT_EQ(count("SELECT LENGTH(NOTE) FROM NOTE"), 300 * 1024);
}

TEST_F(HistoryRoutes, ARestoreCanBeUndone) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    pass();
    const std::string first = newest();
    add("arxiv:2", "Two", testing::day(2024, 1, 2));  // not journaled yet
    // Before it changes anything, the restore records the current rows as a change of its own.
    // Without that baseline, arxiv:2 would be in no recorded state and the restore could not be
    // undone.
    restore(first);
    EXPECT_TRUE(core::saved_source_ids(db(), {"arxiv:2"}).empty());
    pass();
    const auto all = changes();
    ASSERT_EQ(all.size(), 3u);  // first, the baseline holding arxiv:2, the restored state
    // Index 1 is that baseline, so going back to it takes arxiv:2 out of the trash.
    restore(all[1]["hash"]);
    EXPECT_EQ(core::saved_source_ids(db(), {"arxiv:2"}), std::vector<std::string>{"arxiv:2"});
}

// The same baseline rule within one project: the link to arxiv:2 is not yet journaled when the
// restore removes it, so the count goes from 2 to 1 and, once the baseline is restored, back to 2.
TEST_F(HistoryRoutes, AProjectRestoreCanBeUndone) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    add("arxiv:2", "Two", testing::day(2024, 1, 2));
    const auto p = project("P", {"arxiv:1"});
    const std::string scope = "project/" + std::to_string(p);
    pass();
    const std::string first = newest(scope);
    core::link_papers_to_project(db(), p, {"arxiv:2"});  // not journaled yet
    const std::string linked = "SELECT COUNT(*) FROM PROJECT_TO_PAPER WHERE PROJECT_FK = " + std::to_string(p);
    restore(first, scope);
    EXPECT_EQ(count(linked), 1);
    pass();
    const auto all = changes(scope);
    ASSERT_EQ(all.size(), 3u);  // first, the baseline holding arxiv:2, the restored state
    restore(all[1]["hash"], scope);
    EXPECT_EQ(count(linked), 2);
}

// The user edits a paper's title (the paper form's repair), the journal records it, and the
// history shows and undoes it, for the whole library and for a project holding the paper.
TEST_F(HistoryRoutes, ATitleEditIsShownAndRestored) {
    for (const bool in_project : {false, true}) {
        SCOPED_TRACE(in_project ? "project" : "library");
        // Both rounds share one database, so each uses a paper id of its own. The id is also
        // wanted in the expected JSON below.
        const std::string id = in_project ? "arxiv:20" : "arxiv:10";
        add(id, "Original title", testing::day(2024, 1, 1));
        const auto p = project(in_project ? "P" : "Q", {id});
        const std::string scope = in_project ? "project/" + std::to_string(p) : "library";
        pass();
        const std::string before_edit = newest(scope);
        const std::string sfk = std::to_string(fk(id));
        ok("/api/papers/sfk/" + sfk, "PUT",
           Json{{"title", "Edited title"}, {"authors", {"Ada Lovelace", "Bob"}}, {"published", "2023-05-06"}});
        pass();

        const Json d = diff(newest(scope), scope);
        // One edit of three fields gives three entries, in the order title, authors, published.
        // Each carries the paper's new title, whichever field it is about, and authors are joined
        // with "; ".
        EXPECT_EQ(base::to_compact(d["papers_changed"]),
                  R"([{"source_id":")" + id + R"(","title":"Edited title","source_fk":)" + sfk +
                      R"(,"field":"title","from":"Original title","to":"Edited title"},)"
                      R"({"source_id":")" + id + R"(","title":"Edited title","source_fk":)" + sfk +
                      R"(,"field":"authors","from":"Ada Lovelace","to":"Ada Lovelace; Bob"},)"
                      R"({"source_id":")" + id + R"(","title":"Edited title","source_fk":)" + sfk +
                      R"(,"field":"published","from":"2024-01-01","to":"2023-05-06"}])");
        EXPECT_TRUE(d["papers_added"].empty());

        // The restore has to bring back the three fields together, including the author list,
        // which shrinks from two names to one.
        restore(before_edit, scope);
        const Json paper = ok("/api/papers/" + id);
        EXPECT_EQ(paper["title"], "Original title");
        EXPECT_EQ(paper["authors"], Json::array({"Ada Lovelace"}));
        EXPECT_EQ(paper["published"], "2024-01-01");
    }
}

// A journal document edited elsewhere, whose new change writes a paper's title as a text
// object where the schema has a string.
TEST_F(HistoryRoutes, AValueOfTheWrongKindIsRefusedByName) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    pass();
    // Works on the raw document instead of the model, because the model's title is a string and
    // could not express the wrong kind. Index 0 is the library's one paper.
    auto doc = share::model::read_project_doc(journal_dir(), share::model::ShareId::require("library"));
    {
        auto tx = doc.transaction();
        const auto papers = std::get<automerge::ObjRef>(*tx.get(automerge::ObjId::root(), "papers")).id;
        const auto paper = std::get<automerge::ObjRef>(*tx.get(papers, size_t{0})).id;
        // Putting an object under "title" replaces the string that was there; the text is then
        // filled in within the same transaction, so both steps form one change.
        const auto title = tx.put_object(paper, "title", automerge::ObjType::Text);
        tx.splice_text(title, 0, 0, "Renamed elsewhere");
        tx.commit(1700000000);
    }
    const auto bytes = doc.save();
    share::model::write_project_doc(journal_dir(), share::model::ShareId::require("library"), bytes);
    // With the paper in the trash, a restore that got partly through would bring it back and show
    // in the dump, so equal dumps prove that the refusal came before any write.
    core::trash_paper_ref(db(), by_id("arxiv:1"));
    const auto before = dump();

    const std::string malformed = "422 malformed history document library: papers[0].title: unexpected text";
    EXPECT_EQ(refused("/api/history/library/restore", "POST", Json{{"to", newest()}}), malformed);
    EXPECT_EQ(refused("/api/history/library/diff?at=" + newest()), malformed);
    EXPECT_EQ(dump(), before);
    // The changes before it still restore.
    restore(changes()[0]["hash"]);
    EXPECT_EQ(core::saved_source_ids(db(), {"arxiv:1"}), std::vector<std::string>{"arxiv:1"});
}

TEST_F(HistoryRoutes, PurgingAProjectEndsItsHistory) {
    add("arxiv:1", "One", testing::day(2024, 1, 1));
    const auto p = project("P", {"arxiv:1"});
    pass();
    const auto doc = journal_dir() / (project_doc_name(p) + ".automerge");
    ASSERT_TRUE(fs::exists(doc));
    // The project is moved to the deleted state first, and the trash route then purges it. The
    // purge itself must remove the document, since no pass runs before the check.
    core::set_project_status(db(), p, core::ProjectStatus::Deleted);
    ok("/api/trash/projects/" + std::to_string(p), "DELETE");
    EXPECT_FALSE(fs::exists(doc));
    // The id comes back for the next project, which starts a history of its own.
    const auto again = project("Q", {});
    EXPECT_EQ(ok("/api/history/project/" + std::to_string(again))["changes"], Json::array());
}

TEST_F(HistoryRoutes, AShareHistoryIsFoundInEachShareFolderAndNeverOutsideThem) {
    namespace model = share::model;
    const fs::path share = dir() / model::kShareDirName;
    // The four folders a share's document may be in. The route takes just the id, so each share
    // must be found without the request saying which folder holds it.
    const std::vector<std::pair<std::string, fs::path>> homes = {
        {"hosted", share},
        {"received", share / model::kReceivedDirName},
        {"mine-e2ee", share / model::kE2eeDirName},
        {"joined-e2ee", model::e2ee_received_dir(share)},
    };
    for (const auto& [id, home] : homes) {
        fs::create_directories(home);
        model::SharedProject p;
        p.share_id = id;
        p.name = "Shared " + id;
        // Committed without naming an actor, so the change belongs to this device and "mine" is
        // true even for the shares in the received folders.
        model::commit_project_doc(home, p);
        const Json list = changes("share/" + id);
        ASSERT_EQ(list.size(), 1u) << id;
        EXPECT_TRUE(list[0]["mine"].get<bool>()) << id;
        const Json d = diff(list[0]["hash"], "share/" + id);
        EXPECT_FALSE(d.is_null()) << id;
    }
    // Its own journal's documents are not a share's, and a path never leaves the folders.
    for (const std::string bad : {"nope", "..", "library", "..%2Fjournal%2Flibrary"}) {
        EXPECT_EQ(refused("/api/history/share/" + bad).substr(0, 4), "404 ") << bad;
    }
    EXPECT_EQ(refused("/api/history/share/nope"), "404 share nope not found");
}

}  // namespace
}  // namespace norvex::server
