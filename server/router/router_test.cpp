/*
 * Checks the router from its text helpers up to whole requests. The first tests feed tables of
 * inputs to the splitting, decoding, number and pattern functions directly. The later ones send
 * requests through the dispatcher to a small route table, whose handlers echo their input, throw,
 * write text or put raw bytes into their answers. One helper builds each of those requests, so the
 * dispatch tests see just the method, path, body and result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/error/service_error.hpp"
#include "server/router/path.hpp"
#include "server/router/query.hpp"
#include "server/router/route.hpp"

namespace {

using namespace norvex::server;
using norvex::core::ServiceError;
using Strings = std::vector<std::string>;

// Decoding before splitting would make two segments of "a%2Fb"; here it stays one, "a/b", while
// the plain slash in "doi:10.1/x" does split. Paths made of slashes alone give no segments.
TEST(PathTest, SegmentsAreSplitBeforeTheyAreDecoded) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"/api/stats", {"api", "stats"}},
        {"api/stats", {"api", "stats"}},
        {"/api/stats/", {"api", "stats"}},
        {"//api//stats", {"api", "stats"}},
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"/api/tags/machine%20learning", {"api", "tags", "machine learning"}},
        {"/api/papers/arxiv%3A2401.00001", {"api", "papers", "arxiv:2401.00001"}},
        {"/api/papers/a%2Fb", {"api", "papers", "a/b"}},
        {"/api/papers/doi:10.1/x", {"api", "papers", "doi:10.1", "x"}},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(split_path_segments(path), expected) << path;
}

// In "%%41" the first "%" is not followed by two hexadecimal digits and stays, then "%41" becomes
// "A", giving "%A". "%e9" decodes to a lone lead byte, which is not UTF-8, so the three bytes EF
// BF BD of U+FFFD take its place.
TEST(PathTest, PercentDecodingNeverFails) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"%41", "A"},
        {"%4a%4A", "JJ"},
        {"a+b", "a+b"},
        {"abc%4", "abc%4"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%zz", "%zz"},
        {"%4z1", "%4z1"},
        {"%e9", "\xEF\xBF\xBD"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"x%e9y", "x\xEF\xBF\xBDy"},
    };
    for (const auto& [raw, decoded] : cases) EXPECT_EQ(percent_decode_segment(raw), decoded) << raw;
}

TEST(QueryTest, PiecesSplitAtTheirFirstEqualsAndTheLastRepeatWins) {
    const QueryMap q = parse_query("a=1&a=2&flag&q=a+b&x=1=2&&k%3Dy=v%26w&=e&sp=%20");
    // Nine pieces, one of them empty and one a repeat of "a", leave seven keys.
    EXPECT_EQ(q.size(), 7u);
    EXPECT_EQ(q.at("a"), "2");
    EXPECT_EQ(q.at("flag"), "");
    EXPECT_EQ(q.at("q"), "a+b");
    EXPECT_EQ(q.at("x"), "1=2");
    EXPECT_EQ(q.at("k=y"), "v&w");
    // "=e" is not an empty piece, so it is stored under the empty key.
    EXPECT_EQ(q.at(""), "e");
    EXPECT_EQ(q.at("sp"), " ");
    EXPECT_TRUE(parse_query("").empty());
    EXPECT_EQ(parse_query("&&a=1").size(), 1u);
}

// The range cases sit on both sides of each limit: 9223372036854775807 is read and one more is
// refused, and likewise one below the minimum. Blanks, fractions, exponents and a second sign are
// refused too, because only digits may follow the first sign.
TEST(QueryTest, IntegerAndFlagReaders) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> ints = {
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"12a", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"+-1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", -5},
        {"+12", 12},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, value] : ints) {
        EXPECT_EQ(parse_i64_text(text), value) << text;
        // The same text must give the same result when it comes through the map.
        EXPECT_EQ(query_param_i64(QueryMap{{"n", text}}, "n"), value) << text;
    }
    EXPECT_EQ(query_param_i64(QueryMap{}, "n"), std::nullopt);

    for (const char* yes : {"1", "true"}) EXPECT_TRUE(query_param_bool(QueryMap{{"f", yes}}, "f")) << yes;
    for (const char* no : {"TRUE", "True", "yes", "0", "", "false"})
        EXPECT_FALSE(query_param_bool(QueryMap{{"f", no}}, "f")) << no;
    EXPECT_FALSE(query_param_bool(QueryMap{}, "f"));
    EXPECT_EQ(query_param(QueryMap{{"Key", "v"}}, "key"), nullptr);
}

TEST(MatchTest, PatternsTakeWholeSegmentsAndOneJoinedTail) {
    struct Case {
        std::string pattern;
        Strings segments;
        std::optional<Strings> params;
    };
    // An empty list means a match without parameters, while nullopt means no match; the two must
    // not be confused when adding rows.
    const std::vector<Case> cases = {
        {"/api/stats", {"api", "stats"}, Strings{}},
        {"/api/stats", {"api", "Stats"}, std::nullopt},
        {"/api/stats", {"api", "stats", "x"}, std::nullopt},
        {"/api/papers/{source_id}", {"api", "papers", "a/b"}, Strings{"a/b"}},
        {"/api/papers/{source_id}", {"api", "papers"}, std::nullopt},
        {"/api/projects/{id}/papers/{source_id}", {"api", "projects", "1", "papers", "x"}, Strings{"1", "x"}},
        {"/api/trash/{source_id...}", {"api", "trash", "doi:10.1", "a", "b"}, Strings{"doi:10.1/a/b"}},
        {"/api/trash/{source_id...}", {"api", "trash", "arxiv:2401.00001"}, Strings{"arxiv:2401.00001"}},
        {"/api/trash/{source_id...}", {"api", "trash"}, std::nullopt},
        {"/api/trash/{source_id...}/restore", {"api", "trash", "doi:1", "x", "restore"}, Strings{"doi:1/x"}},
        {"/api/trash/{source_id...}/restore", {"api", "trash", "restore"}, std::nullopt},
        {"/api/trash/{source_id...}/restore", {"api", "trash", "x", "y"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string where = c.pattern;
        // Brackets show where each segment ends, since a segment may itself contain a slash, as
        // "a/b" does.
        for (const auto& s : c.segments) where += " [" + s + "]";
        EXPECT_EQ(match_path(c.pattern, c.segments), c.params) << where;
    }
}

// A small table whose handlers echo what they received, to watch the dispatcher.
Json echo(const RouteCall& call) {
    // Returns what the handler was given, so a test can check the decoding and matching by looking
    // at the answer.
    Json j = Json::object();
    j["params"] = call.params;
    Json q = Json::object();
    for (const auto& [k, v] : call.query()) q[k] = v;
    j["query"] = q;
    // The string "none" marks an absent body and keeps it apart from a body that is JSON null.
    j["body"] = call.body() ? *call.body() : Json("none");
    return j;
}
Json first_group(const RouteCall&) {
    return "first";
}
Json fails_service(const RouteCall& call) {
    // The id comes from the path, so the test can look for it in the message of the resulting
    // error.
    throw ServiceError::project_not_found(std::stoll(call.param(0)));
}
Json fails_route(const RouteCall&) {
    throw norvex::core::RouteError(409, "busy");
}
Json fails_other(const RouteCall&) {
    // Neither a route error nor a service error, so it lands in the dispatcher's general clause.
    throw std::runtime_error("disk on fire");
}
// Text a handler read from a file or a row, not from the request (whose segments the router
// has already decoded to valid UTF-8): the bytes "\\xNN" in the parameter stand for raw bytes.
std::string raw_bytes(const std::string& spelled) {
    std::string out;
    for (size_t i = 0; i < spelled.size(); ++i) {
        // An escape takes four characters, which must all be there; a shorter tail is copied as it
        // stands. For "a\xff" the match at i = 1 reads "ff" and appends the single byte 0xFF.
        if (spelled.compare(i, 2, "\\x") == 0 && i + 4 <= spelled.size()) {
            out += static_cast<char>(std::stoi(spelled.substr(i + 2, 2), nullptr, 16));
            // Three here and one from the loop step past the four characters.
            i += 3;
        } else {
            out += spelled[i];
        }
    }
    return out;
}
Json raw_text(const RouteCall& call) {
    return Json{{"title", raw_bytes(call.param(0))}};
}
// The text as a key, deep inside the answer.
Json raw_key(const RouteCall& call) {
    // The result has the shape [[{"k":{text:1}}]], so the check finds the key only if it descends
    // through both arrays and objects.
    Json inner = Json::object();
    inner[raw_bytes(call.param(0))] = 1;
    return Json::array({Json::array({Json::object({{"k", inner}})})});
}
Json raw_error(const RouteCall& call) {
    throw norvex::core::RouteError(404, "Tag " + raw_bytes(call.param(0)) + " not found");
}
Json raw_service_error(const RouteCall& call) {
    // The raw bytes travel in a service error here, so the detail is repaired after the conversion
    // to a route error.
    throw ServiceError(ServiceError::Internal, "could not read " + raw_bytes(call.param(0)));
}
norvex::base::JsonText written(const RouteCall& call) {
    // Thrown before the writer exists, so no partial text can be left behind.
    if (call.param(0) == "fail") throw norvex::core::RouteError(500, "serializing: no");
    norvex::base::JsonWriter w;
    w.begin_object().key("id").value(call.param(0)).key("n").value(7).end_object();
    return std::move(w).finish();
}

// The same method and pattern open the second table, so the answer shows which group was asked
// first.
const Route kFirst[] = {
    {"GET", "/api/things/{id}", first_group},
};
// The last row leaves handler null and fills written, which is how the dispatcher picks the text
// form.
const Route kSecond[] = {
    {"GET", "/api/things/{id}", echo},
    {"GET", "/api/echo/{a}", echo},
    {"POST", "/api/echo", echo},
    {"GET", "/api/fail/service/{id}", fails_service},
    {"GET", "/api/fail/route", fails_route},
    {"GET", "/api/fail/other", fails_other},
    {"GET", "/api/raw/text/{t}", raw_text},
    {"GET", "/api/raw/key/{t}", raw_key},
    {"GET", "/api/raw/error/{t}", raw_error},
    {"GET", "/api/raw/service/{t}", raw_service_error},
    {"GET", "/api/written/{id}", nullptr, written},
};
// The order counts: with the groups swapped, "/api/things/7" would be answered by echo.
const RouteGroup kGroups[] = {{"first", kFirst}, {"second", kSecond}};

RouteResult route(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
    // One default state serves all calls; the handlers in these tables never touch it.
    static AppState state;
    // The origin is left out of the braces and so keeps its default, Local.
    return dispatch_request(kGroups, state, ApiRequest{method, path, std::move(body)});
}

TEST(DispatchTest, TheFirstGroupThatMatchesAnswers) {
    auto r = route("GET", "/api/things/7");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "first");
}

TEST(DispatchTest, HandlersReceiveDecodedParamsQueryAndBody) {
    // Repeated slashes vanish, "%2F" stays inside its segment, and the second x replaces the
    // first.
    auto r = route("GET", "//api//echo/a%2Fb?x=1&x=2&y=%41#frag");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["params"], Json::array({"a/b"}));
    EXPECT_EQ(r.value()["query"]["x"], "2");
    EXPECT_EQ(r.value()["query"]["y"], "A#frag");  // "#" means nothing here
    EXPECT_EQ(r.value()["body"], "none");

    // A trailing "?" gives an empty query text, which must come out as an empty map and not as one
    // empty key.
    auto p = route("POST", "/api/echo?", Json{{"k", 1}});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value()["body"]["k"], 1);
    EXPECT_TRUE(p.value()["query"].empty());
    // Later "?" belong to the query text.
    EXPECT_EQ(route("GET", "/api/echo/z?q=a?b").value()["query"]["q"], "a?b");
}

// An answer written as text passes the router as it is; it reads back as the value it spells,
// and a handler failing before it wrote is a failure as for any other handler.
TEST(DispatchTest, WrittenAnswersPassAsText) {
    // "%22" reaches the handler as a quotation mark, which the writer has to escape again in the
    // text.
    const auto r = route("GET", "/api/written/a%22b");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.written());
    EXPECT_EQ(r.text(), R"({"id":"a\"b","n":7})");
    EXPECT_EQ(r.compact(), r.text());
    // r is const, so this reads the text back into a cache and leaves the answer written; the
    // comparison of text pointers below relies on that.
    EXPECT_EQ(r.value()["n"], 7);
    const RouteResult copy = r;  // copies share the text
    EXPECT_EQ(copy.text().data(), r.text().data());

    const auto failed = route("GET", "/api/written/fail");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().status, 500);
    // The echo answer is held as a value, so compact() has to serialize it, unlike the written
    // answer above.
    EXPECT_EQ(route("GET", "/api/echo/x").compact(), norvex::base::to_compact(route("GET", "/api/echo/x").value()));
}

// Methods and literal words compare byte for byte, so "get" and "/API" find nothing. A known path
// with another method also gives 404, and "" and "/" yield no segments at all.
TEST(DispatchTest, UnmatchedRequestsAre404RouteNotFound) {
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/API/echo/x"}, {"get", "/api/echo/x"}, {"PUT", "/api/echo/x"}, {"GET", "/api/echo"},
             {"GET", "/api/echo/x/y"}, {"GET", ""}, {"GET", "/"}, {"GET", "/other/echo/x"}}) {
        auto r = route(method, path);
        // Stops the test here on an unexpected success, because error() throws when the result
        // holds an answer.
        ASSERT_FALSE(r.ok()) << method << " " << path;
        EXPECT_EQ(r.error().status, 404);
        EXPECT_EQ(r.error().detail, "route not found");
    }
}

TEST(DispatchTest, HandlerFailuresBecomeErrorAnswers) {
    // "-42" is an ordinary segment to the pattern; the handler turns it into a number.
    auto service = route("GET", "/api/fail/service/-42");
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.error().status, 404);
    EXPECT_EQ(service.error().detail, "Project -42 not found");
    auto routed = route("GET", "/api/fail/route");
    EXPECT_EQ(routed.error().status, 409);
    EXPECT_EQ(routed.error().detail, "busy");
    auto other = route("GET", "/api/fail/other");
    EXPECT_EQ(other.error().status, 500);
    EXPECT_EQ(other.error().detail, "disk on fire");
}

// A raw byte in a path segment (or a file, or a row) must never reach a writer that cannot
// write it: an error keeps its status with U+FFFD in place of each bad sequence, a value
// becomes a route error, and valid text of any script passes unchanged.
TEST(DispatchTest, EveryOutcomeIsWritableJson) {
    // The status is compared only in failing rows; the 200 in the others just fills the field.
    struct Case {
        const char* path;
        bool ok;
        int status;
        const char* text;  // the value's compact JSON, or the error's detail
    };
    // "\\x" in these paths is a literal backslash and x, plain ASCII that passes percent-decoding
    // and becomes a raw byte only inside the handler. Percent-encoded rows take the other way and
    // are decoded by the router.
    const Case cases[] = {
        {"/api/raw/text/a\\xff", false, 500, "answer contains invalid UTF-8 characters"},
        {"/api/raw/text/a\\xc3", false, 500, "answer contains invalid UTF-8 characters"},          // cut short
        {"/api/raw/text/\\xed\\xa0\\x80", false, 500, "answer contains invalid UTF-8 characters"},  // a surrogate
        {"/api/raw/key/\\xc0\\xaf", false, 500, "answer contains invalid UTF-8 characters"},       // overlong, as a key
        {"/api/raw/error/x\\xffy", false, 404, "Tag x\\uFFFDy not found"},
        {"/api/raw/service/\\xfe.json", false, 500, "could not read \\uFFFD.json"},
        {"/api/raw/error/th%C3%A9orie", false, 404, "Tag th\\u00E9orie not found"},
        {"/api/raw/text/th%C3%A9orie%F0%9F%93%84", true, 200, R"({"title":"théorie📄"})"},
        {"/api/raw/key/%E2%82%AC", true, 200, R"([[{"k":{"€":1}}]])"},
        // A raw byte of the request itself arrives replaced, before any handler.
        {"/api/raw/text/%FF", true, 200, R"({"title":"�"})"},
    };
    for (const auto& c : cases) {
        // Adds the path to each failure message, as the rows share the same checks.
        SCOPED_TRACE(c.path);
        const RouteResult r = route("GET", c.path);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(norvex::base::to_compact(r.value()), c.text);
        } else {
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().detail, Json::parse("\"" + std::string(c.text) + "\"").get<std::string>());
        }
    }
}

}  // namespace
