/*
 * Checks the tag queries against a fixture database reached through one shared connection, c().
 * Papers get their tags from the label list stored with a version, projects from PROJECT_TO_TAG
 * rows. The tests store papers with insert_paper and use raw SQL for states such as trashed
 * papers, unlabelled tags and fixed keys. Many cases turn on letter case: labels match ignoring
 * ASCII case, yet come back as first stored.
 */
#include "core/storage/queries/tags.hpp"

#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class TagStoreTest : public testing::StoreTest {
protected:
    // Stores one version of a paper with its own tag list. Calling it again with the same id and a
    // higher version gives a paper whose lists differ from version to version.
    void tagged(const std::string& id, std::vector<std::string> tags, int64_t version = 1) {
        auto p = paper(id, version);
        p.tags = std::move(tags);
        insert_paper(c(), p);
    }
};

TEST_F(TagStoreTest, ListingCountsActivePapersAndHidesTheReadingListTag) {
    tagged("arxiv:1", {"graph", "ML"});
    tagged("arxiv:1", {"graph"}, 2);  // a second version of the same paper counts once
    tagged("arxiv:2", {"graph"});
    tagged("arxiv:3", {"trashed"});
    // The added tags have no papers. 'Reading-List' must be hidden despite its capitals and the
    // NULL label left out, while the other three are listed with zero.
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:3';"
             "INSERT INTO TAG (TAG) VALUES ('unused'), ('Reading-List'), (NULL), ('Zeta'), ('alpha');");
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& t : list_tags_with_counts(c())) got.emplace_back(t.label, t.paper_count);
    // Byte order puts capitals first, hence "Zeta" before "alpha". "ML" still counts 1 although
    // version 2 of arxiv:1 was stored without it, and "trashed" drops to 0 with its only paper.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                       {"ML", 1}, {"Zeta", 0}, {"alpha", 0}, {"graph", 2}, {"trashed", 0}, {"unused", 0}}));
}

TEST_F(TagStoreTest, FindAndCreateIgnoreAsciiCase) {
    const int64_t graph = create_tag(c(), "Graph");
    EXPECT_EQ(create_tag(c(), "graph"), graph);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG"), 1);
    EXPECT_FALSE(c().in_transaction());

    const auto by_id = find_tag(c(), TagKey::id(graph));
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->tag_fk, graph);
    EXPECT_EQ(by_id->label, "Graph");
    // Only one tag exists, so the next key is sure to be unused.
    EXPECT_FALSE(find_tag(c(), TagKey::id(graph + 1)));

    EXPECT_EQ(find_tag(c(), TagKey::label("GRAPH"))->label, "Graph");
    EXPECT_FALSE(find_tag(c(), TagKey::label(std::nullopt)));
    // The reading-list tag can be created like any other, but a lookup by label must not reveal it
    // in any letter case.
    create_tag(c(), "reading-list");
    EXPECT_FALSE(find_tag(c(), TagKey::label("READING-LIST")));
}

TEST_F(TagStoreTest, DetailFindsPapersByTheirLatestTagListAndProjectsOfAnyStatus) {
    tagged("arxiv:1", {"Ml"});
    tagged("arxiv:2", {"ml", "x"});
    tagged("arxiv:3", {"ml"});
    tagged("arxiv:3", {"other"}, 2);  // only the latest version's list counts
    tagged("arxiv:4", {"ML"});
    // The first insert stored the label as "Ml", which is the spelling the SQL below looks for.
    // Project 9 gets no tag link, so it must stay out of the result.
    c().exec(R"(
        UPDATE PAPER_META SET PUBLISHED = '2020-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:4');
        UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:2';
        INSERT INTO PROJECT (PROJECT_FK, NAME, STATUS) VALUES (7, 'gone', 'deleted'), (3, 'live', 'active'), (9, 'plain', 'active');
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT 7, TAG_FK FROM TAG WHERE TAG = 'Ml';
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT 3, TAG_FK FROM TAG WHERE TAG = 'Ml';
        INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) SELECT 3, SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = 'arxiv:1';
    )");
    const auto detail = get_tag_detail(c(), "ml");
    EXPECT_EQ(detail.label, "Ml");  // as stored
    std::vector<std::string> ids;
    for (const auto& p : detail.papers) ids.push_back(p.source_id);
    // arxiv:2 is missing because it is trashed, and arxiv:3 because its version 2 lists only
    // "other".
    EXPECT_EQ(ids, (std::vector<std::string>{"arxiv:1", "arxiv:4"}));  // newest published first
    ASSERT_EQ(detail.projects.size(), 2u);
    EXPECT_EQ(detail.projects[0].project.project_fk, 3);
    EXPECT_EQ(detail.projects[0].source_ids, std::vector<std::string>{"arxiv:1"});
    EXPECT_EQ(detail.projects[1].project.status, ProjectStatus::Deleted);

    const auto missing = get_tag_detail(c(), "x");
    EXPECT_EQ(missing.label, "x");  // the tag exists only in a trashed paper's list
    EXPECT_TRUE(missing.papers.empty());
    const auto unknown = get_tag_detail(c(), "nothing");
    EXPECT_EQ(unknown.label, "nothing");
    EXPECT_TRUE(unknown.projects.empty());
}

TEST_F(TagStoreTest, ProjectTags) {
    c().exec(R"(
        INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (1, 'p'), (2, 'q');
        INSERT INTO TAG (TAG_FK, TAG) VALUES (10, 'b'), (11, 'a');
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) VALUES (1, 10), (1, 11);
    )");
    // Tag 'b' has the lower key and was linked first, so this result can only come from sorting by
    // label.
    EXPECT_EQ(project_tags(c(), 1), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(project_tags(c(), 2).empty());
}

TEST_F(TagStoreTest, GetOrCreateIgnoresAsciiCaseOnly) {
    c().exec("INSERT INTO TAG (TAG_FK, TAG) VALUES (1, 'ml')");
    // get_or_create_tag works inside the caller's transaction, so the test opens one itself.
    base::sql::Transaction tx(c());
    EXPECT_EQ(get_or_create_tag(c(), "ML"), 1);
    int64_t accented = get_or_create_tag(c(), "Élan");
    // É and é lie outside ASCII and are not folded together, so the two spellings are separate
    // tags.
    EXPECT_NE(get_or_create_tag(c(), "élan"), accented);
    auto keys = get_or_create_tags(c(), {"", "ml", " "});
    // Three labels give two keys: the empty one is skipped, while a single space counts as a label
    // and is kept untrimmed.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(get_or_create_tag(c(), " "), keys[1]);
    tx.rollback();
}

}  // namespace
}  // namespace norvex::core
