#include "share/model/bridge.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/annotations.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/projects.hpp"
#include "core/storage/queries/reading.hpp"
#include "core/storage/queries/shared_projects.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/trash.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_error.hpp"
#include "share/model/test_support.hpp"
#include "share/model/utils.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
using base::sql::Connection;
namespace fs = std::filesystem;

template <typename F>
ShareError error_of(F&& f) {
    try {
        f();
    } catch (const ShareError& e) {
        return e;
    }
    ADD_FAILURE() << "no ShareError";
    return ShareError::crdt("none");
}

int64_t total_changes(Connection& c) { return sqlite3_total_changes64(c.handle()); }

std::string one(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st.step()) return "<none>";
    const auto v = st.row().get_value(0);
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    return "<null>";
}

core::SourcePaper source_paper(std::string id, int64_t version, std::string title, int day) {
    core::SourcePaper p;
    p.source_id = std::move(id);
    p.version = version;
    p.title = std::move(title);
    p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / day};
    p.summary = "About " + p.title;
    p.authors = {"Ada Lovelace", "Grace Hopper", "Alan Turing"};
    p.source = "arxiv";
    return p;
}

class Bridge : public ::testing::Test {
protected:
    // A library written by an old version, brought up to date as the application does.
    Connection migrated_fixture_library(const fs::path& file) {
        {
            auto raw = Connection::open(file.string());
            raw.exec(norvex::testing::read_file(source_dir() / "testdata" / "migrations" / "v0_5_1.sql"));
        }
        auto c = core::open_db(file);
        core::run_migrations(c);
        return c;
    }
    Connection fresh_library(const fs::path& file) {
        auto c = core::open_db(file);
        core::run_migrations(c);
        return c;
    }

    // A project with several versions of one paper, ORCID gaps, a paper without date, note
    // times with milliseconds and microseconds, annotations, tags and reading statuses.
    int64_t rich_project(Connection& c) {
        auto v1 = source_paper("arxiv:2401.00001", 1, "First take", 10);
        core::insert_paper(c, v1);
        auto v2 = source_paper("arxiv:2401.00001", 2, "Second take", 11);
        v2.author_orcids = std::vector<std::optional<std::string>>{"0000-0001-0000-0001", std::nullopt, "0000-0003-0000-0003"};
        v2.tags = std::vector<std::string>{"ml", "graphs"};
        core::insert_paper(c, v2);
        auto undated = source_paper("local:undated", 1, "No date", 1);
        core::insert_paper_maybe_undated(c, undated, false);
        std::vector<int64_t> fks;
        for (auto id : {"arxiv:2401.00001", "local:undated", "doi:10.1/a"}) fks.push_back(core::get_paper_root(c, id)->source_fk);
        core::NewProject np;
        np.name = "Shared reading";
        np.description = "weekly";
        np.tags = {"reading-list", "ml"};
        np.source_fks = fks;
        np.color = 0x336699;
        const auto pfk = core::create_project(c, np);
        core::NewNote n1;
        n1.source_fk = fks[0];
        n1.project_fk = pfk;
        n1.title = "Plan";
        n1.content = "Read it";
        const auto note = core::insert_note(c, n1);
        c.execute("UPDATE NOTE SET CREATED_AT = '2024-05-01 10:20:30.250', UPDATED_AT = '2024-05-01 10:20:30.000250' "
                  "WHERE NOTE_SK = ?",
                  note.id);
        core::NewAnnotation a;
        a.source_fk = fks[1];
        a.project_fk = pfk;
        a.anchor = "{\"page\":3}";
        a.comment = "look";
        core::create_annotation(c, a);
        core::set_reading_status(c, "arxiv:2401.00001", core::ReadingStatus::Reading);
        core::set_reading_status(c, "local:undated", core::ReadingStatus::Read);
        return pfk;
    }

    norvex::testing::TempDir dir_;
};

// The new library lists papers of equal date by its own paper ids (newest first), so two undated
// papers come back in either order: papers are compared by id, and the times apart.
SharedProject without_times(SharedProject p) {
    for (auto& n : p.notes) n.created_at = n.updated_at = std::nullopt;
    for (auto& a : p.annotations) a.created_at = a.updated_at = std::nullopt;
    std::stable_sort(p.papers.begin(), p.papers.end(), [](const SharedPaper& a, const SharedPaper& b) {
        return a.source_id < b.source_id;
    });
    return p;
}

