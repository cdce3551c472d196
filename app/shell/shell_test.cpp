/*
 * Tables and single checks for four free-standing parts of the shell: reading a byte range header,
 * joining path parts, wrapping replies, and preferring CPU drawing where no render node exists.
 * The first three compare returned values or thrown errors and touch nothing outside the call. The
 * last one works through the process environment and a temporary folder, so each of its cases sets
 * both variables before calling the shell, and the test unsets them at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/byte_range.hpp"
#include "app/shell/ipc/ipc.hpp"
#include "app/shell/shell.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::app::shell {
namespace {

TEST(ByteRangeTest, Table) {
    using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* header;
        std::uint64_t size;
        R want;
    };
    // Ranges are inclusive and clipped to the size: of 1000 bytes, a suffix of 100 starts at 1000
    // - 100 = 900 and ends at 999, and a suffix of 5000 is the whole file. A start at or past the
    // size, an empty suffix, a list of ranges and a number too large for 64 bits give no range.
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
    // Empty parts are skipped, so a leading one does not turn the result into an absolute path.
    EXPECT_EQ(join(Json::array({"", "a", "", "b"})), "a/b");
    // The explicit length of 5 keeps the NUL inside the string; built from the literal alone it
    // would end after "x".
    EXPECT_THROW(join(Json::array({"/tmp", std::string("x\0.md", 5)})), std::runtime_error);
    EXPECT_THROW(join(Json::array({"/tmp", 3})), std::runtime_error);
    EXPECT_THROW(join(Json::array()), std::runtime_error);
    EXPECT_THROW(join_path_parts(Json::object()), std::runtime_error);
}

TEST(IpcReplyTest, WrittenAnswersGetTheSameEnvelope) {
    for (const char* value : {R"({"papers":[{"id":"1","label":"é \"x\""}],"n":null})", "[]", "7", R"("text")"}) {
        const Json v = Json::parse(value);
        // The value is written compactly first, so both calls must produce the same bytes and not
        // merely equal JSON.
        EXPECT_EQ(written_reply_envelope(base::to_compact(v)), reply_envelope(true, v)) << value;
    }
    EXPECT_EQ(reply_envelope(false, Json("boom")), R"({"ok":false,"value":"boom"})");
}

// CPU drawing is asked for only where no render node exists, and each switch never over what
// the user's environment already says.
TEST(CpuDrawingTest, OnlyWithoutARenderNodeAndNeverOverTheUsersChoice) {
    constexpr const char* kRaster = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    constexpr const char* kGl = "GDK_GL";
    struct Case {
        const char* name;
        bool folder;                       // whether the device folder exists
        std::vector<const char*> entries;  // what it holds
        bool node;                         // has_render_node's answer
        const char* raster_user;           // each variable's value before, if set
        const char* gl_user;
        const char* raster_want;           // and after, if set
        const char* gl_want;
    };
    // The two variables are decided apart: a user's "0" for raster stays while GL still becomes
    // "disable", and a user's "always" for GL stays while raster becomes "1".
    const Case cases[] = {
        {"no folder", false, {}, false, nullptr, nullptr, "1", "disable"},
        {"empty folder", true, {}, false, nullptr, nullptr, "1", "disable"},
        {"display card only", true, {"card0"}, false, nullptr, nullptr, "1", "disable"},
        {"render node", true, {"card0", "renderD128"}, true, nullptr, nullptr, nullptr, nullptr},
        {"user said no raster", false, {}, false, "0", nullptr, "0", "disable"},
        {"user chose GTK's GL", false, {}, false, nullptr, "always", "1", "always"},
        {"user said yes beside a GPU", true, {"renderD128"}, true, "1", "disable", "1", "disable"},
    };
    auto set = [](const char* var, const char* value) {
        if (value)
            ::setenv(var, value, 1);
        else
            ::unsetenv(var);
    };
    // An ASSERT inside a lambda leaves just the lambda, so the remaining cases still run after a
    // failure.
    auto expect = [](const char* var, const char* want, const char* name) {
        const char* now = std::getenv(var);
        if (want) {
            ASSERT_NE(now, nullptr) << name << ": " << var;
            EXPECT_STREQ(now, want) << name << ": " << var;
        } else {
            EXPECT_EQ(now, nullptr) << name << ": " << var;
        }
    };
    for (const auto& c : cases) {
        testing::TempDir tmp;
        const auto dri = tmp / "dri";
        if (c.folder) std::filesystem::create_directory(dri);
        // An ordinary file stands in for the device node, so has_render_node must not require a
        // real device here.
        for (const char* e : c.entries) std::ofstream(dri / e).put('\n');
        set(kRaster, c.raster_user);
        set(kGl, c.gl_user);
        EXPECT_EQ(has_render_node(dri), c.node) << c.name;
        prefer_cpu_drawing_without_gpu(dri);
        expect(kRaster, c.raster_want, c.name);
        expect(kGl, c.gl_want, c.name);
    }
    ::unsetenv(kRaster);
    ::unsetenv(kGl);
}

}  // namespace
}  // namespace norvex::app::shell
