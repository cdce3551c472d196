// The behaviour the schema itself guarantees: constraints, cascades and the triggers that keep
// the full-text indexes derived from the data.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"

namespace {

using namespace norvex::core;
using norvex::base::sql::Connection;
using norvex::base::sql::SqlError;

// All tests share one migrated file, and rows left by one are visible to the next. Each test
// therefore uses its own SOURCE_FK values (1, then 2 and 3, and so on up to 7), and a new test
// needs unused ones.
class SchemaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new norvex::testing::TempDir();
        auto c = open_db(*dir_ / "papers.db");
        run_migrations(c);
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { conn_.emplace(open_db(*dir_ / "papers.db")); }

    Connection& c() { return *conn_; }
    // Returns the first column of the first row as an integer. The result of step() is not
    // checked, so the query has to yield a row, as a plain COUNT(*) does.
    int64_t n(const std::string& query) {
        auto st = c().prepare(query);
        st.step();
        return st.row().get_i64(0);
    }
    // Runs the batch and returns the database's message, or "no error" when it succeeds.
    std::string error_of(const std::string& batch) {
        try {
            c().exec(batch);
        } catch (const SqlError& e) {
            // A COMMIT refused by a deferred constraint leaves the transaction open. Without the
            // rollback, later statements of the test would run inside it.
            if (c().in_transaction()) c().exec("ROLLBACK");
            return e.what();
        }
        return "no error";
    }
    // A work with versions 1..`versions`, each with metadata and the given text.
    void add_paper(int64_t fk, int versions, const std::string& text) {
        // The number is used twice: fk 5 gives SOURCE_FK 5 and SOURCE_ID 'w5'.
        c().execute("INSERT INTO PAPER_ROOTS (SOURCE_FK, SOURCE_ID) VALUES (?1, 'w' || ?1)", fk);
        for (int v = 1; v <= versions; ++v) {
            // PAPER_ID is fk * 10 + v, so version 2 of work 4 is 42, and the tests write such ids
            // out by hand. An eleventh version of work 1 would get 21 and collide with version 1
            // of work 2.
            c().execute("INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (?1, 'w' || ?2, ?3, 't', ?2)",
                        fk * 10 + v, fk, v);
            c().execute("INSERT INTO PAPER_META (PAPER_ID, FULL_TEXT) VALUES (?1, ?2)", fk * 10 + v, text);
        }
    }

    static norvex::testing::TempDir* dir_;
    std::optional<Connection> conn_;
};
norvex::testing::TempDir* SchemaTest::dir_ = nullptr;

TEST_F(SchemaTest, Constraints) {
    // The table holds a single row, whose ID must be 1.
    c().exec("INSERT INTO SEARCH_STATE (ID, CLAUSES_JSON, SOURCE, RESULTS_JSON, SAVED_IDS_JSON) VALUES (1, '[]', 'a', '[]', '[]')");
    EXPECT_EQ(error_of("INSERT INTO SEARCH_STATE (ID, CLAUSES_JSON, SOURCE, RESULTS_JSON, SAVED_IDS_JSON) "
                       "VALUES (2, '[]', 'a', '[]', '[]')"),
              "CHECK constraint failed: ID = 1");
    c().exec("INSERT INTO TAG (TAG) VALUES ('ML')");
    // Tags are unique regardless of case, so 'ml' collides with 'ML'.
    EXPECT_EQ(error_of("INSERT INTO TAG (TAG) VALUES ('ml')"), "UNIQUE constraint failed: TAG.TAG");

    // Two projects may carry the same SHARE_ID while one of them is deleted. The third insert
    // collides with project 2, which is active.
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, SHARE_ID, STATUS) VALUES (1, 'a', 's', 'deleted'), (2, 'b', 's', 'active')");
    EXPECT_EQ(error_of("INSERT INTO PROJECT (PROJECT_FK, NAME, SHARE_ID) VALUES (3, 'c', 's')"),
              "UNIQUE constraint failed: PROJECT.SHARE_ID");

    add_paper(1, 1, "");
    c().exec("INSERT INTO PROJECT_TO_PAPER (PROJECT_TO_PAPER_FK, PROJECT_FK, SOURCE_FK) VALUES (1, 2, 1)");
    EXPECT_EQ(error_of("INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) VALUES (2, 1, 'unread')"),
              "CHECK constraint failed: STATUS IN ('reading', 'read')");
    c().exec("INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) VALUES (2, 1, 'read')");
    // Taking the paper out of the project also removes its reading status there. The count covers
    // the whole table, so it relies on other tests leaving no rows in it.
    c().exec("DELETE FROM PROJECT_TO_PAPER WHERE PROJECT_TO_PAPER_FK = 1");
    EXPECT_EQ(n("SELECT COUNT(*) FROM PAPER_TO_READING"), 0);
}

