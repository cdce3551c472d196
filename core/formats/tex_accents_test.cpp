#include "core/formats/tex_accents.hpp"

#include <gtest/gtest.h>

namespace norvex::core {
namespace {

TEST(TexAccents, CommandsOfTheTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each command of the table, the spacing rules of the letter commands, and what stays.
    const Case cases[] = {
        {"Schr\\\"odinger", "Schr\u00f6dinger"},
        {"\\`a \\'e \\^o \\~n \\=u", "\u00e0 \u00e9 \u00f4 \u00f1 \u016b"},
        {"\\u a \\.z \\r a \\H o \\v s", "\u0103 \u017c \u00e5 \u0151 \u0161"},
        {"\\c{c} and \\c c", "\u00e7 and \u00e7"},
        {"\\k a", "\u0105"},
        {"\\cc", "\\cc"},
        {"\\'{e}", "\u00e9"},
        {"\\'{ab}", "\\'{ab}"},
        {"\\L\\l \\o x \\O", "\u0141\u0142\u00f8x \u00d8"},
        {"\\oe", "\\oe"},
        {"\\q{x}", "\\q{x}"},
        {"G\\\"{o}del", "G\u00f6del"},
        // An escaped backslash is a command of its own: what follows it is no accent.
        {"a\\\\'e", "a\\\\'e"},
        {"\\\\\\'e", "\\\\\u00e9"},
        // Braces around a command, as BibTeX files write them, stay for the caller to drop.
        {"{\\L}ukasz {\\\"O}zt{\\\"u}rk", "{\u0141}ukasz {\u00d6}zt{\u00fc}rk"},
        {"trailing \\", "trailing \\"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_tex_accents(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvex::core