TEST_F(Bridge, AMigratedLibraryRoundTripsThroughItsDocument) {
    auto a = migrated_fixture_library(dir_ / "a.db");
    const auto pfk = rich_project(a);
    const auto prepared = prepare_project_for_share(a, pfk);
    EXPECT_TRUE(is_canonical_uuid(prepared.share_id));
    EXPECT_EQ(prepare_project_for_share(a, pfk).share_id, prepared.share_id);
    ASSERT_EQ(prepared.papers.size(), 3u);
    const auto& multi = prepared.papers[0];
    EXPECT_EQ(multi.source_id, "arxiv:2401.00001");
    EXPECT_EQ(multi.version, 2);
    EXPECT_EQ(multi.published, "2024-01-11");
    EXPECT_EQ(multi.author_orcids,
              (std::vector<std::optional<std::string>>{"0000-0001-0000-0001", std::nullopt, "0000-0003-0000-0003"}));
    auto by_id = [&](const std::string& id) {
        return *std::find_if(prepared.papers.begin(), prepared.papers.end(),
                             [&](const SharedPaper& p) { return p.source_id == id; });
    };
    EXPECT_TRUE(by_id("doi:10.1/a").author_orcids.empty());  // the migrated paper has no author rows
    EXPECT_EQ(by_id("local:undated").published, std::nullopt);
    ASSERT_EQ(prepared.notes.size(), 1u);
    EXPECT_EQ(prepared.notes[0].created_at, "2024-05-01 10:20:30.250");
    EXPECT_EQ(prepared.notes[0].updated_at, "2024-05-01 10:20:30.000250");
    ASSERT_EQ(prepared.annotations.size(), 1u);
    EXPECT_EQ(prepared.tags, (std::vector<std::string>{"ml", "reading-list"}));
    EXPECT_EQ(prepared.color, 0x336699);

    const auto docs = dir_ / "share";
    commit_project_doc(docs, prepared);
    const auto loaded = load_project_doc(docs, ShareId::require(prepared.share_id));
    EXPECT_EQ(loaded, prepared);

    // Into a fresh library: the same project but for the note times its store stamps anew.
    auto b = fresh_library(dir_ / "b.db");
    const auto bfk = materialize_shared_project(b, loaded);
    const auto there = snapshot_project(b, bfk, prepared.share_id);
    EXPECT_EQ(describe(without_times(there)), describe(without_times(prepared)));
    // A received note and annotation keep the times they came with, to the digit: the other
    // side's snapshot then reads exactly what the document holds.
    EXPECT_EQ(there.notes, prepared.notes);
    EXPECT_EQ(there.annotations, prepared.annotations);
    // Reading statuses are not part of the document: the new library starts with none.
    EXPECT_EQ(core::list_reading_status(b).dump(), "{}");
    // A second materialise finds the project and writes nothing.
    const auto before = total_changes(b);
    EXPECT_EQ(materialize_shared_project(b, loaded), bfk);
    EXPECT_EQ(total_changes(b), before);

    // Back into the first library: everything reads back the same, statuses included.
    const auto statuses = core::list_reading_status(a).dump();
    EXPECT_EQ(materialize_shared_project(a, loaded), pfk);
    EXPECT_EQ(snapshot_project(a, pfk, prepared.share_id), prepared);
    EXPECT_EQ(core::list_reading_status(a).dump(), statuses);
}