TEST_F(SchemaTest, NotePinsStayWithinTheirPaper) {
    add_paper(2, 2, "");
    add_paper(3, 1, "");
    // refused at COMMIT, not at the statement
    c().exec("BEGIN");
    // Paper 31 is version 1 of work 3, while the note belongs to work 2. The insert itself passes
    // because the check is deferred to the commit.
    c().exec("INSERT INTO NOTE (NOTE_SK, SOURCE_FK, PAPER_ID_FK, NOTE) VALUES (1, 2, 31, 'x')");
    EXPECT_EQ(error_of("COMMIT"), "FOREIGN KEY constraint failed");
    // NOTE_SK 1 is free again because error_of rolled the refused insert back. Paper 22 is version
    // 2 of work 2, so this pin is valid.
    c().exec("INSERT INTO NOTE (NOTE_SK, SOURCE_FK, PAPER_ID_FK, NOTE) VALUES (1, 2, 22, 'x')");
    c().exec("DELETE FROM PAPER WHERE PAPER_ID = 22");
    // Deleting the pinned version clears the pin but keeps the note, which still belongs to the
    // work.
    EXPECT_EQ(n("SELECT COUNT(*) FROM NOTE WHERE NOTE_SK = 1 AND PAPER_ID_FK IS NULL"), 1);
}

TEST_F(SchemaTest, DeletingARootTakesEverythingOfTheWork) {
    // Creates papers 41 and 42 with text, so the full-text index has something to lose as well.
    add_paper(4, 2, "text of four");
    // Gives the work a row in each dependent table, spread over both versions, and then deletes
    // only the root. The cascades have to do the rest.
    c().exec(R"(
        INSERT INTO AUTHOR (AUTHOR_FK, AUTHOR_FULL_NAME) VALUES (40, 'A');
        INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK) VALUES (41, 40);
        INSERT INTO TAG (TAG_FK, TAG) VALUES (40, 'four');
        INSERT INTO PAPER_TO_TAG (PAPER_ID, TAG_FK) VALUES (42, 40);
        INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (40, 'p');
        INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (40, 4);
        INSERT INTO PAPER_TO_READING (PROJECT_FK, SOURCE_FK, STATUS) VALUES (40, 4, 'reading');
        INSERT INTO NOTE (NOTE_SK, SOURCE_FK, NOTE) VALUES (40, 4, 'n');
        INSERT INTO ANNOTATION (ANNOTATION_SK, SOURCE_FK, ANCHOR) VALUES (40, 4, '{}');
        INSERT INTO VERSION_CHECK (SOURCE_FK) VALUES (4);
        DELETE FROM PAPER_ROOTS WHERE SOURCE_FK = 4;
    )");
    // Each entry completes "SELECT COUNT(*) FROM". The papers_fts entry shows that rows removed by
    // a cascade leave the index too.
    for (const char* t : {"PAPER WHERE SOURCE_FK = 4", "PAPER_META WHERE PAPER_ID IN (41, 42)",
                          "PAPER_TO_AUTHOR WHERE PAPER_ID = 41", "PAPER_TO_TAG WHERE PAPER_ID = 42",
                          "PROJECT_TO_PAPER WHERE SOURCE_FK = 4", "PAPER_TO_READING WHERE SOURCE_FK = 4",
                          "NOTE WHERE SOURCE_FK = 4", "ANNOTATION WHERE SOURCE_FK = 4", "VERSION_CHECK",
                          "papers_fts WHERE rowid IN (41, 42)"}) {
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    }
    // The note index uses NOTE_SK as its rowid.
    EXPECT_EQ(n("SELECT COUNT(*) FROM notes_fts WHERE rowid = 40"), 0);
}

