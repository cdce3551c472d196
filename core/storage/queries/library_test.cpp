/*
 * Tests the library's reads and tagging on small stocked libraries where the expected order can be
 * worked out by hand. Some tests compare results, others look at the SQL itself: the ORDER BY
 * text, the statements that were run, and SQLite's query plan. Papers are inserted through the
 * store and then adjusted with direct SQL to reach states such as missing dates, trashed roots or
 * broken tag lists.
 */
#include "core/storage/queries/library.hpp"

#include "core/error/service_error.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/store_test_fixture.hpp"

namespace norvex::core {
namespace {

using namespace std::chrono;
using testing::StatementLog;
using testing::StoreTest;

class LibraryTest : public StoreTest {
protected:
    // Papers added in the order given, each with the given published text (NULL for none).
    void stock(const std::vector<std::pair<std::string, std::optional<std::string>>>& papers) {
        // The title also forms the source id, so titles within a library must differ, if only in
        // case, for each to be a paper of its own.
        for (const auto& [title, published] : papers) {
            insert_paper(c(), paper("arxiv:" + title, 1, title));
            // Must directly follow the insert: the highest PAPER_ID is taken to be the paper just
            // added.
            c().execute("UPDATE PAPER_META SET PUBLISHED = ? WHERE PAPER_ID = (SELECT MAX(PAPER_ID) FROM PAPER)",
                        published);
        }
    }
    std::vector<std::string> titles(const std::vector<PaperRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.title);
        return out;
    }
};

// The texts are pinned exactly because SQLite uses an index on an expression only where the
// query's expression matches the indexed one.
TEST(OrderBy, Texts) {
    EXPECT_EQ(order_by(PaperSort::Published, true), " ORDER BY published DESC, paper_id DESC");
    EXPECT_EQ(order_by(PaperSort::Published, false),
              " ORDER BY (published > '0001-01-01') DESC, published ASC, paper_id ASC");
    EXPECT_EQ(order_by(PaperSort::Added, false), " ORDER BY source_fk ASC, paper_id ASC");
    EXPECT_EQ(order_by(PaperSort::Title, true), " ORDER BY title COLLATE NOCASE DESC, paper_id DESC");
}

TEST_F(LibraryTest, SortsPutUndatedPapersLastBothWays) {
    // The titles stand in insertion order, which is what the Added sort must give back; "null" has
    // no date and "zero" the placeholder.
    stock({{"b", "2020-05-01"}, {"null", std::nullopt}, {"a", "2021-01-01"}, {"zero", "0001-01-01"},
           {"c", "2019-01-01"}});
    const auto all = [&](PaperSort s, bool desc) { return titles(list_latest_papers(c(), {}, 0, {}, s, desc)); };
    using V = std::vector<std::string>;
    // The placeholder is below the real dates but above NULL, so "zero" comes before "null" in
    // this direction, and the ascending order below must keep them that way.
    EXPECT_EQ(all(PaperSort::Published, true), (V{"a", "b", "c", "zero", "null"}));
    EXPECT_EQ(all(PaperSort::Published, false), (V{"c", "b", "a", "zero", "null"}));
    EXPECT_EQ(all(PaperSort::Added, false), (V{"b", "null", "a", "zero", "c"}));
    EXPECT_EQ(all(PaperSort::Added, true), (V{"c", "zero", "a", "null", "b"}));
}

TEST_F(LibraryTest, TitleTiesAndPaging) {
    // Three titles are equal without regard to case, so only paper_id separates them: insertion
    // order ascending, its reverse descending.
    stock({{"Same", "2020-01-01"}, {"same", "2020-01-01"}, {"alpha", "2020-01-01"}, {"SAME", "2020-01-01"}});
    using V = std::vector<std::string>;
    EXPECT_EQ(titles(list_latest_papers(c(), {}, 0, {}, PaperSort::Title, false)), (V{"alpha", "Same", "same", "SAME"}));
    EXPECT_EQ(titles(list_latest_papers(c(), {}, 0, {}, PaperSort::Title, true)), (V{"SAME", "same", "Same", "alpha"}));
    // The full order is alpha, Same, same, SAME; skipping one and taking two leaves the middle
    // pair.
    EXPECT_EQ(titles(list_latest_papers(c(), 2, 1, {}, PaperSort::Title, false)), (V{"Same", "same"}));
    EXPECT_EQ(titles(list_latest_papers(c(), {}, 3, {}, PaperSort::Title, false)), (V{"SAME"}));
    StatementLog log(c());
    // Project 7 need not exist, since only the statement text is looked at.
    list_latest_papers(c(), 10, 20, 7, PaperSort::Title, false);
    // This call asks for a remembered order before it runs its statement; the count of three below
    // shows that asking logs no statement of its own.
    list_latest_papers(c(), {}, 20, {}, PaperSort::Title, false);
    list_latest_papers(c(), {}, 0, {}, PaperSort::Title, false);
    ASSERT_EQ(log.statements().size(), 3u);
    EXPECT_NE(log.statements()[0].find("WHERE source_fk IN (SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = ?) "
                                       "ORDER BY title COLLATE NOCASE ASC, paper_id ASC LIMIT ? OFFSET ?"),
              std::string::npos);
    EXPECT_NE(log.statements()[1].find("paper_id ASC LIMIT -1 OFFSET ?"), std::string::npos);
    // With neither limit nor offset the text ends at the sort keys, with no LIMIT clause.
    EXPECT_TRUE(log.statements()[2].ends_with("paper_id ASC"));
}

TEST_F(LibraryTest, EverySortedPageWalksAnIndex) {
    // Two papers are enough, because EXPLAIN QUERY PLAN reports how SQLite would run the statement
    // without running it.
    stock({{"a", "2020-01-01"}, {"b", "2021-01-01"}});
    c().exec("INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (1, 'p')");
    for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
        for (bool desc : {false, true}) {
            for (std::optional<int64_t> project : {std::optional<int64_t>{}, std::optional<int64_t>{1}}) {
                std::string sql = std::string("EXPLAIN QUERY PLAN SELECT ") + PAPER_LIST_COLUMNS + " FROM latest_papers";
                if (project) sql += " WHERE source_fk IN (SELECT SOURCE_FK FROM PROJECT_TO_PAPER WHERE PROJECT_FK = 1)";
                sql += order_by(sort, desc) + " LIMIT 200 OFFSET 99800";
                auto st = c().prepare(sql);
                // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step; the steps
                // are joined so that one search covers the whole plan.
                std::string plan;
                while (st.step()) plan += st.row().get_text(3) + "\n";
                // A project page looks its members up and sorts just those, which is the cheaper
                // plan; only whole-library pages must never sort the library.
                if (!project) {
                    // A temporary B-tree for ORDER BY means the rows are collected and sorted
                    // before the first one can be returned.
                    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << sql << "\n" << plan;
                    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
                }
            }
        }
    }
}