TEST_F(Bridge, EntryPointsAndTheirErrors) {
    auto c = fresh_library(dir_ / "l.db");
    EXPECT_STREQ(error_of([&] { prepare_project_for_share(c, 42); }).what(), "shared project not found: 42");
    EXPECT_STREQ(error_of([&] { snapshot_project(c, 42, "x"); }).what(), "shared project not found: 42");
    core::NewProject np;
    np.name = "gone";
    const auto pfk = core::create_project(c, np);
    core::set_project_status(c, pfk, core::ProjectStatus::Deleted);
    const auto e = error_of([&] { prepare_project_for_share(c, pfk); });
    EXPECT_EQ(e.kind(), ShareError::Service);
    EXPECT_STREQ(e.what(), "cannot update a deleted project");
    const auto snap = snapshot_project(c, pfk, "p1");
    EXPECT_EQ(snap.share_id, "p1");
    EXPECT_TRUE(snap.papers.empty() && snap.notes.empty() && snap.annotations.empty());

    auto doc = project();
    doc.share_id = "7D5C1F0E-2B7A-4F1E-9D53-0C2B8F6E4A11";
    EXPECT_STREQ(error_of([&] { materialize_shared_project(c, doc); }).what(),
                 "crdt error: malformed share_id 7D5C1F0E-2B7A-4F1E-9D53-0C2B8F6E4A11");
    doc = project();
    doc.name = "  ";
    EXPECT_STREQ(error_of([&] { materialize_shared_project(c, doc); }).what(), "name cannot be blank");
}

TEST_F(Bridge, MaterialiseIsAllOrNothing) {
    auto c = fresh_library(dir_ / "l.db");
    // Fail the last step, the first note's insert: the project created before it must go too.
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON NOTE BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto projects = one(c, "SELECT COUNT(*) FROM PROJECT");
    EXPECT_EQ(error_of([&] { materialize_shared_project(c, project()); }).kind(), ShareError::Service);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PROJECT"), projects);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PAPER"), "0");
    EXPECT_FALSE(c.in_transaction());
    c.exec("DROP TRIGGER refuse");
    const auto pfk = materialize_shared_project(c, project());
    EXPECT_EQ(materialize_shared_project(c, project()), pfk);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PROJECT"), std::to_string(std::stoi(projects) + 1));
}

TEST_F(Bridge, ReceivedDataStaysWithinItsBounds) {
    auto c = fresh_library(dir_ / "l.db");
    auto doc = project();
    doc.papers.clear();
    doc.notes.clear();
    doc.annotations.clear();
    const std::string long_title(kSharedTextMaxBytes + 1, 't');
    auto add = [&](std::string id, std::string title = "t") {
        auto p = paper(std::move(id), std::move(title));
        doc.papers.push_back(p);
    };
    add("", "empty id");
    add(std::string(513, 'x'));
    add(std::string(512, 'y'));
    add("with\nnewline");
    add(std::string("nul\0inside", 10));
    add("arxiv:long", long_title);
    add("arxiv:baddate");
    doc.papers.back().published = "last tuesday";
    const std::string upper = "0B8F3A52-6A4E-4B8E-9C1E-2F1B0C7D9E01";
    doc.notes = {{upper, "arxiv:long", "upper", "x", std::nullopt, std::nullopt},
                 {"0b8f3a52-6a4e-4b8e-9c1e-2f1b0c7d9e02", "arxiv:long", "lower", "x", std::nullopt, std::nullopt},
                 {"0b8f3a52-6a4e-4b8e-9c1e-2f1b0c7d9e03", "arxiv:not-applied", "other paper", "x", std::nullopt, std::nullopt},
                 {"0b8f3a52-6a4e-4b8e-9c1e-2f1b0c7d9e04", std::nullopt, "no paper", "x", std::nullopt, std::nullopt}};
    auto ann = [&](std::string uuid, std::string anchor) {
        doc.annotations.push_back({std::move(uuid), "arxiv:long", std::move(anchor), "c", std::nullopt, std::nullopt});
    };
    ann("1c9a4b63-7b5f-4c9f-8d2f-3a2c1d8e0f01", " \t\n");
    ann("1c9a4b63-7b5f-4c9f-8d2f-3a2c1d8e0f02", std::string(65537, 'a'));
    ann("1c9a4b63-7b5f-4c9f-8d2f-3a2c1d8e0f03", std::string(65536, 'a'));
    const auto pfk = materialize_shared_project(c, doc);

    EXPECT_EQ(one(c, "SELECT GROUP_CONCAT(LENGTH(SOURCE_ID)) FROM (SELECT SOURCE_ID FROM PAPER ORDER BY PAPER_ID)"),
              "512,10,13");
    EXPECT_EQ(one(c, "SELECT LENGTH(TITLE) FROM PAPER WHERE SOURCE_ID = 'arxiv:long'"), "262144");
    // An unreadable date is no date, not today's.
    EXPECT_EQ(one(c, "SELECT m.PUBLISHED FROM PAPER_META m JOIN PAPER p USING (PAPER_ID) WHERE p.SOURCE_ID = 'arxiv:baddate'"),
              "<null>");
    EXPECT_EQ(one(c, "SELECT GROUP_CONCAT(TITLE) FROM NOTE"), "lower");
    EXPECT_EQ(one(c, "SELECT GROUP_CONCAT(LENGTH(ANCHOR)) FROM ANNOTATION"), "65536");
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PROJECT_TO_PAPER WHERE PROJECT_FK = " + std::to_string(pfk)), "3");

    // Written back into the document, a snapshot of this library must not turn what the bounds
    // kept out into removals or cut texts; what the library itself dropped stays dropped.
    core::remove_papers_from_project(c, pfk, {std::string(512, 'y')});
    auto back = snapshot_project(c, pfk, doc.share_id);
    restore_what_the_bounds_left_out(back, doc);
    auto keys = [](const auto& list, auto key) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(key(e));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto paper_ids = [&](const SharedProject& p) { return keys(p.papers, [](const SharedPaper& e) { return e.source_id; }); };
    auto expected = paper_ids(doc);
    expected.erase(std::find(expected.begin(), expected.end(), std::string(512, 'y')));
    EXPECT_EQ(paper_ids(back), expected);
    for (const auto& p : back.papers) {
        if (p.source_id == "arxiv:long") {
            EXPECT_EQ(p.title, long_title);
        }
    }
    EXPECT_EQ(keys(back.notes, [](const SharedNote& e) { return e.uuid; }),
              keys(doc.notes, [](const SharedNote& e) { return e.uuid; }));
    EXPECT_EQ(keys(back.annotations, [](const SharedAnnotation& e) { return e.uuid; }),
              keys(doc.annotations, [](const SharedAnnotation& e) { return e.uuid; }));
}

