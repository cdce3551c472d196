#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "server/router/path.hpp"
#include "server/routes/api_test_fixture.hpp"

namespace {

using namespace norvex::server;
using norvex::server::testing::ApiTest;

// A concrete request path for a pattern: "7" for each parameter, two segments for a joined
// tail (a source id holding "/").
std::vector<std::string> sample_segments(std::string_view pattern) {
    std::vector<std::string> out;
    for (const auto& word : split_path_segments(pattern)) {
        if (word.ends_with("...}")) {
            out.push_back("doi:10.1");
            out.push_back("x");
        } else if (word.starts_with("{")) {
            out.push_back("7");
        } else {
            out.push_back(word);
        }
    }
    return out;
}

// No row is shadowed by an earlier row or group: each pattern's own sample reaches that row.
TEST(RouteTableTest, EveryRowReachesItsOwnHandler) {
    size_t rows = 0;
    for (const auto& group : api_route_groups()) {
        for (const auto& route : group.routes) {
            ++rows;
            const auto segments = sample_segments(route.path);
            const auto match = find_route(api_route_groups(), route.method, segments);
            ASSERT_TRUE(match) << route.method << " " << route.path;
            EXPECT_EQ(match->route, &route) << route.method << " " << route.path << " is taken by "
                                            << match->group->name << ": " << match->route->path;
        }
    }
    EXPECT_GT(rows, 60u);
}

class RouteTableApiTest : public ApiTest {};

TEST_F(RouteTableApiTest, PathsAreNormalisedButCaseAndEncodingsCount) {
    add("doi:10.1000/xyz", "Slash", norvex::server::testing::day(2020, 1, 1));
    EXPECT_EQ(ok("//api//stats"), ok("/api/stats"));
    EXPECT_EQ(refused("/API/stats"), "404 route not found");
    EXPECT_EQ(refused("/api/stats", "POST"), "404 route not found");
    // An encoded "/" stays inside its segment, so the id reaches the lookup whole.
    EXPECT_EQ(ok("/api/papers/doi:10.1000%2Fxyz")["title"], "Slash");
    EXPECT_EQ(refused("/api/papers/doi:10.1000/xyz"), "404 route not found");
    // "+" is a plus, not a blank, and a broken escape stays literal.
    EXPECT_EQ(refused("/api/papers/a+b"), "404 Paper a+b not found");
    EXPECT_EQ(refused("/api/papers/a%2"), "404 Paper a%2 not found");
    EXPECT_EQ(refused("/api/papers?project=x&project=3"), "ok");
    EXPECT_EQ(refused("/api/papers?project=3&project=x"), "422 project must be an integer");
}

}  // namespace
