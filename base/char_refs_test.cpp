#include "base/char_refs.hpp"

#include <gtest/gtest.h>

namespace norvex::base {
namespace {

TEST(CharacterReferences, DecodedOnceAndOnlyWhenTheyRead) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"(p &lt; 0.001)", "(p < 0.001)"},
        {"ecology &amp; evolution", "ecology & evolution"},
        // A publisher's doubled escape comes out escaped once, as the publisher's own text had it.
        {"&amp;lt;i&amp;gt;", "&lt;i&gt;"},
        {"&#233;t&#xE9; &#X2014; &#x1F600;", "\u00E9t\u00E9 \u2014 \U0001F600"},
        {"&quot;a&quot; &apos;b&apos; 1&ndash;2 &hellip;", "\"a\" 'b' 1\u20132 \u2026"},
        // What does not read as a reference stays: a bare "&", an unknown name, a number that
        // is no character, a ";" too far away to belong to it.
        {"R&D and A & B", "R&D and A & B"},
        {"&unknownname; &#0; &#xD800; &#x110000; &#; &#x; &#12a;", "&unknownname; &#0; &#xD800; &#x110000; &#; &#x; &#12a;"},
        {"AT&T; shares", "AT&T; shares"},
        {"a &amp b; c", "a &amp b; c"},
        {"&&amp;", "&&"},
        {"trailing &", "trailing &"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_character_references(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace norvex::base