// A host applies its members' document over its own library: texts it published whole stay
// whole, though a peer's are cut on the way in.
TEST_F(Bridge, ALibrarysOwnLongTextsAreNeverCutByItsOwnDocument) {
    auto c = fresh_library(dir_ / "l.db");
    const auto pfk = rich_project(c);
    const std::string long_text(kSharedTextMaxBytes + 10, 'n');
    core::NoteChanges note;
    note.note_sk = std::stoll(one(c, "SELECT NOTE_SK FROM NOTE"));
    note.content = long_text;
    core::update_note(c, note);
    core::AnnotationChanges ann;
    ann.annotation_sk = std::stoll(one(c, "SELECT ANNOTATION_SK FROM ANNOTATION"));
    ann.comment = long_text;
    core::update_annotation(c, ann);
    const std::string sid = "7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11";
    core::bind_project_share_id(c, pfk, sid);
    auto doc = snapshot_project(c, pfk, sid);
    ASSERT_EQ(doc.notes.at(0).body, long_text);
    ASSERT_EQ(materialize_shared_project(c, doc), pfk);
    auto after = snapshot_project(c, pfk, sid);
    EXPECT_EQ(after.notes.at(0).body.size(), long_text.size());
    EXPECT_EQ(after.annotations.at(0).comment.size(), long_text.size());
    // A peer's change to that text still arrives cut.
    doc.notes[0].body = long_text + "m";
    doc.notes[0].updated_at = "2999-01-01 00:00:00";
    materialize_shared_project(c, doc);
    EXPECT_EQ(snapshot_project(c, pfk, sid).notes.at(0).body.size(), kSharedTextMaxBytes);
}

TEST_F(Bridge, AtMostTenThousandPapersAndTheTrashLookupIsChunked) {
    auto c = fresh_library(dir_ / "l.db");
    auto doc = project();
    doc.papers.clear();
    doc.notes.clear();
    doc.annotations.clear();
    for (int i = 0; i < 10001; ++i) {
        SharedPaper p;
        p.source_id = "p:" + std::to_string(i);
        p.version = 1;
        p.title = "t";
        doc.papers.push_back(std::move(p));
    }
    materialize_shared_project(c, doc);
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PAPER"), "10000");
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PAPER WHERE SOURCE_ID = 'p:10000'"), "0");

    doc.papers.resize(2000);
    core::testing::StatementLog log(c);
    apply_doc_to_library(c, doc, Scope::library(), false, false);
    EXPECT_EQ(log.placeholders_of("STATUS = 'deleted' AND SOURCE_ID IN"), (std::vector<size_t>{900, 900, 200}));
}

