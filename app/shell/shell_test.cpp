#include <gtest/gtest.h>

#include "app/shell/byte_range.hpp"

namespace norvex::app::shell {
namespace {

TEST(ByteRangeTest, Table) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* header;
        std::uint64_t size;
        R want;
    };
    const Case cases[] = {
        {"bytes=0-99", 1000, R({0, 99})},
        {"bytes=900-", 1000, R({900, 999})},
        {"bytes=-100", 1000, R({900, 999})},
        {"bytes=-5000", 1000, R({0, 999})},
        {"bytes=990-2000", 1000, R({990, 999})},
        {" bytes=1-1 ", 10, R({1, 1})},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=5-4", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"bytes=a-b", 1000, std::nullopt},
        {"bytes=0-0", 0, std::nullopt},
        {"bytes=99999999999999999999-", 1000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.header, c.size), c.want) << c.header;
}

}  // namespace
}  // namespace norvex::app::shell