TEST_F(SchemaTest, PaperIndexFollowsTheText) {
    add_paper(5, 1, "");
    c().exec("INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (52, 'w5', 2, 't', 5)");
    // Metadata without text gets no index row.
    c().exec("INSERT INTO PAPER_META (PAPER_ID, FULL_TEXT) VALUES (52, NULL)");
    EXPECT_EQ(n("SELECT COUNT(*) FROM papers_fts WHERE rowid IN (51, 52)"), 0);
    c().exec("UPDATE PAPER_META SET FULL_TEXT = 'quantum walks' WHERE PAPER_ID = 52");
    // The index row is created by the update, as there was none to change. Its rowid is the
    // PAPER_ID, which leads a match back to the version.
    EXPECT_EQ(n("SELECT rowid FROM papers_fts WHERE papers_fts MATCH 'quantum'"), 52);
    EXPECT_EQ(n("SELECT version FROM papers_fts WHERE rowid = 52"), 2);
    c().exec("UPDATE PAPER_META SET FULL_TEXT = '' WHERE PAPER_ID = 52");
    EXPECT_EQ(n("SELECT COUNT(*) FROM papers_fts WHERE rowid = 52"), 0);

    // moving a work to the trash changes nothing by itself; its next text write unindexes it
    c().exec("UPDATE PAPER_META SET FULL_TEXT = 'kept text' WHERE PAPER_ID = 51");
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_FK = 5");
    // An index hit alone therefore does not show that a work is outside the trash.
    EXPECT_EQ(n("SELECT COUNT(*) FROM papers_fts WHERE rowid = 51"), 1);
    c().exec("UPDATE PAPER_META SET FULL_TEXT = 'changed text' WHERE PAPER_ID = 51");
    // The old entry is removed and no new one is added, because the work's status is 'deleted'
    // when the text changes.
    EXPECT_EQ(n("SELECT COUNT(*) FROM papers_fts WHERE rowid = 51"), 0);
}

TEST_F(SchemaTest, NoteIndexAndViews) {
    add_paper(6, 1, "");
    c().exec("INSERT INTO NOTE (NOTE_SK, SOURCE_FK, TITLE, NOTE) VALUES (60, 6, 'first title', 'body')");
    c().exec("UPDATE NOTE SET TITLE = 'second title' WHERE NOTE_SK = 60");
    // The update has to remove the old words as well as add the new ones, or the note would still
    // be found by its former title.
    EXPECT_EQ(n("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'first'"), 0);
    EXPECT_EQ(n("SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'second'"), 60);

    // the newest version lacks metadata: the work drops out of latest_papers only
    c().exec("INSERT INTO PAPER (PAPER_ID, SOURCE_ID, VERSION, TITLE, SOURCE_FK) VALUES (62, 'w6', 2, 't', 6)");
    // The view does not fall back to version 1, which has metadata; papers still shows that
    // version, hence the count of 1 below.
    EXPECT_EQ(n("SELECT COUNT(*) FROM latest_papers WHERE source_fk = 6"), 0);
    EXPECT_EQ(n("SELECT COUNT(*) FROM papers WHERE source_fk = 6"), 1);

    add_paper(7, 1, "");
    c().exec("INSERT INTO AUTHOR (AUTHOR_FK, AUTHOR_FULL_NAME) VALUES (70, 'Z');"
             "INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK) VALUES (71, 70);");
    EXPECT_EQ(n("SELECT paper_count FROM author_paper_counts WHERE author_fk = 70"), 1);
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted', DELETED_AT = datetime('now') WHERE SOURCE_FK = 7");
    // The paper's link to the author still exists, but a deleted work no longer counts.
    EXPECT_EQ(n("SELECT paper_count FROM author_paper_counts WHERE author_fk = 70"), 0);
    // A work that never had a PDF is listed among the deleted papers with had_pdf 0.
    EXPECT_EQ(n("SELECT had_pdf FROM deleted_papers WHERE source_fk = 7"), 0);
}

}  // namespace
