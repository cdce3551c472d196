/*
 * Runs merge_papers against a real database and real files, then checks three things together: the
 * returned counts, the rows left behind and the files on disk. Small helpers seed versions, stored
 * PDF paths and file contents separately, so a test can make the database and the disk disagree on
 * purpose. From there the tests cover the refusals, one full merge, a table of PDF placements, a
 * change committed by a second connection halfway through, and the undo helpers on their own. Row
 * keys of the loser have to be read before a merge, because its root is gone afterwards.
 */
#include "core/service/merge.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// The SQL and the messages in the concurrent-change test spell both ids out literally, so changing
// either constant means changing those strings too.
constexpr const char* kWinner = "arxiv:2401.1";
constexpr const char* kLoser = "doi:10.1/x";

// Holds two sibling folders: pdfs is handed to merge_papers as its PDF folder, while a file in
// outside lies beyond it and is expected to stay where it is.
class MergeTest : public testing::StoreTest {
protected:
    // The base fixture comes first because both folders are created under its dir().
    void SetUp() override {
        StoreTest::SetUp();
        pdfs = dir() / "pdfs";
        outside = dir() / "elsewhere";
        fs::create_directories(pdfs);
        fs::create_directories(outside);
    }
    // Inserts one row per number, all with the same tags, so the labels read from the highest
    // version are the ones given here whichever numbers are used.
    void versions(const std::string& id, std::initializer_list<int64_t> numbers, std::vector<std::string> tags = {}) {
        for (int64_t v : numbers) {
            auto p = paper(id, v, id + " v" + std::to_string(v));
            p.tags = tags;
            insert_paper(c(), p);
        }
    }
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
    int64_t paper_id(const std::string& id, int64_t v) {
        return count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ? AND VERSION = ?", id, v);
    }
    // Creates parent folders as needed and replaces existing content. The temporary stream closes
    // at the end of its statement, so the bytes are written before the path is returned and the
    // call can be nested inside stored().
    fs::path file(const fs::path& where, const std::string& content = "%PDF") {
        fs::create_directories(where.parent_path());
        std::ofstream(where) << content;
        return where;
    }
    // Sets the path and the HAS_PDF flag together so that they agree: a path gives 1, nullopt
    // gives NULL and 0. The disk is not touched, which is how a test records a PDF that does not
    // exist.
    void stored(const std::string& id, int64_t v, const std::optional<std::string>& path) {
        c().execute("UPDATE PAPER_META SET PDF_PATH = ? WHERE PAPER_ID = ?", path, paper_id(id, v));
        c().execute("UPDATE PAPER SET HAS_PDF = ? WHERE PAPER_ID = ?", path ? 1 : 0, paper_id(id, v));
    }
    // A NULL path comes back as nullopt, which is what the cases with a missing file compare
    // against.
    std::optional<std::string> pdf_of(const std::string& id, int64_t v) {
        return text("SELECT m.PDF_PATH FROM PAPER p JOIN PAPER_META m USING (PAPER_ID) WHERE p.SOURCE_ID = ? AND p.VERSION = ?",
                    id, v);
    }
    // Names the winner by source id and the loser by key, so both kinds of reference are resolved
    // on the way. Both papers must exist at this point.
    MergeOutcome merge() {
        return merge_papers(c(), pdfs, PaperRef::source_id(kWinner), PaperRef::source_fk(fk(kLoser)));
    }
    // The path a loser's file receives when it is moved in for version v; a file already there
    // blocks the move.
    fs::path winner_name(int64_t v) { return pdfs / pdf_file_name(kWinner, v); }
    fs::path pdfs, outside;
};

