/*
 * Checks the walks over the library against plain SQL on the view: both sides are rendered as
 * compact JSON and compared as text. The fixture fills a generated library from a seed, view_page
 * asks the view, and json renders what the code under test returned. One test compares membership
 * and figures, one the pages of several seeds, and one keeps a single connection through a chain
 * of changes, to see that a remembered order is not served once the library has moved on. The last
 * test exercises KeySet alone.
 */
#include "core/storage/queries/latest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/testing/child.hpp"
#include "core/storage/queries/facets.hpp"
#include "core/storage/queries/library.hpp"
#include "core/storage/queries/mixed_library_test_support.hpp"
#include "core/storage/queries/store_test_fixture.hpp"
#include "core/storage/queries/versions.hpp"

namespace norvex::core {
namespace {

// Every read that replaced a pass over `latest_papers` gives what the view gives, on generated
// libraries with trashed roots, versions out of order and without metadata, papers with and
// without a PDF and roots whose versions name another root.
class LatestTest : public testing::StoreTest {
protected:
    // Runs the fixture's teardown and set-up again, so that one test body can go through several
    // seeds, each on a store set up afresh.
    void fill(uint64_t seed) {
        TearDown();
        SetUp();
        testing::fill_mixed_library(c(), 150, seed);
    }
    // The page as the view gives it.
    std::string view_page(PaperSort sort, bool desc, std::optional<int64_t> limit, int64_t offset) {
        auto st = c().prepare(fmt::format("SELECT {} FROM latest_papers{} LIMIT ? OFFSET ?", PAPER_LIST_COLUMNS,
                                          order_by(sort, desc)));
        // SQLite takes a LIMIT of -1 as no limit, so one statement with both placeholders serves
        // pages with and without one.
        st.bind_all(limit.value_or(-1), offset);
        // Made an array up front, so that a page past the end renders as [] and not as null.
        base::Json out = base::Json::array();
        while (st.step()) out.push_back(PaperRow::from_row(st.row()).to_json());
        return base::to_compact(out);
    }
    static std::string json(const std::vector<PaperRow>& rows) {
        base::Json out = base::Json::array();
        for (const auto& r : rows) out.push_back(r.to_json());
        return base::to_compact(out);
    }
};

TEST_F(LatestTest, MembershipCountsAndCategoriesAreTheViews) {
    for (uint64_t seed : {11u, 12u, 13u, 14u}) {
        fill(seed);
        const auto view_ids = c().query_values<int64_t>("SELECT paper_id FROM latest_papers");
        // A nearly empty view would let the comparisons below pass without testing much.
        ASSERT_GT(view_ids.size(), 50u);
        // Rows the view leaves out are there to be left out: older versions, trashed roots,
        // versions without metadata.
        ASSERT_LT(view_ids.size(), static_cast<size_t>(count("SELECT COUNT(*) FROM PAPER")));
        const auto latest = LatestVersions::read(c(), true);
        EXPECT_EQ(latest.size(), view_ids.size()) << seed;
        // With the sizes equal, finding each of the view's ids also rules out extra keys, as long
        // as the view lists an id once.
        for (int64_t id : view_ids) EXPECT_TRUE(latest.contains(id)) << seed << " " << id;

        const auto figures = latest_figures(c());
        EXPECT_EQ(figures.papers, count("SELECT COUNT(*) FROM latest_papers")) << seed;
        EXPECT_EQ(figures.with_pdf, count("SELECT COUNT(*) FROM latest_papers WHERE has_pdf <> 0")) << seed;
        // The vectors are compared element by element, so the figures must give the categories in
        // SQLite's order as well as without repeats.
        const auto categories = c().query_values<std::string>(
            "SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category");
        EXPECT_EQ(figures.categories, categories) << seed;
        EXPECT_EQ(list_categories(c()), categories) << seed;

        const auto stats = count_library(c());
        EXPECT_EQ(stats.paper_count, figures.papers);
        EXPECT_EQ(stats.pdf_count, figures.with_pdf);
        EXPECT_EQ(stats.category_count, categories.size());
        // The recent papers are the first ten in published order, newest first.
        EXPECT_EQ(json(stats.recent_papers), view_page(PaperSort::Published, true, 10, 0)) << seed;
    }
}

TEST_F(LatestTest, PagesAreTheViewsInEveryOrder) {
    for (uint64_t seed : {21u, 22u, 23u}) {
        fill(seed);
        for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
            for (bool desc : {false, true}) {
                for (auto [limit, offset] : {std::pair<std::optional<int64_t>, int64_t>{10, 0}, {7, 3}, {25, 40},
                                             {1000, 0}, {5, 200}, {std::nullopt, 30}, {0, 0}}) {
                    // An empty optional does not compare equal to 0, so only a limit of exactly 0
                    // takes the fixed answer; the unlimited page still asks the view.
                    const std::string want = limit == 0 ? "[]" : view_page(sort, desc, limit, offset);
                    const auto what = fmt::format("seed {} sort {} desc {} limit {} offset {}", seed, static_cast<int>(sort),
                                                  desc, limit.value_or(-1), offset);
                    // The walk, which deep pages take, at every offset, and the statement
                    // the short pages run.
                    EXPECT_EQ(json(walk_latest_page(c(), limit, offset, sort, desc)), want) << what;
                    // These offsets are all far below kWalkedPageOffset. At offset 0 the statement
                    // runs; above it the call first asks for a remembered order, which the walk
                    // just before may have left.
                    EXPECT_EQ(json(list_latest_papers(c(), limit, offset, std::nullopt, sort, desc)), want) << what;
                }
            }
        }
    }
}

// A deep page lists the library as it is when the page is read, never what an earlier walk
// learnt of it: every order is walked first, so the connection remembers them all, then the
// library changes (here, through another connection, from another process, inside a write that
// is rolled back) and every page is compared with the view again, at offsets around the ends
// and around the published order's undated runs.
TEST_F(LatestTest, RememberedPagesFollowEveryChange) {
    fill(31);
    auto check_pages = [&](const std::string& when) {
        // A NULL date makes both conditions below NULL, so it is in neither count: `undated` holds
        // just the dates at or below the placeholder. With three dated papers, one placeholder and
        // one NULL, n is 5, dated 3 and undated 1, and the NULL run starts at offset dated +
        // undated = 4.
        const int64_t n = count("SELECT COUNT(*) FROM latest_papers");
        const int64_t dated = count("SELECT COUNT(*) FROM latest_papers WHERE published > '0001-01-01'");
        const int64_t undated = count("SELECT COUNT(*) FROM latest_papers WHERE NOT published > '0001-01-01'");
        for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
            for (bool desc : {false, true}) {
                // Dated papers, placeholders and NULLs follow each other in that sequence in both
                // published directions, so the same offsets hit the ends of the runs either way.
                // From n on the page is empty.
                for (int64_t offset : {int64_t{0}, int64_t{1}, dated - 1, dated, dated + undated - 1, dated + undated,
                                       n - 2, n - 1, n, n + 3}) {
                    // Three rows from one before a boundary reach across it; no limit runs on to
                    // the end of the order.
                    for (std::optional<int64_t> limit : {std::optional<int64_t>{3}, std::optional<int64_t>{}}) {
                        const auto what = fmt::format("{}: sort {} desc {} limit {} offset {}", when,
                                                      static_cast<int>(sort), desc, limit.value_or(-1), offset);
                        const auto want = view_page(sort, desc, limit, offset);
                        EXPECT_EQ(json(walk_latest_page(c(), limit, offset, sort, desc)), want) << what;
                        // Shallow pages read a remembered order too.
                        EXPECT_EQ(json(list_latest_papers(c(), limit, offset, std::nullopt, sort, desc)), want) << what;
                    }
                }
            }
        }
    };
    // The lowest id of the view that meets the condition; "1" accepts the whole view. It is looked
    // up when a change is applied, so it sees what the earlier changes left.
    auto first_id = [&](const char* where) {
        return count(fmt::format("SELECT paper_id FROM latest_papers WHERE {} ORDER BY paper_id LIMIT 1", where));
    };
    // A second connection to the same file. Its commits are not c()'s own writes, so c() has to
    // notice them from the database.
    auto other = open_db(db_file());
    auto in_another_process = [&](const std::string& sql) {
        // The child opens its own connection, since an SQLite connection must not be carried
        // across a fork. A failing ASSERT here leaves only this lambda; the test goes on, marked
        // as failed.
        ASSERT_TRUE(norvex::testing::ran_in_child([&] { open_db(db_file()).exec(sql); }));
    };

