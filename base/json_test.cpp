#include "base/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvex::base;

TEST(Json, WritersKeepKeyOrderAndLayout) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({"x/é", 2.5});
    v["n"] = Json::object();
    EXPECT_EQ(to_compact(v), R"({"b":1,"a":["x/é",2.5],"n":{}})");
    EXPECT_EQ(to_pretty(v), "{\n  \"b\": 1,\n  \"a\": [\n    \"x/é\",\n    2.5\n  ],\n  \"n\": {}\n}");
    EXPECT_EQ(to_pretty(Json::object()), "{}");
    EXPECT_EQ(to_compact(Json("\x01\"\\\n")), R"("\u0001\"\\\n")");
}

TEST(Json, ParseErrorsNameReasonAndPosition) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {Case{"", "EOF while parsing a value at line 1 column 0"},
                          Case{"[1,", "EOF while parsing a value at line 1 column 3"},
                          Case{"[] x", "trailing characters at line 1 column 4"}}) {
        try {
            parse_json(c.text);
            ADD_FAILURE() << c.text;
        } catch (const JsonError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
    EXPECT_EQ(parse_json(" [\"a\"]\n\t").size(), 1u);
}

TEST(Json, IntegersAndFloatsStayApart) {
    EXPECT_EQ(json_i64(parse_json("1024")), 1024);
    EXPECT_EQ(json_i64(parse_json("-5")), -5);
    EXPECT_EQ(json_i64(parse_json("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(json_i64(parse_json("9223372036854775808")), std::nullopt);
    EXPECT_EQ(json_i64(parse_json("1024.0")), std::nullopt);
    EXPECT_EQ(json_i64(parse_json("\"1\"")), std::nullopt);
    EXPECT_EQ(json_i64(parse_json("true")), std::nullopt);
    // a float read back is written as a float
    EXPECT_EQ(to_compact(parse_json("[1024.0,1]")), "[1024.0,1]");
}

TEST(Json, MemberReadersTolerateOtherShapes) {
    const Json v = parse_json(R"({"t": "x", "n": 1, "z": null})");
    EXPECT_EQ(*json_text_member(v, "t"), "x");
    EXPECT_EQ(json_member(v, "n")->get<int>(), 1);
    EXPECT_TRUE(json_member(v, "z")->is_null());
    EXPECT_EQ(json_text_member(v, "n"), nullptr);
    EXPECT_EQ(json_member(v, "missing"), nullptr);
    EXPECT_EQ(json_member(parse_json("[1]"), "t"), nullptr);
    EXPECT_EQ(json_text_member(parse_json("\"t\""), "t"), nullptr);
    EXPECT_EQ(json_or_null(std::optional<int>()), nullptr);
    EXPECT_EQ(json_or_null(std::optional<int>(3), [](int i) { return i * 2; }), 6);
}

}  // namespace