TEST_F(LibraryTest, GetPaperByEveryReference) {
    insert_paper(c(), paper("arxiv:2401.00001", 1, "v1"));
    insert_paper(c(), paper("arxiv:2401.00001", 2, "v2"));
    const auto title = [](const std::optional<PaperRow>& r) { return r ? r->title : std::string("-"); };
    // The reference is found without its "arxiv:" prefix and with blanks around it; with no
    // version given it yields the latest.
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_id(" 2401.00001 "))), "v2");
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_id("2401.00001", 0))), "v2");
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_id("2401.00001", 1))), "v1");
    // A version that does not exist gives none and does not fall back to the latest.
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_id("2401.00001", 7))), "-");
    const int64_t v1 = count("SELECT MIN(PAPER_ID) FROM PAPER");
    // Both versions hang on one root, so the query has a single row to return.
    const int64_t root = count("SELECT SOURCE_FK FROM PAPER_ROOTS");
    EXPECT_EQ(title(get_paper(c(), PaperRef::paper_id(v1))), "v1");
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_fk(root))), "v2");
    // The log starts here, so the count below covers just the lookup of the missing root.
    StatementLog log(c());
    EXPECT_EQ(title(get_paper(c(), PaperRef::source_fk(root + 1))), "-");
    EXPECT_EQ(log.statements().size(), 1u);  // no paper read for a missing root
    const auto row = get_paper(c(), PaperRef::paper_id(v1));
    EXPECT_FALSE(row->full_text);
}

