/*
 * Checks parse_extracted_json with a round trip through to_json and then a table of texts, where
 * nullopt marks an answer that must be refused as a whole.
 */
#include "core/sources/source_paper.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace norvex::core {
namespace {

TEST(Extracted, WorkerAnswersAreReadStrictly) {
    Extracted full{"T", "A; B", "10.1/x", "2101.00001v2", 2021};
    EXPECT_EQ(parse_extracted_json(base::to_compact(full.to_json())), full);

    struct Case {
        const char* text;
        std::optional<Extracted> want;
    };
    // Missing and null fields both come out empty, and unknown keys are ignored, even with
    // duplicates inside. A repeated known key is refused, as is a year outside int32: 2147483648
    // is one past the maximum.
    const Case cases[] = {
        {R"( {"year": 1999, "title": "T"} )", Extracted{"T", {}, {}, {}, 1999}},
        {R"({"title": null, "other": [1, {"x": 1, "x": 2}]})", Extracted{}},
        {R"(["T", null, null, "2101.00001", null])", Extracted{"T", {}, {}, "2101.00001", {}}},
        {R"({"year": -2147483648})", Extracted{{}, {}, {}, {}, INT32_MIN}},
        {R"({"title": "a", "title": "b"})", std::nullopt},
        {R"({"year": 2021.0})", std::nullopt},
        {R"({"year": "2021"})", std::nullopt},
        {R"({"year": 2147483648})", std::nullopt},
        {R"({"doi": 10})", std::nullopt},
        {R"(["T", null, null, null])", std::nullopt},
        {R"({"title": "T"} x)", std::nullopt},
        {R"("T")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_extracted_json(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace norvex::core
