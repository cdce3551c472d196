#include "core/storage/queries/latest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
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
    void fill(uint64_t seed) {
        TearDown();
        SetUp();
        testing::fill_mixed_library(c(), 150, seed);
    }
    // The page as the view gives it.
    std::string view_page(PaperSort sort, bool desc, std::optional<int64_t> limit, int64_t offset) {
        auto st = c().prepare(fmt::format("SELECT {} FROM latest_papers{} LIMIT ? OFFSET ?", PAPER_LIST_COLUMNS,
                                          order_by(sort, desc)));
        st.bind_all(limit.value_or(-1), offset);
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
        ASSERT_GT(view_ids.size(), 50u);
        // Rows the view leaves out are there to be left out: older versions, trashed roots,
        // versions without metadata.
        ASSERT_LT(view_ids.size(), static_cast<size_t>(count("SELECT COUNT(*) FROM PAPER")));
        const auto latest = LatestVersions::read(c(), true);
        EXPECT_EQ(latest.size(), view_ids.size()) << seed;
        for (int64_t id : view_ids) EXPECT_TRUE(latest.contains(id)) << seed << " " << id;

        const auto figures = latest_figures(c());
        EXPECT_EQ(figures.papers, count("SELECT COUNT(*) FROM latest_papers")) << seed;
        EXPECT_EQ(figures.with_pdf, count("SELECT COUNT(*) FROM latest_papers WHERE has_pdf <> 0")) << seed;
        const auto categories = c().query_values<std::string>(
            "SELECT DISTINCT category FROM latest_papers WHERE category IS NOT NULL ORDER BY category");
        EXPECT_EQ(figures.categories, categories) << seed;
        EXPECT_EQ(list_categories(c()), categories) << seed;

        const auto stats = count_library(c());
        EXPECT_EQ(stats.paper_count, figures.papers);
        EXPECT_EQ(stats.pdf_count, figures.with_pdf);
        EXPECT_EQ(stats.category_count, categories.size());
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
                    const std::string want = limit == 0 ? "[]" : view_page(sort, desc, limit, offset);
                    const auto what = fmt::format("seed {} sort {} desc {} limit {} offset {}", seed, static_cast<int>(sort),
                                                  desc, limit.value_or(-1), offset);
                    // The walk, which deep pages take, at every offset, and the statement
                    // the short pages run.
                    EXPECT_EQ(json(walk_latest_page(c(), limit, offset, sort, desc)), want) << what;
                    EXPECT_EQ(json(list_latest_papers(c(), limit, offset, std::nullopt, sort, desc)), want) << what;
                }
            }
        }
    }
}

TEST_F(LatestTest, KeySetsDenseAndSparse) {
    const KeySet dense({5, 1, 5, 64, 0});
    EXPECT_EQ(dense.size(), 4u);
    for (int64_t k : {0, 1, 5, 64}) EXPECT_TRUE(dense.contains(k)) << k;
    for (int64_t k : {-1, 2, 63, 65, 1'000'000}) EXPECT_FALSE(dense.contains(k)) << k;
    const KeySet sparse({int64_t{1} << 40, -7, 3, 3});
    EXPECT_EQ(sparse.size(), 3u);
    for (int64_t k : {int64_t{1} << 40, int64_t{-7}, int64_t{3}}) EXPECT_TRUE(sparse.contains(k)) << k;
    for (int64_t k : {0, 4, -6}) EXPECT_FALSE(sparse.contains(k)) << k;
    EXPECT_FALSE(KeySet().contains(0));
}

}  // namespace
}  // namespace norvex::core