    // `what` labels failures and also picks out the rolled-back write by its exact text further
    // down, so the two strings must be changed together.
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // Applied in this order to one library, each on top of what the earlier ones left.
    const std::vector<Change> changes = {
        {"a title renamed", [&] { c().execute("UPDATE PAPER SET TITLE = 'AAA first' WHERE PAPER_ID = ?", first_id("1")); }},
        {"a paper trashed",
         [&] {
             c().execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted' WHERE SOURCE_FK = (SELECT source_fk FROM "
                         "latest_papers WHERE paper_id = ?)",
                         first_id("published > '0001-01-01'"));
         }},
        {"a newer version, from another connection",
         [&] {
             const auto sid = *text("SELECT source_id FROM latest_papers ORDER BY paper_id DESC LIMIT 1");
             // Version 9 has to exceed the paper's other versions for the new row to take their
             // place in the view.
             other.execute("INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, SOURCE_FK) SELECT SOURCE_ID, 9, 'zz newest', "
                           "SOURCE_FK FROM PAPER WHERE SOURCE_ID = ? LIMIT 1",
                           sid);
             // The row enters the view only with this metadata. The key is read from `other`,
             // because SQLite keeps the last inserted rowid per connection.
             other.execute("INSERT INTO PAPER_META (PAPER_ID, PUBLISHED, AUTHORS) VALUES (?, '2031-05-05', '[]')",
                           other.last_insert_rowid());
         }},
        {"dates cleared, set to the placeholder and given, from another connection",
         [&] {
             // Once the first update has cleared a date, the same lookup finds the next dated
             // paper, so the first two updates touch different rows. The third then dates the
             // lowest paper whose date is NULL.
             other.execute("UPDATE PAPER_META SET PUBLISHED = NULL WHERE PAPER_ID = ?", first_id("published > '0001-01-01'"));
             other.execute("UPDATE PAPER_META SET PUBLISHED = '0001-01-01' WHERE PAPER_ID = ?",
                           first_id("published > '0001-01-01'"));
             other.execute("UPDATE PAPER_META SET PUBLISHED = '1999-07-04' WHERE PAPER_ID = ?", first_id("published IS NULL"));
         }},
        {"a newest version's metadata removed, from another process",
         [&] { in_another_process(fmt::format("DELETE FROM PAPER_META WHERE PAPER_ID = {}", first_id("1"))); }},
        {"a trashed paper restored, from another process",
         [&] {
             in_another_process("UPDATE PAPER_ROOTS SET STATUS = 'active' WHERE SOURCE_FK = (SELECT MIN(SOURCE_FK) "
                                "FROM PAPER_ROOTS WHERE STATUS = 'deleted')");
         }},
        {"a write rolled back",
         [&] {
             // A commit elsewhere first, so that the pages inside the write start from nothing.
             other.execute("INSERT INTO TAG (TAG) VALUES ('before the write')");
             // c() reads its own uncommitted rows, so the view and the walks are compared on a
             // library that no other connection sees.
             base::sql::Transaction tx(c());
             c().execute("UPDATE PAPER SET TITLE = '000 rolled back' WHERE PAPER_ID = ?", first_id("1"));
             c().execute("DELETE FROM PAPER_META WHERE PAPER_ID = ?", first_id("published IS NULL"));
             check_pages("inside the write");
             // Orders learnt inside the write describe rows that are gone from here on; the check
             // after this change would catch them being served.
             tx.rollback();
         }},
    };
    check_pages("walked first");
    for (const auto& change : changes) {
        for (auto sort : {PaperSort::Published, PaperSort::Added, PaperSort::Title}) {
            // Without a remembered order at this point, the pages after the change would be right
            // simply because nothing old was there to serve.
            ASSERT_TRUE(latest_order_remembered(c(), sort)) << "before " << change.what;
        }
        // The whole view rendered in title order, so that a renamed, removed or redated paper
        // shows as a different text.
        const std::string before = view_page(PaperSort::Title, false, std::nullopt, 0);
        change.apply();
        const bool changed = view_page(PaperSort::Title, false, std::nullopt, 0) != before;
        // The two flags must differ: a real change gives true against false, the rolled-back write
        // false against true. This also catches a change that silently matched no row.
        EXPECT_NE(changed, std::string(change.what) == "a write rolled back") << change.what;
        check_pages(change.what);
    }
}

