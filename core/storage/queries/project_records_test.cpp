/*
 * Runs the project queries against a store seeded with three projects, one per status, and checks
 * decoded rows, paper and tag order, key chunking, status words and filters. Where the shape of
 * the SQL matters, a StatementLog is set up before the call and asked for the placeholder counts
 * of the statements containing a given fragment.
 */
#include "core/storage/queries/project_records.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"
#include "core/storage/queries/project_list.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::StatementLog;
using testing::StoreTest;

// Seeds data whose gaps are deliberate test cases: project 1 links papers 12, 11, 10 in that order
// with 11 deleted, project 2 links just the deleted paper, and project 3 has none. Tag 3 has a
// NULL label, and 'zeta' is inserted before 'Alpha' so that label order differs from key order.
class ProjectsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        c().exec(R"(
            INSERT INTO PROJECT (PROJECT_FK, NAME, DESCRIPTION, COLOR, STATUS, ARCHIVED_AT) VALUES
                (1, 'one', NULL, 255, 'active', NULL),
                (2, 'two', 'd', NULL, 'archived', '2024-03-01T10:00:00.5'),
                (3, 'three', '', -1, 'deleted', NULL);
            INSERT INTO PAPER_ROOTS (SOURCE_FK, SOURCE_ID, STATUS) VALUES (10, 'a', 'active'), (11, 'b', 'deleted'),
                (12, 'c', 'active');
            INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (1, 12), (1, 11), (1, 10), (2, 11);
            INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 'zeta'), (2, 'Alpha'), (3, NULL);
            INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) VALUES (1, 1), (1, 2), (1, 3), (3, 1);
        )");
    }
};

TEST_F(ProjectsTest, RowsAndTheirActivePapers) {
    const auto one = get_project_row(c(), 1, true);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->name, "one");
    // The stored description is NULL and decodes to an empty string.
    EXPECT_EQ(one->description, "");
    EXPECT_EQ(one->color, 255);
    EXPECT_EQ(one->source_fks, (std::vector<int64_t>{12, 10}));  // link order, trashed left out
    // Without the papers flag the list stays empty although project 1 has active papers.
    EXPECT_TRUE(get_project_row(c(), 1, false)->source_fks.empty());
    const auto two = get_project_row(c(), 2, true);
    EXPECT_EQ(two->status, ProjectStatus::Archived);
    EXPECT_TRUE(two->archived_at);
    EXPECT_TRUE(two->source_fks.empty());
    EXPECT_FALSE(get_project_row(c(), 9, true));
    // Project 3 is deleted and still counts as existing.
    EXPECT_TRUE(project_exists(c(), 3));
    EXPECT_FALSE(project_exists(c(), 9));

    const auto papers = load_project_source_fks(c(), {1, 2, 3});
    EXPECT_EQ(papers.size(), 1u);  // projects without active papers have no entry

    // A capital letter is enough to make the stored word unknown to the decoder.
    c().exec("UPDATE PROJECT SET STATUS = 'Active' WHERE PROJECT_FK = 1");
    try {
        get_project_row(c(), 1, false);
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.display(), "unknown project status \"Active\"");
    }
}

TEST_F(ProjectsTest, KeyListsAreChunked) {
    std::vector<int64_t> keys;
    for (int64_t i = 1; i <= 1000; ++i) keys.push_back(i);
    StatementLog log(c());
    load_project_source_fks(c(), std::vector<int64_t>(keys.begin(), keys.begin() + 901));
    // 901 keys are one more than a chunk holds, which gives statements of 900 and 1 placeholders.
    EXPECT_EQ(log.placeholders_of("FROM PROJECT_TO_PAPER p2p"), (std::vector<size_t>{900, 1}));
    const auto tags = load_project_tags(c(), keys);
    EXPECT_EQ(log.placeholders_of("JOIN PROJECT_TO_TAG ptt"), (std::vector<size_t>{900, 100}));
    // Results from both chunks land in one map. Project 1 has its labels sorted and its NULL one
    // dropped, and keys without tags have no entry.
    EXPECT_EQ(tags, (std::map<int64_t, std::vector<std::string>>{{1, {"Alpha", "zeta"}}, {3, {"zeta"}}}));
}

TEST_F(ProjectsTest, ParseStatus) {
    EXPECT_EQ(parse_project_status("archived"), ProjectStatus::Archived);
    // The second word shows the quoting: text holding an apostrophe is put in double quotes in the
    // message.
    const std::pair<const char*, const char*> refused[] = {
        {"Active", "Invalid status 'Active'. Use 'active', 'archived', or 'deleted'."},
        {"it's", "Invalid status \"it's\". Use 'active', 'archived', or 'deleted'."},
    };
    for (const auto& [word, message] : refused) {
        try {
            parse_project_status(word);
            FAIL() << word;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.kind(), ServiceError::Validation);
            EXPECT_EQ(e.display(), message);
        }
    }
}

TEST_F(ProjectsTest, ListingFilters) {
    // Listing promises no order, so keys are sorted before comparing.
    auto ids_of = [](const std::vector<ProjectRow>& rows) {
        std::vector<int64_t> ids;
        for (const auto& r : rows) ids.push_back(*r.project_fk);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // An empty id list behaves like an absent one.
    EXPECT_EQ(ids_of(list_projects(c(), {std::vector<int64_t>{}, std::nullopt})), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(ids_of(list_projects(c(), {std::nullopt, ProjectStatus::Deleted})), std::vector<int64_t>{3});
    StatementLog log(c());
    // Id 7 does not exist and project 3 is deleted, so project 1 alone meets both conditions.
    const auto rows = list_projects(c(), {std::vector<int64_t>{1, 3, 7}, ProjectStatus::Active});
    EXPECT_EQ(log.placeholders_of("(PROJECT_FK IN (?,?,?) AND STATUS = ?)").size(), 1u);
    ASSERT_EQ(ids_of(rows), std::vector<int64_t>{1});
    EXPECT_EQ(rows[0].tags, (std::vector<std::string>{"Alpha", "zeta"}));
    EXPECT_EQ(rows[0].source_fks, (std::vector<int64_t>{12, 10}));

    // Answers resolve the papers of all projects in one batch; a root that is gone is left out.
    auto with_gone = rows;
    // No root has key 99, so it is sent in the query but yields no source id.
    with_gone[0].source_fks.push_back(99);
    StatementLog roots(c());
    const auto answers = resolve_project_papers(c(), with_gone);
    // One statement with three placeholders: 12, 10 and 99.
    EXPECT_EQ(roots.placeholders_of("FROM PAPER_ROOTS WHERE SOURCE_FK IN"), std::vector<size_t>{3});
    EXPECT_EQ(answers[0].source_ids, (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(answers[0].project.color, 255);
}

TEST(ProjectSql, StatusFilterAndPlaceholders) {
    EXPECT_EQ(in_list_placeholders(3), "?,?,?");
    auto f = status_filter_clause("deleted");
    EXPECT_EQ(f.text, "STATUS = ?");
    ASSERT_EQ(f.params.size(), 1u);
    EXPECT_EQ(std::get<std::string>(f.params[0]), "deleted");
}

}  // namespace
}  // namespace norvex::core
