/*
 * Checks identifier resolution, batch saving and project membership against the database that the
 * StoreTest base reaches through c(). Several cases write bare PAPER_ROOTS rows, since those
 * lookups need no stored version; the others go through insert_paper or save_papers_batch so that
 * PAPER rows exist too. Where the number or size of statements matters, a StatementLog is created
 * after the setup, so it holds only what the call under test ran.
 */
#include "core/storage/queries/paper_ids.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::StatementLog;
using testing::StoreTest;

class PaperIdsTest : public StoreTest {
protected:
    // Only SOURCE_ID is given, so key and status come from the table's defaults; no PAPER row is
    // made.
    void roots(std::initializer_list<const char*> ids) {
        for (const char* id : ids) c().execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", id);
    }
    // The count helper serves here as a reader of one integer, so the result is the key itself and
    // not a number of rows.
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
};

TEST_F(PaperIdsTest, ResolveSourceIdPrecedence) {
    // Each case is a set of stored ids, the text typed, and the id it must resolve to.
    struct Case {
        std::vector<const char*> stored;
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {{"arxiv:2101.00001", "doi:2101.00001"}, "2101.00001", "arxiv:2101.00001"},
        {{"doi:2101.00001", "local:2101.00001"}, "2101.00001", "doi:2101.00001"},
        {{"openalex:W1", "local:W1"}, " W1\t", "openalex:W1"},
        {{"local:x"}, "x", "local:x"},
        // A stored unprefixed id wins over every prefixed form.
        {{"2101.00001", "arxiv:2101.00001"}, "2101.00001", "2101.00001"},
        // A text with a colon is never prefixed again, only trimmed.
        {{"arxiv:2101.00001"}, "  arxiv:2101.00001  ", "arxiv:2101.00001"},
        {{"arxiv:arxiv:1"}, "arxiv:1", "arxiv:1"},
        // No version stripping, no case folding.
        {{"arxiv:2101.00001"}, "2101.00001v2", "2101.00001v2"},
        {{"arxiv:2101.00001"}, "ARXIV:2101.00001", "ARXIV:2101.00001"},
        {{}, "  nothing  ", "nothing"},
    };
    for (const auto& cs : cases) {
        // Roots left from an earlier case would change the outcome: the first case's
        // "arxiv:2101.00001" would win over the "doi:" id that the second expects.
        c().exec("DELETE FROM PAPER_ROOTS");
        for (const char* id : cs.stored) c().execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", id);
        EXPECT_EQ(resolve_source_id(c(), cs.input), cs.want) << cs.input;
    }
}

TEST_F(PaperIdsTest, LookupsCutLongListsIntoChunksOf900) {
    std::vector<std::string> ids;
    // One id more than a chunk holds, so the second statement must carry exactly one placeholder.
    for (int i = 0; i < 901; ++i) ids.push_back("arxiv:" + std::to_string(i));
    c().exec("BEGIN");
    // Storing only the even positions 0, 2, … 900 gives 451 roots. "arxiv:900", alone in the
    // second chunk, must be found, while "arxiv:899", the last of the first chunk, must not.
    for (size_t i = 0; i < ids.size(); i += 2) c().execute("INSERT INTO PAPER_ROOTS (SOURCE_ID) VALUES (?)", ids[i]);
    c().exec("COMMIT");
    StatementLog log(c());
    const auto found = lookup_roots_by_source_ids(c(), ids);
    EXPECT_EQ(log.placeholders_of("FROM PAPER_ROOTS WHERE SOURCE_ID IN"), (std::vector<size_t>{900, 1}));
    EXPECT_EQ(found.size(), 451u);
    EXPECT_TRUE(found.count("arxiv:900"));
    EXPECT_FALSE(found.count("arxiv:899"));
    // An empty list must not reach the database: the log still holds the two statements of the
    // first lookup afterwards.
    EXPECT_TRUE(lookup_roots_by_source_ids(c(), {}).empty());
    EXPECT_EQ(log.placeholders_of("FROM PAPER_ROOTS WHERE SOURCE_ID IN").size(), 2u);
}

TEST_F(PaperIdsTest, ResolveSourceFksKeepsMissingAsSupplied) {
    roots({"x"});
    // " x " and "x" trim to the same id and give one key, while the unmatched " y " comes back
    // with its blanks.
    const auto r = resolve_source_fks(c(), {" x ", "x", " y "});
    EXPECT_EQ(r.source_fks, std::vector<int64_t>{fk("x")});
    EXPECT_EQ(r.missing, std::vector<std::string>{" y "});
}

