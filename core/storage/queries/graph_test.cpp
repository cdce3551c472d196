#include "core/storage/queries/graph.hpp"

#include <gmock/gmock.h>

#include "base/json.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/query_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using testing::error_of;

class GraphTest : public testing::StoreTest {
protected:
    void add(const std::string& id, std::vector<std::string> authors, std::vector<std::string> tags,
             std::string category = "cs.LG") {
        auto p = paper(id, 1, "Title " + id);
        p.authors = std::move(authors);
        p.tags = std::move(tags);
        p.category = std::move(category);
        insert_paper(c(), p);
    }
    int64_t fk(const std::string& id) { return count("SELECT SOURCE_FK FROM PAPER_ROOTS WHERE SOURCE_ID = ?", id); }
    static std::vector<std::string> edge_texts(const GraphView& g) {
        std::vector<std::string> out;
        for (const auto& e : g.edges) out.push_back(e.source + ">" + e.target);
        return out;
    }
};

TEST_F(GraphTest, EmptyLibraryStillListsProjectsAndCategories) {
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR, STATUS) VALUES (2, 'b', 255, 'active'), (1, 'a', NULL, 'active'),"
             " (3, 'c', 1, 'archived'), (4, 'd', 1, 'deleted')");
    const auto g = build_graph_view(c(), false);
    EXPECT_TRUE(g.papers.empty() && g.authors.empty() && g.tags.empty() && g.edges.empty() && g.categories.empty());
    EXPECT_EQ(base::to_compact(g.to_json()),
              R"({"papers":[],"authors":[],"tags":[],"edges":[],"categories":[],"projects":[)"
              R"({"id":1,"name":"a","color":"#5b8dee","tags":[],"on_graph":false},)"
              R"({"id":2,"name":"b","color":"#0000ff","tags":[],"on_graph":false}]})");
}

