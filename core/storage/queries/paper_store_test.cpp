/*
 * Exercises insert_paper, relink_paper_authors and link_paper_to_project against a real database
 * supplied by the fixture, and checks results with direct SQL rather than through the store. Most
 * tests store one or two papers, then compare whole rows joined with '|' so that a wrong column,
 * order or NULL shows in one string. Tests that expect no change take a dump() before the call and
 * compare it with one taken after. Others first put rows into a state insert_paper alone does not
 * give, such as trashed, enriched or refused by a trigger, and then call the store again.
 */
#include "core/storage/queries/paper_store.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/trash.hpp"

namespace norvex::core {
namespace {

using testing::StoreTest;

// Adds a whole-library snapshot to the shared fixture, for the tests that must prove a call
// changed nothing.
class PaperStoreTest : public StoreTest {
protected:
    // Every row the store writes for papers, as text, to compare a library before and after.
    std::vector<std::string> dump() {
        std::vector<std::string> all;
        // In SQL, joining NULL with || gives NULL for the whole row, so nullable columns go
        // through IFNULL. ORDER BY 1 sorts by the joined text, which makes two dumps comparable
        // whatever order the rows are stored in. A column not listed here, such as HAS_PDF, can
        // change without dump() noticing.
        for (const char* sql : {
                 "SELECT SOURCE_FK || '|' || SOURCE_ID || '|' || STATUS || '|' || IFNULL(DELETED_AT, '-') FROM "
                 "PAPER_ROOTS ORDER BY 1",
                 "SELECT PAPER_ID || '|' || VERSION || '|' || TITLE || '|' || IFNULL(CATEGORY, '-') FROM PAPER ORDER BY 1",
                 "SELECT PAPER_ID || '|' || IFNULL(URL,'-') || '|' || PUBLISHED || '|' || IFNULL(UPDATED,'-') || '|' || "
                 "IFNULL(CATEGORIES,'-') || '|' || IFNULL(DOI,'-') || '|' || SUMMARY || '|' || PROVIDER || '|' || "
                 "AUTHORS || '|' || IFNULL(TAGS,'-') FROM PAPER_META ORDER BY 1",
                 "SELECT AUTHOR_FK || '|' || AUTHOR_FULL_NAME || '|' || IFNULL(AUTHOR_ORCID,'-') FROM AUTHOR ORDER BY 1",
                 "SELECT PAPER_ID || '|' || AUTHOR_FK || '|' || AUTHOR_INDEX FROM PAPER_TO_AUTHOR ORDER BY 1",
                 "SELECT TAG_FK || '|' || TAG FROM TAG ORDER BY 1",
                 "SELECT PAPER_ID || '|' || SOURCE_ID || '|' || VERSION || '|' || TAG_FK FROM PAPER_TO_TAG ORDER BY 1",
                 "SELECT rowid || '|' || full_text FROM papers_fts ORDER BY 1",
             }) {
            for (auto& row : texts(sql)) all.push_back(std::move(row));
        }
        return all;
    }
};

TEST_F(PaperStoreTest, StoresEveryColumnOfANewVersion) {
    auto p = paper("arxiv:2401.00001", 2, "Graphs");
    p.category = "cs.LG";
    p.categories = std::vector<std::string>{"cs.LG", "stat.ML"};
    p.updated = std::chrono::sys_days{std::chrono::year{2024} / 2 / 1};
    p.doi = "10.1/x";
    p.url = "https://arxiv.org/pdf/2401.00001v2";
    p.authors = {"Ada Lovelace", "Alan \"AT\" Turing"};
    p.tags = std::vector<std::string>{"ml"};
    // With no source set, the PROVIDER field in the expected text is empty: the two bars after the
    // DOI have nothing between them.
    p.source.reset();
    const auto stored = insert_paper(c(), p);
    EXPECT_EQ(stored.source_id, "arxiv:2401.00001");
    EXPECT_EQ(stored.version, 2);
    EXPECT_EQ(texts("SELECT SOURCE_ID || '|' || VERSION || '|' || TITLE || '|' || CATEGORY || '|' || HAS_PDF FROM PAPER"),
              std::vector<std::string>{"arxiv:2401.00001|2|Graphs|cs.LG|0"});
    // No provider is stored as '' (not NULL, not the column default).
    EXPECT_EQ(texts("SELECT URL || '|' || PUBLISHED || '|' || UPDATED || '|' || CATEGORIES || '|' || DOI || '|' || "
                    "PROVIDER || '|' || AUTHORS || '|' || TAGS || '|' || quote(PDF_PATH) || quote(FULL_TEXT) || "
                    "quote(DOWNLOADED_SOURCE) FROM PAPER_META"),
              std::vector<std::string>{"https://arxiv.org/pdf/2401.00001v2|2024-01-15|2024-02-01|[\"cs.LG\",\"stat.ML\"]|"
                                       "10.1/x||[\"Ada Lovelace\",\"Alan \\\"AT\\\" Turing\"]|[\"ml\"]|NULLNULLNULL"});
    // AUTHOR_INDEX counts from 0 in the order of p.authors, so sorting by it gives back the author
    // list.
    EXPECT_EQ(texts("SELECT a.AUTHOR_FULL_NAME || '@' || l.AUTHOR_INDEX FROM PAPER_TO_AUTHOR l JOIN AUTHOR a USING "
                    "(AUTHOR_FK) ORDER BY l.AUTHOR_INDEX"),
              (std::vector<std::string>{"Ada Lovelace@0", "Alan \"AT\" Turing@1"}));
    EXPECT_EQ(texts("SELECT t.TAG || '|' || l.SOURCE_ID || '|' || l.VERSION FROM PAPER_TO_TAG l JOIN TAG t USING (TAG_FK)"),
              std::vector<std::string>{"ml|arxiv:2401.00001|2"});
    // The store leaves FULL_TEXT NULL, as the quote() check above shows, so a new paper has
    // nothing to index.
    EXPECT_EQ(count("SELECT COUNT(*) FROM papers_fts"), 0);
}

// The first write of a version wins. The second call has the same id and version but another
// title, author and tags, and still returns the stored id and version as a normal success.
TEST_F(PaperStoreTest, RestoringAStoredVersionChangesNothing) {
    auto p = paper("arxiv:1");
    p.tags = std::vector<std::string>{"a"};
    insert_paper(c(), p);
    const auto before = dump();
    auto again = paper("arxiv:1", 1, "Another title");
    again.authors = {"Someone Else"};
    again.tags = std::vector<std::string>{"b"};
    // The extra tags are ignored along with the paper's own, so neither "b" nor "extra" may leave
    // a row in TAG, which dump() also covers.
    const auto stored = insert_paper(c(), again, std::vector<std::string>{"extra"});
    EXPECT_EQ(stored.source_id, "arxiv:1");
    EXPECT_EQ(stored.version, 1);
    EXPECT_EQ(dump(), before);
}

TEST_F(PaperStoreTest, StoringAnyVersionRevivesATrashedRootWithItsFullText) {
    for (int64_t next : {1, 2}) {  // the stored version again, then a new one
        SCOPED_TRACE(next);
        // Each round has its own id, "arxiv:rev1" or "arxiv:rev2", so the second round does not
        // start from the root the first one revived.
        const std::string id = "arxiv:rev" + std::to_string(next);
        insert_paper(c(), paper(id, 1));
        // Text is written straight into PAPER_META because insert_paper sets none. The word
        // "hypergraph" then serves as the probe for the search index.
        c().execute("UPDATE PAPER_META SET FULL_TEXT = 'hypergraph words' WHERE PAPER_ID IN (SELECT PAPER_ID FROM "
                    "PAPER WHERE SOURCE_ID = ?)",
                    id);
        trash_paper(c(), id);
        // Confirms that trashing took the text out of the index. Without this the later count of 1
        // could come from a row that had simply stayed.
        ASSERT_EQ(count("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'hypergraph' AND source_id = ?", id), 0);
        insert_paper(c(), paper(id, next));
        EXPECT_EQ(texts("SELECT STATUS || '|' || IFNULL(DELETED_AT, '-') FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id),
                  std::vector<std::string>{"active|-"});
        // In the second round version 2 has no text of its own, yet the count must be 1: reviving
        // the root has to index the text of version 1 again.
        EXPECT_EQ(count("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'hypergraph' AND source_id = ?", id), 1);
        // One row for each source even when two versions are stored, as in the round that adds
        // version 2.
        EXPECT_EQ(count("SELECT COUNT(*) FROM latest_papers WHERE source_id = ?", id), 1);
    }
}

// Own tags are kept as given, repeats included, while an extra tag is added only if the exact same
// text is not in the list yet. Own {x, x} with extra {X, x, y} gives x, x, then X because it
// differs in case, no third x, then y: four entries and four links. No tags at all stays NULL, but
// an empty own list is stored as "[]".
TEST_F(PaperStoreTest, MergesExtraTags) {
    struct Case {
        TagList own;
        TagList extra;
        std::optional<std::string> stored;
        int64_t links;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0},
        {std::nullopt, std::vector<std::string>{}, std::nullopt, 0},
        {std::nullopt, std::vector<std::string>{"a", "a"}, R"(["a"])", 1},
        {std::vector<std::string>{"x", "x"}, std::vector<std::string>{"X", "x", "y"}, R"(["x","x","X","y"])", 4},
        {std::vector<std::string>{}, std::nullopt, "[]", 0},
    };
    // Numbers the ids local:t0 to local:t4 so that the cases do not see each other's links.
    int n = 0;
    for (const auto& cs : cases) {
        const std::string id = "local:t" + std::to_string(n++);
        auto p = paper(id);
        p.tags = cs.own;
        insert_paper(c(), p, cs.extra);
        EXPECT_EQ(text("SELECT TAGS FROM latest_papers WHERE source_id = ?", id), cs.stored) << id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG WHERE SOURCE_ID = ?", id), cs.links) << id;
    }
    // Labels that differ in case share one tag (ASCII NOCASE).
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG WHERE TAG IN ('x', 'X')"), 1);
}

// "AUTHOR ONE" finds the row of "author one" and gets no second link, which leaves a gap at index
// 1: the later names keep their list positions 2 and 3. "É" and "é" lie outside ASCII, so those
// two names are separate authors.
TEST_F(PaperStoreTest, AuthorsAreMatchedIgnoringAsciiCaseOnly) {
    auto p = paper("arxiv:a");
    p.authors = {"author one", "AUTHOR ONE", "Émile Zola", "émile zola"};
    insert_paper(c(), p);
    EXPECT_EQ(texts("SELECT a.AUTHOR_FULL_NAME || '@' || l.AUTHOR_INDEX FROM PAPER_TO_AUTHOR l JOIN AUTHOR a USING "
                    "(AUTHOR_FK) ORDER BY l.AUTHOR_INDEX"),
              (std::vector<std::string>{"author one@0", "Émile Zola@2", "émile zola@3"}));
}

TEST_F(PaperStoreTest, OrcidsFillOnlyEmptyEntriesByPosition) {
    auto first = paper("arxiv:o1");
    first.authors = {"A One", "B Two", "C Three"};
    // Shorter than the author list on purpose: "B Two" has an empty entry and "C Three" has none,
    // and both must end up without an ORCID.
    first.author_orcids = std::vector<std::optional<std::string>>{"0000-A", std::nullopt};
    insert_paper(c(), first);
    auto second = paper("arxiv:o2");
    second.authors = {"a one", "C Three"};
    // "a one" matches "A One", which already holds 0000-A, so 0000-NEW is dropped. "C Three" is
    // still empty and takes 0000-C from position 1 of this paper, although it stood at position 2
    // in the first.
    second.author_orcids = std::vector<std::optional<std::string>>{"0000-NEW", "0000-C"};
    insert_paper(c(), second);
    EXPECT_EQ(texts("SELECT AUTHOR_FULL_NAME || '=' || IFNULL(AUTHOR_ORCID, '-') FROM AUTHOR ORDER BY AUTHOR_FK"),
              (std::vector<std::string>{"A One=0000-A", "B Two=-", "C Three=0000-C"}));
}

// After the relink only "Kept" is linked to the paper. "Plain" has no link and no extra data and
// is deleted; "With Orcid" and "With First" have no link either but survive because of their
// filled columns; "Shared" survives because the other paper still links to it.
TEST_F(PaperStoreTest, RelinkDeletesOrphanAuthorsUnlessEnriched) {
    auto p = paper("arxiv:r");
    p.authors = {"Plain", "With Orcid", "With First", "Shared", "Kept"};
    insert_paper(c(), p);
    auto other = paper("arxiv:other");
    other.authors = {"Shared"};
    insert_paper(c(), other);
    c().exec("UPDATE AUTHOR SET AUTHOR_ORCID = 'x' WHERE AUTHOR_FULL_NAME = 'With Orcid';"
             "UPDATE AUTHOR SET AUTHOR_FIRST = 'W' WHERE AUTHOR_FULL_NAME = 'With First';");
    const int64_t paper_id = count("SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:r'");
    c().exec("BEGIN IMMEDIATE");
    relink_paper_authors(c(), paper_id, {"Kept"}, std::nullopt);
    c().exec("COMMIT");
    EXPECT_EQ(texts("SELECT AUTHOR_FULL_NAME FROM AUTHOR ORDER BY AUTHOR_FK"),
              (std::vector<std::string>{"With Orcid", "With First", "Shared", "Kept"}));
}

// RAISE(ABORT) undoes only the statement that fired the trigger and leaves earlier ones in the
// transaction standing. The revived root therefore goes back to trashed only if the store rolls
// back its whole transaction, which the two checks at the end prove.
TEST_F(PaperStoreTest, AFailedStoreLeavesNothing) {
    insert_paper(c(), paper("arxiv:trashed"));
    trash_paper(c(), "arxiv:trashed");
    const auto before = dump();
    // Make the version insert fail after the root was revived and written.
    c().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON PAPER_META BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
        insert_paper(c(), paper("arxiv:trashed", 2));
        // FAIL() returns from the test, so a store that wrongly succeeds does not go on to the
        // checks below.
        FAIL() << "the store should fail";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Internal);
        EXPECT_EQ(e.display(), "refused");
    }
    EXPECT_FALSE(c().in_transaction());
    EXPECT_EQ(dump(), before);
}

