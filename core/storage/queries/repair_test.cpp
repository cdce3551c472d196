/*
 * Drives repair_paper_identity and ensure_paper_root against a store database and reads the
 * outcome back with plain SQL. Each test starts from one paper with two versions, plus a note, an
 * annotation and a project link hanging on its root. The tests then repair that root, another one
 * or a missing one, and compare the tables with what should have changed and what should not. The
 * root's key is read once during setup, and the checks rely on it staying valid after the
 * identifier changes.
 */
#include "core/storage/queries/repair.hpp"

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class RepairTest : public testing::StoreTest {
protected:
    // The base setup has to run first, since the inserts below need its connection. Two versions
    // are stored so that a test can tell a change to the latest version from one to every version.
    void SetUp() override {
        StoreTest::SetUp();
        auto v1 = paper("local:abc", 1, "Old title");
        v1.tags = std::vector<std::string>{"x"};
        insert_paper(c(), v1);
        auto v2 = paper("local:abc", 2, "Old title 2");
        v2.tags = std::vector<std::string>{"x"};
        insert_paper(c(), v2);
        fk = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'local:abc'");
        // Both versions get the text. The word spectral is searched later to see which identifier
        // the full-text index holds after a repair.
        c().execute("UPDATE PAPER_META SET FULL_TEXT = 'spectral words' WHERE PAPER_ID IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?)", fk);
        c().execute("INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE) VALUES (?, 'n', 'b')", fk);
        c().execute("INSERT INTO ANNOTATION (SOURCE_FK, ANCHOR) VALUES (?, '{}')", fk);
        c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (1, 'p')");
        c().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (1, ?)", fk);
    }
    // The version 9 given here matches neither stored version. The tests still find the new
    // metadata under version 2, so a repair does not renumber.
    SourcePaper record(std::string id) {
        auto p = paper(std::move(id), 9, "New title");
        p.authors = {"Grace Hopper", "Alan Turing"};
        // Runs parallel to authors: the first name has an ORCID, the second none, which the query
        // below shows as a dash.
        p.author_orcids = std::vector<std::optional<std::string>>{"0000-1", std::nullopt};
        p.category = "cs.DL";
        p.doi = "10.1/abc";
        p.url = "https://doi.org/10.1/abc";
        p.summary = "fixed";
        p.tags = std::vector<std::string>{"repaired", "y"};
        return p;
    }
    int64_t fk = 0;
};

// The identifier stays the same, so only the metadata of version 2 may change, while version 1
// keeps its title, empty category and tag.
TEST_F(RepairTest, SameIdentifierRewritesTheLatestVersionAndRecordsTheActor) {
    repair_paper_identity(c(), RepairRequest{fk, record("local:abc"), "repair"});
    EXPECT_EQ(texts("SELECT TITLE || '|' || IFNULL(CATEGORY, '-') FROM PAPER ORDER BY VERSION"),
              (std::vector<std::string>{"Old title|-", "New title|cs.DL"}));
    // In SQLite, joining text with a NULL gives NULL, so this one comparison also fails if any of
    // the six columns was left empty.
    EXPECT_EQ(text("SELECT AUTHORS || TAGS || DOI || URL || SUMMARY || PUBLISHED FROM PAPER_META m JOIN PAPER p USING "
                   "(PAPER_ID) WHERE p.VERSION = 2"),
              R"(["Grace Hopper","Alan Turing"]["repaired","y"]10.1/abchttps://doi.org/10.1/abcfixed2024-01-15)");
    EXPECT_EQ(texts("SELECT a.AUTHOR_FULL_NAME || ':' || IFNULL(a.AUTHOR_ORCID, '-') FROM PAPER_TO_AUTHOR pta JOIN AUTHOR a "
                    "USING (AUTHOR_FK) JOIN PAPER p USING (PAPER_ID) WHERE p.VERSION = 2 ORDER BY pta.AUTHOR_INDEX"),
              (std::vector<std::string>{"Grace Hopper:0000-1", "Alan Turing:-"}));
    // The old tag x must be gone from version 2, not merely joined by the new ones, and must
    // remain on version 1.
    EXPECT_EQ(texts("SELECT p.VERSION || t.TAG FROM PAPER_TO_TAG ptt JOIN TAG t USING (TAG_FK) JOIN PAPER p USING "
                    "(PAPER_ID) ORDER BY p.VERSION, t.TAG"),
              (std::vector<std::string>{"1x", "2repaired", "2y"}));
    EXPECT_EQ(texts("SELECT OLD_SOURCE_ID || '>' || NEW_SOURCE_ID || ':' || ACTOR FROM PAPER_REPAIRS"),
              std::vector<std::string>{"local:abc>local:abc:repair"});
}