TEST_F(GraphTest, NodesEdgesAndTheirOrder) {
    add("arxiv:1", {"Ada Lovelace", "Alan Turing", "ada lovelace"}, {"ML", " ml ", "", "Vision"});
    add("arxiv:2", {"Alan Turing"}, {"été", "  Unlisted "}, "math.CO");
    add("arxiv:3", {"Grace Hopper"}, {"unlisted"});
    add("arxiv:4", {"Only Hidden"}, {"Hidden"});
    add("arxiv:5", {"Alan Turing"}, {"trashed"});
    c().exec(R"(
        -- the author twice on one paper: ada lovelace matched Ada Lovelace ignoring case
        INSERT INTO TAG (TAG) VALUES ('Été');
        DELETE FROM PAPER_TO_TAG WHERE TAG_FK IN (SELECT TAG_FK FROM TAG WHERE TAG IN ('unlisted', '  Unlisted '));
        DELETE FROM TAG WHERE TAG IN ('unlisted', '  Unlisted ');
        UPDATE PAPER_META SET PUBLISHED = '0001-01-01' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:1');
        UPDATE PAPER_META SET PUBLISHED = '' WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:3');
        UPDATE PAPER SET HAS_PDF = 1 WHERE SOURCE_ID = 'arxiv:2';
        DELETE FROM PAPER_META WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:4');
        UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:5';
        INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR) VALUES (9, 'nine', 16777215), (8, 'eight', -1);
        INSERT INTO TAG (TAG) VALUES ('Reading-List');
        INSERT INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT 9, TAG_FK FROM TAG WHERE TAG IN ('Reading-List', 'ML');
    )");
    c().execute("INSERT INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (9, ?), (8, ?), (9, ?)", fk("arxiv:1"),
                fk("arxiv:1"), fk("arxiv:3"));
    const auto g = build_graph_view(c(), false);

    ASSERT_EQ(g.papers.size(), 3u);  // arxiv:4 has no metadata row, arxiv:5 is trashed
    const auto& p1 = g.papers[0];
    EXPECT_EQ(p1.id, std::to_string(fk("arxiv:1")));
    EXPECT_EQ(p1.tags, (std::vector<std::string>{"ML", "Vision"}));
    EXPECT_EQ(p1.tag_keys, (std::vector<std::string>{"ml", "vision"}));
    EXPECT_EQ(p1.author_keys, (std::vector<std::string>{"ada lovelace", "alan turing"}));
    EXPECT_EQ(p1.project_ids, (std::vector<int64_t>{8, 9}));
    EXPECT_FALSE(p1.published);
    EXPECT_FALSE(g.papers[2].published);
    EXPECT_EQ(g.papers[1].published, "2024-01-15");
    EXPECT_TRUE(g.papers[1].has_pdf);
    // été is the later of the two labels in byte order; the unlisted tag keeps the first
    // paper's own trimmed text, while each paper shows its own.
    EXPECT_EQ(g.papers[1].tags, (std::vector<std::string>{"été", "Unlisted"}));
    EXPECT_EQ(g.papers[2].tags, std::vector<std::string>{"unlisted"});

    const std::string f1 = p1.id, f2 = g.papers[1].id, f3 = g.papers[2].id;
    std::vector<std::string> authors;
    for (const auto& a : g.authors) authors.push_back(a.label + ":" + std::to_string(a.paper_count));
    EXPECT_EQ(authors, (std::vector<std::string>{"Ada Lovelace:1", "Alan Turing:2", "Grace Hopper:1"}));
    const std::string ada = g.authors[0].id, alan = g.authors[1].id, grace = g.authors[2].id;
    EXPECT_THAT(ada, ::testing::StartsWith("author::"));
    EXPECT_EQ(edge_texts(g), (std::vector<std::string>{f1 + ">tag::ml", f1 + ">tag::vision", f1 + ">" + ada, f1 + ">" + alan,
                                                       f2 + ">tag::été", f2 + ">tag::unlisted", f2 + ">" + alan,
                                                       f3 + ">tag::unlisted", f3 + ">" + grace}));
    std::vector<std::string> tags;
    for (const auto& t : g.tags) tags.push_back(t.id + "=" + t.label + ":" + std::to_string(t.paper_count));
    EXPECT_EQ(tags, (std::vector<std::string>{"tag::ml=ML:1", "tag::unlisted=Unlisted:2", "tag::vision=Vision:1",
                                              "tag::été=été:1"}));
    EXPECT_EQ(g.categories, (std::vector<std::string>{"cs.LG", "math.CO"}));

    ASSERT_EQ(g.projects.size(), 2u);
    EXPECT_EQ(g.projects[0].color, "#ffffffff");
    EXPECT_EQ(g.projects[1].color, "#ffffff");
    EXPECT_EQ(g.projects[1].tags, std::vector<std::string>{"ML"});
    EXPECT_TRUE(g.projects[0].on_graph && g.projects[1].on_graph);

    const auto j = g.to_json();
    EXPECT_EQ(base::to_compact(j["papers"][0]["published"]), "null");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["papers"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_fk", "source_id", "label", "category", "tags", "tag_keys",
                                              "has_pdf", "published", "url", "doi", "summary", "project_ids",
                                              "author_keys"}));
}

TEST_F(GraphTest, SingleAuthorsCanBeLeftOutAndBadTagsFailTheBuild) {
    add("arxiv:1", {"Busy", "Once"}, {});
    add("arxiv:2", {"Busy"}, {});
    const auto g = build_graph_view(c(), true);
    ASSERT_EQ(g.authors.size(), 1u);
    EXPECT_EQ(g.authors[0].label, "Busy");
    EXPECT_EQ(g.papers[0].author_keys, std::vector<std::string>{"busy"});
    EXPECT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(build_graph_view(c(), false).authors.size(), 2u);

    c().exec("UPDATE PAPER_META SET TAGS = 'not json' WHERE PAPER_ID = (SELECT MIN(PAPER_ID) FROM PAPER)");
    EXPECT_EQ(error_of([&] { build_graph_view(c(), false); }).kind(), ServiceError::Internal);
}

}  // namespace
}  // namespace norvex::core