TEST_F(Bridge, TrashNewerWinsAndTags) {
    auto c = fresh_library(dir_ / "l.db");
    auto doc = project();
    const auto pfk = materialize_shared_project(c, doc);
    // Trashed locally: a sync leaves it in the trash, a library restore brings it back.
    core::trash_paper(c, "arxiv:1");
    apply_doc_to_library(c, doc, Scope::project(pfk), false, false);
    EXPECT_EQ(one(c, "SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1'"), "deleted");
    apply_doc_to_library(c, doc, Scope::library(), true, true);
    EXPECT_EQ(one(c, "SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1'"), "active");

    // A note edited here after the peer's edit keeps its text during sync; a restore overwrites it.
    c.execute("UPDATE NOTE SET NOTE = 'mine', UPDATED_AT = '2030-01-01 00:00:00'");
    auto edited = doc;
    edited.notes[0].body = "theirs";
    apply_doc_to_library(c, edited, Scope::project(pfk), false, false);
    EXPECT_EQ(one(c, "SELECT NOTE FROM NOTE"), "mine");
    apply_doc_to_library(c, edited, Scope::project(pfk), false, true);
    EXPECT_EQ(one(c, "SELECT NOTE FROM NOTE"), "theirs");

    // An empty tag list leaves a paper's tags; a non-empty one replaces them.
    auto tags = doc;
    tags.papers[0].tags.clear();
    apply_doc_to_library(c, tags, Scope::project(pfk), false, false);
    EXPECT_EQ(one(c, "SELECT tags FROM latest_papers WHERE source_id = 'arxiv:1'"), "[\"ml\"]");
    tags.papers[0].tags = {"x", "y"};
    apply_doc_to_library(c, tags, Scope::project(pfk), false, false);
    EXPECT_EQ(one(c, "SELECT tags FROM latest_papers WHERE source_id = 'arxiv:1'"), "[\"x\",\"y\"]");

    // Materialising again only adds tags, and takes the document's name.
    auto renamed = doc;
    renamed.name = "Renamed";
    renamed.tags = {"new"};
    materialize_shared_project(c, renamed);
    const auto project_row = core::get_project_with_tags(c, pfk);
    EXPECT_EQ(project_row->name, "Renamed");
    EXPECT_EQ(project_row->tags, (std::vector<std::string>{"ml", "new", "theory"}));
}