TEST_F(RepairTest, NewIdentifierFollowsEverywhereAndTheRootKeepsItsKey) {
    auto rec = record("doi:10.1/abc");
    // A record without tags clears them: version 2 ends with no tag links and a TAGS value that
    // reads as null.
    rec.tags.reset();
    repair_paper_identity(c(), RepairRequest{fk, rec, std::nullopt});
    EXPECT_EQ(text("SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?", fk), "doi:10.1/abc");
    EXPECT_EQ(texts("SELECT DISTINCT SOURCE_ID FROM PAPER"), std::vector<std::string>{"doi:10.1/abc"});
    // Version 2 has no links left, so the identifier found here comes from the link of version 1,
    // which shows that older versions follow too.
    EXPECT_EQ(texts("SELECT DISTINCT SOURCE_ID FROM PAPER_TO_TAG"), std::vector<std::string>{"doi:10.1/abc"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG ptt JOIN PAPER p USING (PAPER_ID) WHERE p.VERSION = 2"), 0);
    EXPECT_EQ(text("SELECT IFNULL(TAGS, 'null') FROM PAPER_META m JOIN PAPER p USING (PAPER_ID) WHERE p.VERSION = 2"), "null");
    EXPECT_EQ(texts("SELECT DISTINCT source_id FROM papers_fts WHERE papers_fts MATCH 'spectral'"),
              std::vector<std::string>{"doi:10.1/abc"});
    // All three tables refer to the root by SOURCE_FK, so one row each under the old key shows
    // that nothing was detached.
    for (const char* table : {"NOTE", "ANNOTATION", "PROJECT_TO_PAPER"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE SOURCE_FK = ?", fk), 1) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_REPAIRS"), 0);
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(RepairTest, TakingAnotherPapersIdentifierRollsBack) {
    insert_paper(c(), paper("doi:10.1/taken"));
    // Taken after the second paper is inserted, so the comparison covers both papers.
    const auto before = texts("SELECT SOURCE_ID || ':' || TITLE FROM PAPER ORDER BY PAPER_ID");
    // An actor is given on purpose: the empty PAPER_REPAIRS below then shows that a failed repair
    // leaves no record either.
    EXPECT_EQ(error_of([&] { repair_paper_identity(c(), RepairRequest{fk, record("doi:10.1/taken"), "repair"}); }).kind(),
              ServiceError::Internal);
    EXPECT_EQ(texts("SELECT SOURCE_ID || ':' || TITLE FROM PAPER ORDER BY PAPER_ID"), before);
    EXPECT_EQ(text("SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?", fk), "local:abc");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_REPAIRS"), 0);
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(RepairTest, RootsWithoutVersionsAndMissingRoots) {
    c().exec("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES ('local:bare')");
    const int64_t bare = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'local:bare'");
    // A root without versions still gets its new identifier, but no repair is recorded even though
    // an actor is named.
    repair_paper_identity(c(), RepairRequest{bare, record("doi:10.1/bare"), "repair"});
    EXPECT_EQ(text("SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?", bare), "doi:10.1/bare");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_REPAIRS"), 0);

    const auto before = texts("SELECT SOURCE_ID FROM PAPER_ROOTS ORDER BY SOURCE_FK");
    // No root has the key 999, so the call returns without an error and every root stays as it
    // was.
    repair_paper_identity(c(), RepairRequest{999, record("doi:10.1/none"), "repair"});
    EXPECT_EQ(texts("SELECT SOURCE_ID FROM PAPER_ROOTS ORDER BY SOURCE_FK"), before);

    c().execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_FK = ?", fk);
    // The same key must come back for the trashed root, since a new one would lose everything
    // attached to the old.
    EXPECT_EQ(ensure_paper_root(c(), "local:abc"), fk);
    EXPECT_EQ(text("SELECT STATUS FROM PAPER_ROOTS WHERE SOURCE_FK = ?", fk), "active");
    const int64_t fresh = ensure_paper_root(c(), "local:new");
    EXPECT_EQ(text("SELECT SOURCE_ID FROM PAPER_ROOTS WHERE SOURCE_FK = ?", fresh), "local:new");
}

}  // namespace
}  // namespace norvex::core