TEST_F(MergeTest, Refusals) {
    versions(kWinner, {1});
    versions(kLoser, {1});
    const int64_t w = fk(kWinner), l = fk(kLoser);
    // The first reference is the winner and the second the loser; the result is the error the
    // merge raised.
    auto merge_refs = [&](PaperRef a, PaperRef b) { return error_of([&] { merge_papers(c(), pdfs, a, b); }); };

    // The two references look different, a source id without its prefix and a paper row key, yet
    // lead to one root. The self-merge check therefore has to compare resolved roots, not the
    // references as given.
    auto self = merge_refs(PaperRef::source_id("2401.1"), PaperRef::paper_id(paper_id(kWinner, 1)));
    EXPECT_EQ(self.kind(), ServiceError::Conflict);
    EXPECT_EQ(self.message(), "Cannot merge a paper into itself.");
    // An unknown key fails on either side, and the message is just that key as text.
    EXPECT_EQ(merge_refs(PaperRef::paper_id(999), PaperRef::source_fk(l)).message(), "999");
    EXPECT_EQ(merge_refs(PaperRef::source_fk(w), PaperRef::source_fk(999)).message(), "999");
    EXPECT_EQ(merge_refs(PaperRef::source_fk(w), PaperRef::source_id("nope")).kind(), ServiceError::PaperNotFound);

    c().execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_FK = ?", l);
    EXPECT_EQ(merge_refs(PaperRef::source_fk(w), PaperRef::source_fk(l)).message(),
              "Cannot merge: the loser paper is in the trash (status deleted); restore it first.");
    // Both roots become active again, so the next refusal can only come from the winner's status.
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'active'");
    c().execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_FK = ?", w);
    EXPECT_EQ(merge_refs(PaperRef::source_fk(w), PaperRef::source_fk(l)).message(),
              "Cannot merge: the winner paper is in the trash (status deleted); restore it first.");
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'active'");

    // The loser joins both projects, but only 'abc' counts as a share id. The empty one must not
    // block the merge, which the last line of this test proves once the first membership is gone.
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, SHARE_ID) VALUES (1, 'shared', 'abc'), (2, 'blank', '')");
    c().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (1, ?), (2, ?)", l, l);
    EXPECT_EQ(merge_refs(PaperRef::source_fk(w), PaperRef::source_fk(l)).message(),
              "Cannot merge doi:10.1/x away: it belongs to a shared project, and peers' sync docs would re-create it. "
              "Remove it from the shared project first.");
    // The refused merges so far have left both roots in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS"), 2);
    c().exec("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_FK = 1");
    EXPECT_NO_THROW(merge_papers(c(), pdfs, PaperRef::source_fk(w), PaperRef::source_fk(l)));  // an empty share id is no share
}