// What a sync writes of a note or annotation the library already holds, and at which time. A
// peer's edit and a peer's later time for the same text are taken as they came, so the two
// libraries render one time and their passes stop writing; the library's own later edit stays;
// a history restore is an edit made here and now.
TEST_F(Bridge, NoteAndAnnotationTimesFollowThePeerInSyncAndNotInRestores) {
    auto c = fresh_library(dir_ / "l.db");
    auto doc = project();
    const auto pfk = materialize_shared_project(c, doc);
    const auto note_time = [&] { return one(c, "SELECT UPDATED_AT FROM NOTE"); };
    const auto note_text = [&] { return one(c, "SELECT NOTE FROM NOTE"); };
    const auto annotation_time = [&] { return one(c, "SELECT UPDATED_AT FROM ANNOTATION"); };
    EXPECT_EQ(one(c, "SELECT CREATED_AT FROM NOTE"), "2024-01-02T10:00:00");
    EXPECT_EQ(note_time(), "2024-01-02T10:00:00");
    // A document without `updated_at` gives the creation time for both.
    EXPECT_EQ(one(c, "SELECT CREATED_AT FROM ANNOTATION"), "2024-01-03T11:00:00");
    EXPECT_EQ(annotation_time(), "2024-01-03T11:00:00");

    struct Case {
        const char* name;
        std::string local_time;   // the row's UPDATED_AT before the apply
        std::string body;         // the document's body
        std::string doc_time;     // the document's updated_at
        bool restore;
        std::string want_body;
        std::optional<std::string> want_time;  // none: stamped now
    };
    const std::vector<Case> cases = {
        {"peer's later edit", "2024-02-01T00:00:00", "theirs", "2024-03-01 08:00:00.250", false, "theirs",
         "2024-03-01T08:00:00.250"},
        {"same text, peer's later time", "2024-02-01T00:00:00", "Read all", "2024-03-01 08:00:00", false, "Read all",
         "2024-03-01T08:00:00"},
        {"same text, peer's earlier time", "2024-04-01T00:00:00", "Read all", "2024-03-01 08:00:00", false, "Read all",
         "2024-04-01T00:00:00"},
        {"local edit later than the peer's", "2024-04-01T00:00:00", "theirs", "2024-03-01 08:00:00", false, "Read all",
         "2024-04-01T00:00:00"},
        {"restore of another text", "2024-04-01T00:00:00", "restored", "2024-03-01 08:00:00", true, "restored",
         std::nullopt},
        {"restore of the same text", "2024-02-01T00:00:00", "Read all", "2024-03-01 08:00:00", true, "Read all",
         "2024-02-01T00:00:00"},
    };
    for (const auto& k : cases) {
        c.execute("UPDATE NOTE SET NOTE = 'Read all', UPDATED_AT = ?1", k.local_time);
        c.execute("UPDATE ANNOTATION SET COMMENT = 'nice', UPDATED_AT = ?1", k.local_time);
        auto d = doc;
        d.notes[0].body = k.body;
        d.notes[0].updated_at = k.doc_time;
        d.annotations[0].comment = k.body == "Read all" ? "nice" : k.body;
        d.annotations[0].updated_at = k.doc_time;
        apply_doc_to_library(c, d, Scope::project(pfk), false, k.restore);
        EXPECT_EQ(note_text(), k.want_body) << k.name;
        EXPECT_EQ(one(c, "SELECT COMMENT FROM ANNOTATION"), k.want_body == "Read all" ? "nice" : k.want_body) << k.name;
        for (const auto& [what, got] : {std::pair{"note", note_time()}, std::pair{"annotation", annotation_time()}}) {
            if (k.want_time) {
                EXPECT_EQ(got, *k.want_time) << k.name << " (" << what << ")";
            } else {
                EXPECT_NE(got, k.local_time) << k.name << " (" << what << ")";
                EXPECT_NE(got, "2024-03-01T08:00:00") << k.name << " (" << what << ")";
            }
        }
    }
}

// Two libraries list one project's items by keys of their own; written back, an editor's
// snapshot keeps the document's order, so an unedited project writes nothing.
TEST_F(Bridge, AnEditorsLibraryOrderNeverReachesTheDocument) {
    auto host = fresh_library(dir_ / "host.db");
    const auto shared = project();
    const auto hfk = materialize_shared_project(host, shared);
    auto doc = snapshot_project(host, hfk, shared.share_id);
    // A second note, and both lists in an order no library of the editor's would give.
    doc.notes.push_back({"2d0b4c74-8c60-4d0a-8e30-4b3d2e9f1a23", "arxiv:2", "Second", "", "2024-01-04 09:00:00",
                         "2024-01-04 09:00:00"});
    std::reverse(doc.papers.begin(), doc.papers.end());
    std::reverse(doc.notes.begin(), doc.notes.end());

    auto editor = fresh_library(dir_ / "editor.db");
    const auto efk = materialize_shared_project(editor, doc);
    auto own = snapshot_project(editor, efk, doc.share_id);
    own.notes.push_back({"3e1c5d85-9d71-4e1b-9f41-5c4e3f0a2b34", "arxiv:1", "New here", "", std::nullopt, std::nullopt});
    std::reverse(own.papers.begin(), own.papers.end());
    std::reverse(own.notes.begin(), own.notes.end());
    keep_shared_order(own, doc);
    const auto ids = [](const auto& items, auto key) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(key(i));
        return out;
    };
    const auto paper_id = [](const SharedPaper& p) { return p.source_id; };
    const auto note_id = [](const SharedNote& n) { return n.uuid; };
    EXPECT_EQ(ids(own.papers, paper_id), ids(doc.papers, paper_id));
    auto want_notes = ids(doc.notes, note_id);
    want_notes.push_back("3e1c5d85-9d71-4e1b-9f41-5c4e3f0a2b34");  // what the document lacks comes last
    EXPECT_EQ(ids(own.notes, note_id), want_notes);

    // Without the new note, the editor's project written over the document changes nothing.
    own.notes.pop_back();
    const auto docs = dir_ / "docs";
    commit_project_doc(docs, doc);
    const auto heads = read_project_doc(docs, ShareId::require(doc.share_id)).heads();
    commit_project_doc(docs, own);
    EXPECT_EQ(read_project_doc(docs, ShareId::require(doc.share_id)).heads(), heads);
}

