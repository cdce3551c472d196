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

TEST(Json, TheDepthLimitCountsEveryArrayAndObject) {
    auto nested = [](std::size_t objects, std::size_t arrays) {
        std::string t;
        for (std::size_t i = 0; i < objects; ++i) t += "{\"k\":";
        t += std::string(arrays, '[') + std::string(arrays, ']');
        for (std::size_t i = 0; i < objects; ++i) t += "}";
        return t;
    };
    struct Case {
        std::string text;
        std::size_t limit;
        bool fits;
    };
    const std::vector<Case> cases = {
        {nested(0, 3), 3, true},      {nested(0, 4), 3, false}, {nested(2, 1), 3, true},
        {nested(3, 1), 3, false},     {"1", 0, true},           {"[]", 0, false},
        {nested(0, 1'000'000), 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.fits) {
            EXPECT_EQ(parse_json(c.text, c.limit), parse_json(c.text));
            continue;
        }
        try {
            parse_json(c.text, c.limit);
            ADD_FAILURE() << "parsed";
        } catch (const JsonError& e) {
            EXPECT_EQ(std::string(e.what()), "nested deeper than " + std::to_string(c.limit) + " levels");
        }
    }
    // Syntax errors read as without the limit.
    EXPECT_THROW(parse_json("[1,", 8), JsonError);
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

namespace writer {

// Writes `v` through the writer, member by member, as an answer writer would.
void write(JsonWriter& w, const Json& v) {
    if (v.is_object()) {
        w.begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            w.key(it.key());
            write(w, it.value());
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if (v.is_string()) {
        w.value(v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
        w.value(v.get<bool>());
    } else if (v.is_number_unsigned()) {
        w.value(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        w.value(v.get<int64_t>());
    } else {
        w.null();
    }
}

}  // namespace writer

// The streaming writer must give exactly the compact text of the same value: answers written
// with it replace answers that were written with to_compact.
TEST(JsonWriter, WritesWhatToCompactWrites) {
    const char* cases[] = {
        R"({"b":1,"a":["x/é",true,false,null],"n":{},"e":[]})",
        R"([])",
        R"({})",
        R"("just text")",
        R"(-9223372036854775808)",
        R"([18446744073709551615,0,-1])",
        R"({"nested":{"deeper":[{"k":[[],[{}]]}]},"after":"x"})",
        R"({"esc":"quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b bell \u0007 us \u001f del \u007f"})",
        R"({"unicode":"日本語 ü 😀 \u2028"})",
        R"({"key \"quoted\"\n":"v"})",
    };
    for (const char* text : cases) {
        const Json v = parse_json(text);
        JsonWriter w;
        writer::write(w, v);
        EXPECT_EQ(std::string(std::move(w).finish().view()), to_compact(v)) << text;
    }
}

// Clean text is skipped eight bytes at a time: every byte that must be escaped is found
// wherever it lies in or across those words, in texts of every length around them, and a
// byte just outside the escaped ranges is copied as it is; a text already checked as UTF-8 is
// escaped the same way.
TEST(JsonWriter, EscapesEveryByteThatNeedsItWhereverItLies) {
    std::vector<std::string> marks;
    for (int c = 0; c < 0x20; ++c) marks.emplace_back(1, static_cast<char>(c));
    for (const char* m : {"\"", "\\", " ", "!", "#", "[", "]", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"}) marks.emplace_back(m);
    for (const auto& mark : marks) {
        for (size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
            for (size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, mark);
                if (at + 3 < text.size()) text.insert(at + 3, mark);  // two in one word
                JsonWriter w;
                w.begin_array().value(text).checked_value(text).end_array();
                EXPECT_EQ(std::string(std::move(w).finish().view()), to_compact(Json::array({text, text})))
                    << "byte " << static_cast<int>(static_cast<unsigned char>(mark[0])) << " at " << at << " of "
                    << length;
            }
        }
    }
}

TEST(JsonWriter, TwoPieceTextsLargeAnswersAndMisuse) {
    JsonWriter w;
    w.begin_array().value("tag::", "ml \"x\"").value(std::optional<std::string>()).value(std::optional<int64_t>(7));
    // Far beyond the first buffer: the text must survive its growth.
    const std::string big(100'000, 'y');
    for (int i = 0; i < 40; ++i) w.value(big);
    w.end_array();
    JsonText text = std::move(w).finish();
    const Json back = parse_json(text.view());
    ASSERT_EQ(back.size(), 43u);
    EXPECT_EQ(back[0], "tag::ml \"x\"");
    EXPECT_TRUE(back[1].is_null());
    EXPECT_EQ(back[2], 7);
    EXPECT_EQ(back[42], big);
    // A large text moved over a small one, and a small over a large: each frees its own kind.
    JsonWriter small;
    small.value(1);
    JsonText kept = std::move(small).finish();
    JsonText moved = std::move(text);
    kept = std::move(moved);
    EXPECT_EQ(parse_json(kept.view()).size(), 43u);
    JsonWriter again;
    again.value(2);
    kept = std::move(again).finish();
    EXPECT_EQ(kept.view(), "2");

    // Text already written as JSON takes a value's place, commas and all.
    JsonWriter pieces;
    pieces.begin_array().json(R"({"source":"1"})").json("[]").begin_object().key("k").json("2").end_object().end_array();
    EXPECT_EQ(std::move(pieces).finish().view(), R"([{"source":"1"},[],{"k":2}])");

    EXPECT_THROW(JsonWriter().value(std::string_view("\xff")), JsonError);
    EXPECT_THROW(JsonWriter().begin_object().value(1), std::logic_error);
    EXPECT_THROW(JsonWriter().begin_array().key("k"), std::logic_error);
    EXPECT_THROW(JsonWriter().begin_object().end_array(), std::logic_error);
    JsonWriter open;
    open.begin_array();
    EXPECT_THROW(std::move(open).finish(), std::logic_error);
    EXPECT_THROW(JsonWriter().value(1).value(2), std::logic_error);
}
