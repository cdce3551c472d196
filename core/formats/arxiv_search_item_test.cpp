/*
 * Checks the conversion of a paper to a search item, once with all fields filled and once without
 * date, URL and category.
 */
#include "core/formats/arxiv_search_item.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

using namespace norvex::core;
using namespace std::chrono;

TEST(ArxivSearchItem, CopiesFieldsAndNeverAnswersNull) {
    SourcePaper p;
    p.source_id = "arxiv:2401.12345";
    p.version = 3;
    p.title = "T";
    p.summary = "S";
    p.authors = {"A", "B"};
    p.published = sys_days{year{2024} / 1 / 9};
    p.url = "https://arxiv.org/abs/2401.12345v3";
    p.category = "cs.LG";
    // Comparing the compact text also fixes the order of the keys, so reordering the assignments
    // in to_json can fail this test.
    EXPECT_EQ(norvex::base::to_compact(to_arxiv_search_item(p).to_json()),
              R"({"source_id":"2401.12345","version":3,"title":"T","summary":"S","authors":["A","B"],)"
              R"("published":"2024-01-09","paper_url":"https://arxiv.org/abs/2401.12345v3",)"
              R"("primary_category":"cs.LG","entry_id":"arxiv:2401.12345"})");

    // 0001-01-01 is a valid date that stands for "no date", so it must come out as "".
    p.published = sys_days{year{1} / 1 / 1};
    p.url.reset();
    p.category.reset();
    auto item = to_arxiv_search_item(p);
    EXPECT_EQ(item.published, "");
    EXPECT_EQ(item.paper_url, "");
    EXPECT_EQ(item.primary_category, "");
}

}  // namespace
