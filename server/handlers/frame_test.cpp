/*
 * Pins the accepted integers and the exact 422 texts of the shared path and query checks,
 * comparing each refusal as a plain string.
 */
#include "server/handlers/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace norvex::server;

// Runs `f` and returns the 422 detail it throws ("" when it returns).
template <typename F>
std::string refusal(F&& f) {
    // No expected text is empty, so an input that is wrongly accepted yields "" and fails the
    // comparison.
    try {
        f();
        return "";
    } catch (const RouteError& e) {
        EXPECT_EQ(e.status, 422);
        return e.detail;
    }
}

TEST(FrameTest, NumericSegmentsFollowTheIntegerGrammar) {
    EXPECT_EQ(parse_int_segment("+12"), 12);
    EXPECT_EQ(parse_int_segment("-0"), 0);
    EXPECT_EQ(parse_int_segment("-9223372036854775808"), INT64_MIN);
    // 9223372036854775808 is one above INT64_MAX and is refused, not clamped, while its negative
    // is INT64_MIN and passes above. The last case checks that quote, backslash and newline are
    // escaped in the message.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"12a", R"(Invalid path parameter: "12a")"},
        {"", R"(Invalid path parameter: "")"},
        {"+", R"(Invalid path parameter: "+")"},
        {"-", R"(Invalid path parameter: "-")"},
        {"9223372036854775808", R"(Invalid path parameter: "9223372036854775808")"},
        {"a\"b\\c\n", R"(Invalid path parameter: "a\"b\\c\n")"},
    };
    for (const auto& [segment, detail] : refused)
        EXPECT_EQ(refusal([&] { parse_int_segment(segment); }), detail) << segment;
}

TEST(FrameTest, VersionAndPositiveQueryIntegers) {
    EXPECT_EQ(query_version(QueryMap{}), std::nullopt);
    EXPECT_EQ(query_version(QueryMap{{"version", "3"}}), 3);
    // The empty string is a parameter that is present without a value, unlike the empty map above.
    for (const char* bad : {"0", "-1", "x", ""})
        EXPECT_EQ(refusal([&] { query_version(QueryMap{{"version", bad}}); }), "version must be an integer >= 1") << bad;
    EXPECT_EQ(query_positive_int(QueryMap{{"from", "+2"}}, "from"), 2);
    EXPECT_EQ(refusal([] { query_positive_int(QueryMap{}, "from"); }), "from must be an integer >= 1");
}

}  // namespace
