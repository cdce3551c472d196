#include <gtest/gtest.h>

#include "app/shell/byte_range.hpp"
#include "app/shell/ipc/ipc.hpp"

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

// A reply around an answer written as text is the reply the same answer as a value gets.
TEST(PathJoinTest, JoinsWithOneSlashAndRefusesNul) {
    auto join = [](Json parts) { return join_path_parts(Json{{"paths", std::move(parts)}}); };
    EXPECT_EQ(join(Json::array({"/home/u/vault", "notes.md"})), "/home/u/vault/notes.md");
    EXPECT_EQ(join(Json::array({"/home/u/vault/", "/notes.md"})), "/home/u/vault/notes.md");
    EXPECT_EQ(join(Json::array({"/", "notes.md"})), "/notes.md");
    EXPECT_EQ(join(Json::array({"", "a", "", "b"})), "a/b");
    EXPECT_THROW(join(Json::array({"/tmp", std::string("x\0.md", 5)})), std::runtime_error);
    EXPECT_THROW(join(Json::array({"/tmp", 3})), std::runtime_error);
    EXPECT_THROW(join(Json::array()), std::runtime_error);
    EXPECT_THROW(join_path_parts(Json::object()), std::runtime_error);
}

TEST(IpcReplyTest, WrittenAnswersGetTheSameEnvelope) {
    for (const char* value : {R"({"papers":[{"id":"1","label":"é \"x\""}],"n":null})", "[]", "7", R"("text")"}) {
        const Json v = Json::parse(value);
        EXPECT_EQ(written_reply_envelope(base::to_compact(v)), reply_envelope(true, v)) << value;
    }
    EXPECT_EQ(reply_envelope(false, Json("boom")), R"({"ok":false,"value":"boom"})");
}

}  // namespace
}  // namespace norvex::app::shell