TEST_F(LibraryTest, AddPaperTags) {
    auto p = paper("arxiv:t", 1);
    p.tags = std::vector<std::string>{"a", "c"};
    insert_paper(c(), paper("arxiv:t", 1));  // the older version carries no tags
    p.version = 2;
    insert_paper(c(), p);
    // The paper's own a and c stay in front, b is appended once although given twice, and A counts
    // as new because the comparison is exact.
    EXPECT_EQ(add_paper_tags(c(), "arxiv:t", {"b", "a", "b", "A"}), (std::vector<std::string>{"a", "c", "b", "A"}));
    // The older version, which had no tags, now holds the same list as the latest.
    EXPECT_EQ(texts("SELECT TAGS FROM PAPER_META ORDER BY PAPER_ID"),
              (std::vector<std::string>{R"(["a","c","b","A"])", R"(["a","c","b","A"])"}));
    // "a" and "A" share one tag, so each version links it twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PAPER_TO_TAG"), 8);
    try {
        // Tagging takes the source id as it stands, without the trimming and prefixing get_paper
        // allows, and the error repeats it with its blanks.
        add_paper_tags(c(), " t ", {"x"});
        FAIL();
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::PaperNotFound);
        EXPECT_EQ(e.display(), "Paper  t  not found");
    }
    // The stored list can no longer be parsed, so the merge fails after the transaction has begun;
    // the checks after it show that the transaction is closed and no tag was left behind.
    c().exec("UPDATE PAPER_META SET TAGS = 'not json'");
    EXPECT_THROW(add_paper_tags(c(), "arxiv:t", {"x"}), ServiceError);
    EXPECT_FALSE(c().in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAG WHERE TAG = 'x'"), 0);
}

TEST_F(LibraryTest, SmallReads) {
    insert_paper(c(), paper("arxiv:f", 1));
    c().exec("UPDATE PAPER_META SET FULL_TEXT = 'body'");
    EXPECT_EQ(full_text_for_version(c(), "arxiv:f", 1), "body");
    // The paper exists but this version does not, which gives none and no error.
    EXPECT_EQ(full_text_for_version(c(), "arxiv:f", 2), std::nullopt);

    insert_paper(c(), paper("arxiv:gone", 1));
    c().exec("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_ID = 'arxiv:gone'");
    // A thousand ids go out as chunks of 900 and 100, so the copies at 3 and 950 fall into
    // different statements and must still be reported once. The trashed paper at 5 must not be
    // reported at all.
    std::vector<std::string> ids(1000, "nope");
    ids[3] = "arxiv:f";
    ids[950] = "arxiv:f";
    ids[5] = "arxiv:gone";
    StatementLog log(c());
    EXPECT_EQ(saved_source_ids(c(), ids), std::vector<std::string>{"arxiv:f"});
    EXPECT_EQ(log.placeholders_of("SELECT DISTINCT source_id FROM papers"), (std::vector<size_t>{900, 100}));
    EXPECT_TRUE(saved_source_ids(c(), {}).empty());

    // Trimming also removes the no-break space, so the last entry is a repeat of "b", as "a " is
    // of "a".
    EXPECT_EQ(distinct_trimmed({"a", "a ", "", " \t", "b", "\u00a0b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace norvex::core