// An archived project still accepts papers, while a deleted or unknown one is refused. Linking the
// same paper twice leaves a single row, and an id without a root is ignored without an error.
TEST_F(PaperStoreTest, ProjectChecksAndMembership) {
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (1, 'a', 'active'), (2, 'b', 'archived'), "
             "(3, 'c', 'deleted')");
    insert_paper(c(), paper("arxiv:p"));
    const int64_t fk = count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:p'");
    link_paper_to_project(c(), 2, "arxiv:p");
    link_paper_to_project(c(), 2, "arxiv:p");
    link_paper_to_project(c(), 1, "arxiv:none");  // no root: nothing, no error
    EXPECT_EQ(texts("SELECT PROJECT_FK || ':' || SOURCE_FK FROM PROJECT_TO_PAPER"),
              std::vector<std::string>{"2:" + std::to_string(fk)});
    // Turns the outcome into text, "ok" or "Kind: message", so that one comparison checks both the
    // error kind and its wording.
    auto error_of = [&](int64_t project) -> std::string {
        try {
            link_paper_to_project(c(), project, "arxiv:p");
        } catch (const ServiceError& e) {
            return std::string(ServiceError::kind_name(e.kind())) + ": " + e.display();
        }
        return "ok";
    };
    EXPECT_EQ(error_of(3), "ProjectDeleted: cannot update a deleted project");
    EXPECT_EQ(error_of(9), "ProjectNotFound: Project 9 not found");
}

}  // namespace
}  // namespace norvex::core