TEST_F(LatestTest, KeySetsDenseAndSparse) {
    // Five keys with one repeat make four. Keys 63 and 64 lie on either side of a word boundary:
    // 64 is bit 0 of the second 64-bit word. The misses include a negative key and one far beyond
    // the last word.
    const KeySet dense({5, 1, 5, 64, 0});
    EXPECT_EQ(dense.size(), 4u);
    for (int64_t k : {0, 1, 5, 64}) EXPECT_TRUE(dense.contains(k)) << k;
    for (int64_t k : {-1, 2, 63, 65, 1'000'000}) EXPECT_FALSE(dense.contains(k)) << k;
    // A bit per key up to 2^40 would take 128 GiB, and -7 has no bit at all, so these keys need
    // the sorted list.
    const KeySet sparse({int64_t{1} << 40, -7, 3, 3});
    EXPECT_EQ(sparse.size(), 3u);
    for (int64_t k : {int64_t{1} << 40, int64_t{-7}, int64_t{3}}) EXPECT_TRUE(sparse.contains(k)) << k;
    for (int64_t k : {0, 4, -6}) EXPECT_FALSE(sparse.contains(k)) << k;
    // A default set is in the dense form with no words, so even key 0 must be answered without
    // reading one.
    EXPECT_FALSE(KeySet().contains(0));
}

}  // namespace
}  // namespace norvex::core
