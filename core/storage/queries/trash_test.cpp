/*
 * Exercises the trash from both sides: the rows, views and search index in a fixture database, and
 * the PDF files in a temporary folder. Most tests store papers through insert_paper, set paths,
 * dates or projects with raw SQL, call one of the trash functions and then query the tables
 * directly. Paths such as '/pdfs/v2' are plain text with no file behind them; only the import test
 * writes real files.
 */
#include "core/storage/queries/trash.hpp"

#include <fstream>

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

class TrashTest : public StoreTest {
protected:
    // A paper with two versions, both with text and a PDF path, a note and a project.
    void stock() {
        // In a fresh database the two versions get PAPER_ID 1 and 2, so the paths set below become
        // '/pdfs/v1' and '/pdfs/v2'. The project and note inserts select from PAPER_ROOTS without
        // a filter and rely on this being its only paper.
        insert_paper(c(), paper("arxiv:1", 1));
        insert_paper(c(), paper("arxiv:1", 2));
        c().exec(R"(
            UPDATE PAPER_META SET FULL_TEXT = 'spectral words ' || PAPER_ID, PDF_PATH = '/pdfs/v' || PAPER_ID;
            INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (5, 'p'), (4, 'q');
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 5, SOURCE_FK FROM PAPER_ROOTS;
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 4, SOURCE_FK FROM PAPER_ROOTS;
            INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE) SELECT SOURCE_FK, 'n', 'body' FROM PAPER_ROOTS;
        )");
    }
    // Joins rowid and text, so comparing two snapshots checks both the keys and the content of the
    // index.
    std::vector<std::string> fts_rows() { return texts("SELECT rowid || ':' || full_text FROM papers_fts ORDER BY rowid"); }
};

TEST_F(TrashTest, TrashHidesAndRestoreBringsEverythingBack) {
    stock();
    // Snapshots taken before trashing; after the restore, index and view must match them exactly.
    const auto fts_before = fts_rows();
    const auto ids_before = texts("SELECT CAST(paper_id AS TEXT) FROM papers ORDER BY paper_id");
    ASSERT_EQ(fts_before.size(), 2u);

    EXPECT_EQ(trash_paper(c(), "arxiv:1"), "/pdfs/v2");  // the highest version's
    EXPECT_TRUE(fts_rows().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM papers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM latest_papers"), 0);
    // The views are empty, yet the root row is still there, which is what makes a restore
    // possible.
    EXPECT_EQ(text("SELECT STATUS FROM PAPER_ROOTS"), "deleted");
    EXPECT_NO_THROW(require_trashed_root(c(), "arxiv:1"));

    // The id is given without its "arxiv:" prefix and must still resolve to the trashed paper.
    const auto restored = restore_paper(c(), PaperRef::source_id("1"));
    EXPECT_EQ(restored.pdf_path, "/pdfs/v2");
    // Project 5 comes before 4, as they were linked in stock and not by key.
    EXPECT_EQ(restored.project_fks, (std::vector<int64_t>{5, 4}));
    EXPECT_EQ(fts_rows(), fts_before);
    EXPECT_EQ(texts("SELECT CAST(paper_id AS TEXT) FROM papers ORDER BY paper_id"), ids_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM NOTE"), 1);
    // Checks two columns at once: a cleared DELETED_AT shows as '-', so a leftover date would
    // change the string.
    EXPECT_EQ(text("SELECT STATUS || IFNULL(DELETED_AT, '-') FROM PAPER_ROOTS"), "active-");

    // References and ids that match nothing give empty results, not errors.
    const auto nothing = restore_paper(c(), PaperRef::paper_id(999));
    EXPECT_FALSE(nothing.pdf_path);
    EXPECT_TRUE(nothing.project_fks.empty());
    EXPECT_EQ(trash_paper_ref(c(), PaperRef::source_fk(999)), std::nullopt);
    EXPECT_EQ(trash_paper(c(), "arxiv:none"), std::nullopt);
}

TEST_F(TrashTest, PurgeReturnsEveryVersionsPathAndCascades) {
    stock();
    // Version 1 gets an empty path, and version 3 below shares version 2's path. Three versions
    // therefore leave one path to return.
    c().exec("UPDATE PAPER_META SET PDF_PATH = '' WHERE PAPER_ID = (SELECT MIN(PAPER_ID) FROM PAPER)");
    insert_paper(c(), paper("arxiv:1", 3));
    c().exec("UPDATE PAPER_META SET PDF_PATH = '/pdfs/v2' WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)");
    trash_paper(c(), "arxiv:1");
    EXPECT_EQ(purge_paper(c(), "arxiv:1"), std::vector<std::string>{"/pdfs/v2"});
    // Only the root is deleted by name; the other tables must empty through the cascade.
    for (const char* table : {"PAPER_ROOTS", "PAPER", "PAPER_META", "PAPER_TO_AUTHOR", "PROJECT_TO_PAPER", "NOTE"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    insert_paper(c(), paper("arxiv:2", 1));
    insert_paper(c(), paper("arxiv:2", 2));
    c().exec("UPDATE PAPER_META SET PDF_PATH = '/pdfs/x' || PAPER_ID");
    const auto paths = purge_paper(c(), "arxiv:2");
    ASSERT_EQ(paths.size(), 2u);
    // The paths end in PAPER_ID, and the later version has the higher one. The ids here have a
    // single digit, so comparing the strings orders them like numbers.
    EXPECT_GT(paths[0], paths[1]);  // highest version first
    // Purging a paper that is already gone returns an empty list and does not throw.
    EXPECT_TRUE(purge_paper(c(), "arxiv:2").empty());
}

TEST_F(TrashTest, RequireTrashedRootMessages) {
    insert_paper(c(), paper("arxiv:1"));
    // The first paper exists but is active, the second does not exist; both must count as not
    // found. An id containing an apostrophe is quoted with double quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"arxiv:1", "Paper 'arxiv:1' not found in trash"},
        {"it's", "Paper \"it's\" not found in trash"},
    };
    for (const auto& [id, message] : cases) {
        try {
            require_trashed_root(c(), id);
            // Reached only if nothing was thrown; without it a missing exception would pass
            // unnoticed.
            FAIL() << id;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::NotFound);
            EXPECT_EQ(e.display(), message);
        }
    }
}

TEST_F(TrashTest, ListsPapersAndProjectsNewestFirst) {
    for (const char* id : {"arxiv:a", "arxiv:b", "arxiv:c"}) insert_paper(c(), paper(id));
    // The deletion day is built from SOURCE_FK, so arxiv:b, stored after arxiv:a, is also trashed
    // a day later. Project 3 writes its date with a 'T' and project 1 with a space, and both forms
    // must be parsed for the sort to work.
    c().exec(R"(
        UPDATE PAPER_ROOTS SET STATUS = 'deleted', DELETED_AT = '2024-01-0' || SOURCE_FK || ' 10:00:00'
            WHERE SOURCE_ID IN ('arxiv:a', 'arxiv:b');
        INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS, ARCHIVED_AT) VALUES
            (1, 'old', 'deleted', '2023-01-01 00:00:00'), (2, 'none', 'deleted', NULL),
            (3, 'new', 'deleted', '2024-01-01T00:00:00'), (4, 'live', 'active', NULL);
        INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 4, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:a';
        INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 3, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:c';
        INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 't');
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) VALUES (3, 1);
    )");
    const auto trash = list_trash(c());
    ASSERT_EQ(trash.papers.size(), 2u);
    EXPECT_EQ(trash.papers[0].source_id, "arxiv:b");
    EXPECT_EQ(trash.papers[1].source_id, "arxiv:a");
    // The active project 4 still lists the trashed paper.
    EXPECT_EQ(trash.papers[1].project_fks, std::vector<int64_t>{4});
    EXPECT_EQ(trash.papers[1].authors, std::vector<std::string>{"Ada Lovelace"});
    EXPECT_TRUE(trash.papers[1].published && trash.papers[1].deleted_at);
    ASSERT_EQ(trash.projects.size(), 3u);
    // Key order would be old, none, new. Sorting by date gives new, old, none, and the active
    // project is left out.
    EXPECT_EQ(trash.projects[0].project.project.name, "new");
    EXPECT_EQ(trash.projects[0].project.project.tags, std::vector<std::string>{"t"});
    // arxiv:c is active itself but still appears under its trashed project.
    EXPECT_EQ(trash.projects[0].project.source_ids, std::vector<std::string>{"arxiv:c"});
    EXPECT_EQ(trash.projects[1].project.project.name, "old");
    EXPECT_EQ(trash.projects[2].project.project.name, "none");
}

