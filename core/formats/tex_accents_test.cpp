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
        {"\\oe", "\u0153"},
        {"\\oex \\aab", "\\oex \\aab"},
        {"\\q{x}", "\\q{x}"},
        {"G\\\"{o}del", "G\u00f6del"},
        // An escaped backslash is a command of its own: what follows it is no accent.
        {"a\\\\'e", "a\\\\'e"},
        {"\\\\\\'e", "\\\\\u00e9"},
        // Braces around a command, as BibTeX files write them, stay for the caller to drop.
        {"{\\L}ukasz {\\\"O}zt{\\\"u}rk", "{\u0141}ukasz {\u00d6}zt{\u00fc}rk"},
        {"trailing \\", "trailing \\"},
        // Letters over a dotless i or j take the accent as i and j do; letter commands end at
        // the first character that is not a letter, and the blank after them goes.
        {"Tipograf{\\'\\i}a", "Tipograf{\u00ed}a"},
        {"\\'{\\i} \\u{\\i} \\^\\i \\v\\j \\\"{\\i}", "\u00ed \u012d \u00ee \u01f0 \u00ef"},
        {"\\i\\j", "\u0131\u0237"},
        {"{p\\aa} Gro{\\ss} Gro\\ss e", "{p\u00e5} Gro{\u00df} Gro\u00dfe"},
        {"Encyclop{\\ae}dia {\\AE}sthetics \\OE{}uvre \\AA{}ngstr\\\"om", "Encyclop{\u00e6}dia {\u00c6}sthetics \u0152{}uvre \u00c5{}ngstr\u00f6m"},
        {"\\SS{} \\dh\\DH\\th\\TH\\ng\\NG\\dj\\DJ", "SS{} \u00f0\u00d0\u00fe\u00de\u014b\u014a\u0111\u0110"},
        {"\\d{d}\u0101d \\b{b} \\d s", "\u1e0d\u0101d \u1e07 \u1e63"},
        {"\\'\\o", "\u01ff"},
        // A letter-named accent needs a brace or a blank: \dd is a command of its own.
        {"\\dd \\'\\ia", "\\dd \\'\\ia"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_tex_accents(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvex::core