// A paper the library already has: a peer's document leaves its metadata alone, a history
// restore puts back what the document held.
TEST_F(Bridge, OnlyARestoreRewritesAnExistingPapersMetadata) {
    auto c = fresh_library(dir_ / "l.db");
    core::insert_paper(c, source_paper("arxiv:1", 1, "Local title", 3));
    const std::string fields =
        "SELECT title || '|' || authors || '|' || COALESCE(summary, '') || '|' || COALESCE(published, '') FROM "
        "latest_papers WHERE source_id = 'arxiv:1'";
    const std::string local = one(c, fields);
    ASSERT_EQ(local, "Local title|[\"Ada Lovelace\",\"Grace Hopper\",\"Alan Turing\"]|About Local title|2024-01-03");

    auto doc = project();
    doc.papers.resize(1);
    doc.papers[0].title = "Document title";
    doc.papers[0].authors = {"Emmy Noether"};
    doc.papers[0].summary = "From the document";
    doc.papers[0].published = "1921-05-01";
    const auto pfk = materialize_shared_project(c, doc);
    apply_doc_to_library(c, doc, Scope::project(pfk), false, false);
    EXPECT_EQ(one(c, fields), local);

    struct Case {
        const char* name;
        std::optional<std::string> published;
        const char* want;
    } cases[] = {
        {"dated", "1921-05-01", "Document title|[\"Emmy Noether\"]|From the document|1921-05-01"},
        // A date the document does not give is no date; one it gives unreadably leaves the stored one.
        {"unreadable date", "May 1921", "Document title|[\"Emmy Noether\"]|From the document|1921-05-01"},
        {"no date", std::nullopt, "Document title|[\"Emmy Noether\"]|From the document|"},
    };
    for (const Case& k : cases) {
        doc.papers[0].published = k.published;
        apply_doc_to_library(c, doc, Scope::library(), true, true);
        EXPECT_EQ(one(c, fields), k.want) << k.name;
    }
    // The authors are the paper's author links too, not only its author list.
    EXPECT_EQ(one(c, "SELECT GROUP_CONCAT(a.AUTHOR_FULL_NAME) FROM PAPER_TO_AUTHOR pa JOIN AUTHOR a ON a.AUTHOR_FK = pa.AUTHOR_FK "
                     "JOIN PAPER p ON p.PAPER_ID = pa.PAPER_ID WHERE p.SOURCE_ID = 'arxiv:1'"),
              "Emmy Noether");
    // Nothing differs: nothing is written.
    const auto writes = total_changes(c);
    apply_doc_to_library(c, doc, Scope::library(), true, true);
    EXPECT_EQ(total_changes(c), writes);
}

TEST_F(Bridge, DeletionsPropagateFromEarlierToLater) {
    auto c = fresh_library(dir_ / "l.db");
    const auto doc = project();
    const auto pfk = materialize_shared_project(c, doc);
    EXPECT_EQ(propagate_deletions(c, doc, doc, Scope::project(pfk)), DeletionCounts{});

    auto later = doc;
    later.papers.pop_back();
    later.notes.clear();
    later.annotations.clear();
    later.tags = {"ml"};
    EXPECT_EQ(propagate_deletions(c, doc, later, Scope::project(pfk)), (DeletionCounts{1, 1, 1, 1}));
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM PROJECT_TO_PAPER"), "1");
    EXPECT_EQ(one(c, "SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2'"), "active");
    EXPECT_EQ(one(c, "SELECT COUNT(*) FROM NOTE"), "0");
    // In the library scope a dropped paper goes to the trash.
    EXPECT_EQ(propagate_deletions(c, doc, later, Scope::library()), (DeletionCounts{1, 0, 0, 0}));
    EXPECT_EQ(one(c, "SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:2'"), "deleted");
}

}  // namespace
}  // namespace norvex::share::model