TEST_F(MergeTest, EverythingOfTheLoserMovesToTheWinner) {
    // Version 2 exists on both sides and collapses, while version 3 is only the loser's and is
    // transplanted. The tags overlap in letter case only, both between the papers (nlp, NLP) and
    // within the loser (Vision, vision).
    versions(kWinner, {1, 2}, {"ML", "nlp"});
    versions(kLoser, {2, 3}, {"NLP", "Vision", "vision"});
    const int64_t w = fk(kWinner), l = fk(kLoser);
    const int64_t loser_v3 = paper_id(kLoser, 3), winner_v2 = paper_id(kWinner, 2);
    stored(kWinner, 2, (pdfs / "gone.pdf").string());  // the winner's file for v2 is missing: adopt the loser's
    stored(kLoser, 2, file(pdfs / "loser2.pdf").string());
    stored(kLoser, 3, file(pdfs / "loser3.pdf").string());
    c().execute("UPDATE PAPER_META SET FULL_TEXT = 'transplanted words' WHERE PAPER_ID = ?", loser_v3);
    // One note for each fate: on a version that collapses, on a version that moves, and on no
    // version at all.
    c().execute("INSERT INTO NOTE (SOURCE_FK, PAPER_ID_FK, TITLE) VALUES (?1, ?2, 'on v2'), (?1, ?3, 'on v3'), (?1, NULL, 'loose')",
                l, paper_id(kLoser, 2), loser_v3);
    c().execute("INSERT INTO ANNOTATION (SOURCE_FK, ANCHOR) VALUES (?, '{}')", l);
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (1, 'both'), (2, 'loser only')");
    // Project 1 holds both papers, so the loser's membership collapses there; project 2 holds only
    // the loser, so that membership moves. The reading statuses below follow the same split, and
    // in project 1 the winner's 'reading' outlasts the loser's 'read'.
    c().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (1, ?1), (1, ?2), (2, ?2)", w, l);
    c().execute("INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) VALUES (1, ?1, 'reading'), (1, ?2, 'read'), "
                "(2, ?2, 'read')",
                w, l);
    c().execute("INSERT INTO VERSION_CHECK (SOURCE_FK, NEW_VERSION) VALUES (?1, 2), (?2, 3)", w, l);
    // The list names both papers, plus an unrelated id and a number. Replacing the loser's id
    // would list the winner twice, so the expected result is the winner once, then "other" and 3
    // in their old order.
    c().execute("INSERT INTO SEARCH_STATE (ID, CLAUSES_JSON, SOURCE, RESULTS_JSON, SAVED_IDS_JSON) VALUES (1, '[]', 's', "
                "'[]', ?)",
                std::string(R"([")") + kLoser + R"(", ")" + kWinner + R"(", "other", 3])");

    const auto out = merge();
    EXPECT_EQ(out.winner_source_fk, w);
    EXPECT_EQ(out.merged_source_id, kLoser);
    EXPECT_EQ(out.notes_moved, 3u);
    EXPECT_EQ(out.annotations_moved, 1u);
    EXPECT_EQ(out.memberships_collapsed, 1u);
    EXPECT_EQ(out.memberships_moved, 1u);
    EXPECT_EQ(out.reading_statuses_moved, 1u);
    EXPECT_EQ(out.versions_transplanted, 1u);
    EXPECT_EQ(out.versions_collapsed, 1u);
    // Tags are compared without regard to case: NLP matches the winner's nlp, and vision matches
    // the Vision just added, so one tag is new and keeps its first spelling.
    EXPECT_EQ(out.tags_added, std::vector<std::string>{"Vision"});
    // Both loser files are renamed to the winner's names, but only version 2 counts as adopted,
    // since version 3 arrives with its own row.
    EXPECT_EQ(out.pdfs_renamed, 2u);
    EXPECT_EQ(out.pdfs_adopted, 1u);
    EXPECT_EQ(out.pdfs_deleted + out.pdfs_kept_external + out.pdfs_missing, 0u);

    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS WHERE SOURCE_FK = ?", l), 0);
    EXPECT_EQ(paper_id(kWinner, 3), loser_v3);  // the transplanted row keeps its key
    EXPECT_EQ(pdf_of(kWinner, 3), winner_name(3).string());
    EXPECT_EQ(pdf_of(kWinner, 2), winner_name(2).string());
    EXPECT_EQ(count("SELECT HAS_PDF FROM PAPER WHERE PAPER_ID = ?", winner_v2), 1);
    EXPECT_TRUE(fs::exists(winner_name(2)) && fs::exists(winner_name(3)));
    EXPECT_FALSE(fs::exists(pdfs / "loser2.pdf") || fs::exists(pdfs / "loser3.pdf"));
    // The note on version 2 now points to the winner's row because the loser's row for it
    // collapsed. The note on version 3 keeps its key, and the loose note still has none.
    EXPECT_EQ(texts("SELECT TITLE || ':' || IFNULL(PAPER_ID_FK, 0) FROM NOTE ORDER BY NOTE_SK"),
              (std::vector<std::string>{"on v2:" + std::to_string(winner_v2), "on v3:" + std::to_string(loser_v3),
                                        "loose:0"}));
    EXPECT_EQ(texts("SELECT PROJECT_FK || ':' || STATUS FROM PAPER_TO_READING WHERE SOURCE_FK = ? ORDER BY PROJECT_FK", w),
              (std::vector<std::string>{"1:reading", "2:read"}));
    EXPECT_EQ(texts("SELECT DISTINCT TAGS FROM PAPER_META m JOIN PAPER p USING (PAPER_ID) WHERE p.SOURCE_FK = ?", w),
              std::vector<std::string>{R"(["ML","nlp","Vision"])"});
    // Three versions (1, 2 and the transplanted 3) with three tags each make 9 rows. The filter on
    // SOURCE_ID also shows that the transplanted version's tag rows carry the winner's id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG ptt JOIN PAPER p USING (PAPER_ID) WHERE p.SOURCE_FK = ? AND "
                    "ptt.SOURCE_ID = ?",
                    w, kWinner),
              9);
    // The merge drops the version checks of both papers, not only the loser's.
    EXPECT_EQ(count("SELECT COUNT(*) FROM VERSION_CHECK"), 0);
    EXPECT_EQ(text("SELECT SAVED_IDS_JSON FROM SEARCH_STATE"), std::string(R"([")") + kWinner + R"(","other",3])");
    EXPECT_EQ(texts("SELECT OLD_SOURCE_ID || '>' || NEW_SOURCE_ID || ':' || ACTOR FROM PAPER_REPAIRS"),
              std::vector<std::string>{std::string(kLoser) + ">" + kWinner + ":merge"});
    // The word occurs only in the loser's version 3, so this hit shows that the search index
    // follows the row to its new id.
    EXPECT_EQ(texts("SELECT source_id FROM papers_fts WHERE papers_fts MATCH 'transplanted'"),
              std::vector<std::string>{kWinner});
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// The loser's version 2, either only the loser's (transplanted) or shared with the winner
// (adopted or kept), its files placed per case; the plan and the files follow.
TEST_F(MergeTest, VersionFilesInsideOutsideAndMissing) {
    struct Case {
        const char* name;
        bool shared;          // the winner has version 2 as well
        bool winner_file;     // the winner's stored file for version 2 exists
        const char* loser_at;  // "pdfs", "outside", "missing", "none", "same", "same-spelled", "same-linked", "taken"
        // "winner" stands for the path of the winner's own winner.pdf.
        std::string want_winner_path;  // "" for NULL; "loser" for the loser's path; "target" for the winner's name
        uint64_t renamed, adopted, deleted, kept_external, missing;
        // Compared only when a loser file was really created; the "missing" and "none" cases skip
        // it.
        bool loser_file_left;
    };
    // A move happens only for a file inside the PDF folder whose target name is free. Otherwise
    // the row takes the loser's path as it stands: adopting from outside gives 0 renamed and 1
    // adopted. A path without a file becomes NULL and counts as missing, unless the winner's own
    // file is kept.
    const Case cases[] = {
        {"transplant from the PDF folder", false, false, "pdfs", "target", 1, 0, 0, 0, 0, false},
        {"transplant from outside", false, false, "outside", "loser", 0, 0, 0, 0, 0, true},
        {"transplant a missing file", false, false, "missing", "", 0, 0, 0, 0, 1, false},
        {"transplant without overwriting", false, false, "taken", "loser", 0, 0, 0, 0, 0, true},
        {"adopt from the PDF folder", true, false, "pdfs", "target", 1, 1, 0, 0, 0, false},
        {"adopt from outside", true, false, "outside", "loser", 0, 1, 0, 0, 0, true},
        {"adopt a missing file", true, false, "missing", "", 0, 0, 0, 0, 1, false},
        {"adopt without overwriting", true, false, "taken", "loser", 0, 1, 0, 0, 0, true},
        {"keep the winner, delete the loser's copy", true, true, "pdfs", "winner", 0, 0, 1, 0, 0, false},
        {"keep the winner, leave an outside copy", true, true, "outside", "winner", 0, 0, 0, 1, 0, true},
        {"keep the winner, loser's file gone", true, true, "missing", "winner", 0, 0, 0, 0, 1, false},
        {"keep the winner, no loser PDF", true, true, "none", "winner", 0, 0, 0, 0, 0, false},
        {"both name one file", true, true, "same", "winner", 0, 0, 0, 0, 0, true},
        {"both name one file, spelled differently", true, true, "same-spelled", "winner", 0, 0, 0, 0, 0, true},
        {"both name one file, through a linked folder", true, true, "same-linked", "winner", 0, 0, 0, 0, 0, true},
    };
    // The link stores the folder's path, so it works again each time the loop deletes and
    // recreates pdfs.
    const fs::path linked = dir() / "linked-pdfs";
    fs::create_directory_symlink(pdfs, linked);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        c().exec("DELETE FROM PAPER_ROOTS; DELETE FROM PAPER_REPAIRS;");
        fs::remove_all(pdfs);
        fs::remove_all(outside);
        fs::create_directories(pdfs);
        fs::create_directories(outside);
        // Without a shared version the winner holds only version 1, which makes the loser's
        // version 2 a transplant.
        versions(kWinner, {cs.shared ? int64_t{2} : int64_t{1}});
        versions(kLoser, {2});
        const fs::path winner_file = pdfs / "winner.pdf";
        if (cs.winner_file) file(winner_file, "winner");
        // The path is stored even when winner.pdf was not written; in the adopt cases that leaves
        // the winner with a path that names no file.
        stored(kWinner, cs.shared ? 2 : 1, winner_file.string());
        const std::string at = cs.loser_at;
        fs::path loser_file;
        if (at == "pdfs" || at == "taken") loser_file = file(pdfs / "loser.pdf", "loser");
        if (at == "outside") loser_file = file(outside / "loser.pdf", "loser");
        if (at == "missing") loser_file = pdfs / "vanished.pdf";
        if (at == "same") loser_file = winner_file;
        // The text differs from the winner's path but the file is the same. Comparing strings
        // would take it for a redundant copy, and deleting it would destroy the winner's only PDF.
        if (at == "same-spelled") loser_file = fs::path(pdfs.string() + "//./winner.pdf");
        // Tidying the text of the path is not enough here, because the link has to be resolved
        // before the two paths can be seen to match.
        if (at == "same-linked") loser_file = linked / "winner.pdf";
        // Occupies the target name in advance, so the loser's file has to stay under its own name
        // and this content must survive.
        if (at == "taken") file(winner_name(2), "already there");
        stored(kLoser, 2, loser_file.empty() ? std::nullopt : std::optional<std::string>(loser_file.string()));

        const auto out = merge();
        EXPECT_EQ(out.versions_collapsed, cs.shared ? 1u : 0u);
        EXPECT_EQ(out.versions_transplanted, cs.shared ? 0u : 1u);
        EXPECT_EQ(out.pdfs_renamed, cs.renamed);
        EXPECT_EQ(out.pdfs_adopted, cs.adopted);
        EXPECT_EQ(out.pdfs_deleted, cs.deleted);
        EXPECT_EQ(out.pdfs_kept_external, cs.kept_external);
        EXPECT_EQ(out.pdfs_missing, cs.missing);
        std::optional<std::string> want;
        if (cs.want_winner_path == "target") want = winner_name(2).string();
        if (cs.want_winner_path == "loser") want = loser_file.string();
        if (cs.want_winner_path == "winner") want = winner_file.string();
        EXPECT_EQ(pdf_of(kWinner, 2), want);
        EXPECT_EQ(count("SELECT HAS_PDF FROM PAPER WHERE SOURCE_ID = ? AND VERSION = 2", kWinner), want ? 1 : 0);
        if (!loser_file.empty() && at != "missing") {
            EXPECT_EQ(fs::exists(loser_file), cs.loser_file_left);
        }
        // Whatever happens to the loser's copy, the file the winner started with has to remain.
        if (cs.winner_file) {
            EXPECT_TRUE(fs::exists(winner_file));
        }
        if (at == "taken") {
            EXPECT_EQ(norvex::testing::read_file(winner_name(2)), "already there");
        }
    }
}

