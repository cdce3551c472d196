#include <gtest/gtest.h>

#include "server/routes/api_test_fixture.hpp"

namespace {

using norvex::server::Json;
using norvex::server::testing::ApiTest;
using norvex::server::testing::day;

class GraphRoutesTest : public ApiTest {};

TEST_F(GraphRoutesTest, WholeLibraryWithTheAuthorFilter) {
    EXPECT_EQ(ok("/api/graph").dump(), R"({"papers":[],"authors":[],"tags":[],"edges":[],"categories":[],"projects":[]})");

    add("arxiv:1", "One", day(2024, 1, 1));  // both by Ada Lovelace
    add("arxiv:2", "Two", day(2024, 1, 2));
    add("arxiv:3", "Gone", day(2024, 1, 3));
    db().execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES ('Solo')");
    db().execute("INSERT INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) SELECT PAPER_ID, ?1, 1 FROM PAPER "
                 "WHERE SOURCE_ID = 'arxiv:1'",
                 db().last_insert_rowid());
    ok("/api/papers/arxiv:1/tags", "POST", Json{{"tags", {"ML"}}});
    ok("/api/projects", "POST", Json{{"name", "Plain"}});
    const int64_t archived = ok("/api/projects", "POST", Json{{"name", "Old"}})["project"]["id"];
    ok("/api/projects/" + std::to_string(archived), "PATCH", Json{{"status", "archived"}});
    ok("/api/papers/arxiv:3", "DELETE");

    // Written while the library is read, and sent as it was written.
    EXPECT_TRUE(call("GET", "/api/graph").written());
    const Json g = ok("/api/graph");
    ASSERT_EQ(g["papers"].size(), 2u);  // the trashed paper is not drawn
    EXPECT_EQ(g["papers"][0]["id"], std::to_string(g["papers"][0]["source_fk"].get<int64_t>()));
    EXPECT_EQ(g["authors"].size(), 2u);
    EXPECT_EQ(g["tags"].dump(), R"([{"id":"tag::ml","key":"ml","label":"ML","paper_count":1}])");
    EXPECT_EQ(g["edges"].size(), 4u);  // one tag edge and two author edges on the first paper, one on the second
    ASSERT_EQ(g["projects"].size(), 1u);
    EXPECT_EQ(g["projects"][0]["color"], "#5b8dee");
    EXPECT_EQ(g["projects"][0]["on_graph"], false);

    // Only "1" and "true" drop the authors of a single paper; their papers stay.
    EXPECT_EQ(ok("/api/graph?exclude_single_authors=yes")["authors"].size(), 2u);
    const Json filtered = ok("/api/graph?exclude_single_authors=true");
    ASSERT_EQ(filtered["authors"].size(), 1u);
    EXPECT_EQ(filtered["authors"][0]["label"], "Ada Lovelace");
    EXPECT_EQ(filtered["authors"][0]["paper_count"], 2);
    EXPECT_EQ(filtered["papers"].size(), 2u);
    EXPECT_EQ(filtered["edges"].size(), 3u);
}

}  // namespace