TEST_F(PaperIdsTest, FindAndResolveReferences) {
    insert_paper(c(), paper("arxiv:2101.00001", 3));
    const int64_t root = fk("arxiv:2101.00001");
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted'");
    // The blanks are trimmed and the "arxiv:" prefix is supplied by the resolution, so the bare
    // number reaches the root.
    EXPECT_EQ(find_paper_by_source_id(c(), " 2101.00001 "), root);  // status plays no part
    try {
        find_paper_by_source_id(c(), " 1234.5678 ");
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::PaperNotFound);
        EXPECT_EQ(e.display(), "Paper 1234.5678 not found");
    }
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'active'");
    // A single version is stored, so the unfiltered query can only read its PAPER_ID.
    const int64_t paper_id = count("SELECT PAPER_ID FROM PAPER");
    EXPECT_EQ(resolve_paper_ref(c(), PaperRef::paper_id(paper_id)), "arxiv:2101.00001");
    EXPECT_EQ(resolve_paper_ref(c(), PaperRef::paper_id(paper_id + 100)), std::nullopt);
    EXPECT_EQ(resolve_paper_ref(c(), PaperRef::source_fk(root)), "arxiv:2101.00001");
    EXPECT_EQ(resolve_paper_ref(c(), PaperRef::source_fk(root + 100)), std::nullopt);
    // A text reference needs no stored root, unlike the two key references above, which give none
    // when the key is missing.
    EXPECT_EQ(resolve_paper_ref(c(), PaperRef::source_id("unknown")), "unknown");
}

TEST_F(PaperIdsTest, BatchIsAllOrNothing) {
    // Two versions of b and one of a make three PAPER rows but two ids, listed by first appearance
    // and not sorted.
    auto twice = save_papers_batch(c(), {paper("arxiv:b", 1), paper("arxiv:b", 2), paper("arxiv:a")});
    EXPECT_EQ(twice, (std::vector<std::string>{"arxiv:b", "arxiv:a"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER"), 3);
    // A stored version in the batch is returned although nothing of it changes.
    EXPECT_EQ(save_papers_batch(c(), {paper("arxiv:a")}), std::vector<std::string>{"arxiv:a"});
    EXPECT_TRUE(save_papers_batch(c(), {}).empty());

    // The trigger refuses only 'arxiv:bad', so the batch fails part of the way through, after work
    // that has to be undone.
    c().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON PAPER WHEN new.SOURCE_ID = 'arxiv:bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // An author named nowhere else shows whether the rows written along with the good paper
    // disappear too, not just its root.
    auto good = paper("arxiv:good");
    good.authors = {"Only In Good"};
    EXPECT_THROW(save_papers_batch(c(), {good, paper("arxiv:bad")}), ServiceError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_ROOTS WHERE SOURCE_ID IN ('arxiv:good', 'arxiv:bad')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHOR WHERE AUTHOR_FULL_NAME = 'Only In Good'"), 0);
    // After the failure the connection must be out of the transaction, or the next BEGIN on it
    // would fail.
    EXPECT_FALSE(c().in_transaction());
}

TEST_F(PaperIdsTest, ProjectMemberships) {
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (1, 'a', 'active'), (2, 'b', 'active'), "
             "(3, 'gone', 'deleted')");
    roots({"p1", "p2"});
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'p2'");  // trashed papers are added too
    // Project 2 is filled before project 1, so the order of joining (2, 1) differs from key order
    // and the later checks can tell them apart.
    EXPECT_EQ(add_papers_to_project(c(), 2, {"p1", " p2 ", "nope"}), std::vector<std::string>{"nope"});
    EXPECT_EQ(add_papers_to_project(c(), 1, {"p1", "p1"}), std::vector<std::string>{});
    // Two papers in project 2 and one in project 1 make three; the repeated "p1" adds no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER"), 3);
    try {
        add_papers_to_project(c(), 3, {"p1"});
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::ProjectDeleted);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER WHERE PROJECT_FK = 3"), 0);

    const auto by_paper = project_fks_by_source_fks(c(), {fk("p1"), fk("p2"), 99});
    EXPECT_EQ(by_paper.at(fk("p1")), (std::vector<int64_t>{2, 1}));  // in the order they were added
    EXPECT_EQ(by_paper.at(fk("p2")), std::vector<int64_t>{2});
    EXPECT_FALSE(by_paper.count(99));

    unlink_papers_from_project(c(), 2, {fk("p2")});
    EXPECT_EQ(project_fks_of_paper(c(), fk("p2")), std::vector<int64_t>{});
    EXPECT_EQ(remove_paper_from_all_projects(c(), fk("p1")), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PROJECT_TO_PAPER"), 0);
    // The paper has just left its last project, so this second removal must return nothing and
    // issue no DELETE at all.
    StatementLog log(c());
    EXPECT_EQ(remove_paper_from_all_projects(c(), fk("p1")), std::vector<int64_t>{});
    EXPECT_TRUE(log.placeholders_of("DELETE FROM PROJECT_TO_PAPER").empty());
}

TEST_F(PaperIdsTest, SourceIdsForFks) {
    roots({"a", "b"});
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'b'");
    std::vector<int64_t> keys;
    // A run of 1000 keys starting at a's also covers b's; the others match no root. It splits into
    // 900 and 100, and the keys without a root are simply absent from the map.
    for (int64_t i = 0; i < 1000; ++i) keys.push_back(fk("a") + i);
    StatementLog log(c());
    const auto map = source_ids_for_fks(c(), keys);
    EXPECT_EQ(log.placeholders_of("SELECT SOURCE_FK, SOURCE_ID FROM PAPER_ROOTS"), (std::vector<size_t>{900, 100}));
    EXPECT_EQ(map, (std::map<int64_t, std::string>{{fk("a"), "a"}, {fk("b"), "b"}}));
}

}  // namespace
}  // namespace norvex::core