TEST_F(MergeTest, ChangesWhileTheMergeIsPreparedAreRefusedAndFilesMovedBack) {
    struct Case {
        const char* change;
        std::string message;
    };
    // Each change hits a different check made after the files are moved: the list of versions and
    // PDF paths, the loser's status, and its membership of a shared project.
    const Case cases[] = {
        {"UPDATE PAPER_META SET PDF_PATH = '/attached.pdf' WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID "
         "= 'arxiv:2401.1')",
         "Paper arxiv:2401.1 or doi:10.1/x gained or lost versions (or a PDF was attached) while the merge was being "
         "prepared; retry."},
        {"UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'doi:10.1/x'",
         "Paper doi:10.1/x changed while the merge was being prepared; retry."},
        {"INSERT INTO PROJECT (NAME, SHARE_ID) VALUES ('s', 'sid'); INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) "
         "SELECT last_insert_rowid(), SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'doi:10.1/x'",
         "Cannot merge doi:10.1/x away: it belongs to a shared project, and peers' sync docs would re-create it. Remove "
         "it from the shared project first."},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.change);
        c().exec("DELETE FROM PROJECT_TO_PAPER; DELETE FROM PROJECT; DELETE FROM PAPER_ROOTS;");
        versions(kWinner, {1});
        versions(kLoser, {2});
        // The file lies in the PDF folder and its version is only the loser's, so the merge has to
        // rename it. Its arrival under the winner's name is the signal awaited below.
        const fs::path loser_file = file(pdfs / "loser.pdf");
        stored(kLoser, 2, loser_file.string());
        // Read before the thread starts, because fk() uses the connection that the worker will be
        // using.
        const int64_t loser = fk(kLoser);

        // Another connection changes the library while this merge moves its files, and holds
        // the write lock until the move is done.
        auto other = open_db(db_file());
        // BEGIN IMMEDIATE takes the write lock at once. The merge can still read the old rows and
        // move its file, but it cannot write to the database until the COMMIT below.
        other.exec("BEGIN IMMEDIATE");
        other.exec(cs.change);
        std::optional<ServiceError> failure;
        std::thread worker([&] {
            failure = error_of([&] { merge_papers(c(), pdfs, PaperRef::source_id(kWinner), PaperRef::source_fk(loser)); });
        });
        // The limit keeps a merge that stops before moving its file from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(winner_name(2)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // This must not be an ASSERT: returning here would destroy a thread that has not been
        // joined, which ends the whole program.
        EXPECT_TRUE(fs::exists(winner_name(2)));
        // The commit comes before the join because the worker is waiting for this lock. Once it
        // gets the lock it sees the committed change and refuses.
        other.exec("COMMIT");
        worker.join();
        // The worker wrote failure, and the join makes it readable here; the lines below
        // dereference it, so the test stops if no error was raised.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), ServiceError::Conflict);
        EXPECT_EQ(failure->message(), cs.message);
        EXPECT_TRUE(fs::exists(loser_file));  // moved back
        EXPECT_FALSE(fs::exists(winner_name(2)));
        EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS"), 2);
        EXPECT_EQ(pdf_of(kLoser, 2), loser_file.string());
        // The refused merge has to close its transaction, since the next round uses the same
        // connection.
        EXPECT_FALSE(c().in_transaction());
    }
}