TEST_F(TrashTest, UndoOfAFailedImport) {
    const fs::path pdfs = dir() / "pdfs";
    fs::create_directory(pdfs);
    // The undo looks only at paths, so a few bytes are enough for a file.
    auto write = [](const fs::path& p) { std::ofstream(p) << "%PDF"; };
    const fs::path temp = dir() / "import.tmp";

    // A new paper: removed again with its PDF.
    write(temp);
    write(pdfs / "local_newv1.pdf");
    insert_paper(c(), paper("local:new"));
    // The three flags are created_root, revived_root and size_recorded, in that order. The stored
    // row has no PDF path yet, so the undo treats the import as unfinished.
    undo_pdf_import(c(), temp, {1, (pdfs / "local_newv1.pdf").string(), "local:new", true, false, true});
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(pdfs / "local_newv1.pdf"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS"), 0);

    // A new paper whose PDF was already recorded completed its import and stays.
    insert_paper(c(), paper("local:done"));
    write(pdfs / "local_donev1.pdf");
    // Recording the path on the row is what marks the import as complete. The arguments below have
    // the same flags as in the first case, so this alone decides the outcome.
    mark_pdf_saved(c(), {(pdfs / "local_donev1.pdf").string(), "local:done", 1});
    // The temporary file was removed in the first case, so this also shows that a missing one is
    // tolerated.
    undo_pdf_import(c(), temp, {1, (pdfs / "local_donev1.pdf").string(), "local:done", true, false, true});
    EXPECT_TRUE(fs::exists(pdfs / "local_donev1.pdf"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM latest_papers WHERE source_id = 'local:done'"), 1);

    // A trashed paper revived by the import goes back into the trash.
    insert_paper(c(), paper("arxiv:old"));
    trash_paper(c(), "arxiv:old");
    insert_paper(c(), paper("arxiv:old", 2));
    write(pdfs / "arxiv_oldv2.pdf");
    undo_pdf_import(c(), temp, {2, (pdfs / "arxiv_oldv2.pdf").string(), "arxiv:old", false, true, true});
    EXPECT_EQ(text("SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:old'"), "deleted");
    // Trashing leaves files alone; this one goes because size_recorded is set and the root was not
    // created by the import.
    EXPECT_FALSE(fs::exists(pdfs / "arxiv_oldv2.pdf"));
}

}  // namespace
}  // namespace norvex::core