TEST_F(MergeTest, RenamesThatCannotBeUndoneAreNamed) {
    const fs::path moved = file(pdfs / "b.pdf");
    // Undoing starts with the last entry, whose gone.pdf does not exist. That failure is reported
    // as new path, old path and reason, and the earlier move from a.pdf to b.pdf is still undone.
    const auto failures = undo_pdf_renames(pdfs, {{pdfs / "a.pdf", moved}, {pdfs / "c.pdf", pdfs / "gone.pdf"}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], (pdfs / "gone.pdf").string() + " -> " + (pdfs / "c.pdf").string() + ": No such file or directory");
    EXPECT_TRUE(fs::exists(pdfs / "a.pdf"));

    const ServiceError conflict(ServiceError::Conflict, "retry");
    // With nothing left to report the original kind survives, so a conflict still reads as one.
    EXPECT_EQ(with_undo_failures(conflict, {}).kind(), ServiceError::Conflict);
    // Any failed undo turns the error into Internal. The first message stays in front, followed by
    // the number of failures and their texts joined with commas.
    const auto combined = with_undo_failures(conflict, {"x -> y: e1", "z -> w: e2"});
    EXPECT_EQ(combined.kind(), ServiceError::Internal);
    EXPECT_EQ(combined.message(), "retry; additionally 2 PDF rename(s) could not be undone: x -> y: e1, z -> w: e2");
}

}  // namespace
}  // namespace norvex::core
