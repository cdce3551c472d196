#pragma once

// Character references (&amp;, &#233;, &#x2014;) in text that reached us already unwrapped
// from its markup: metadata services send titles and abstracts with their HTML or XML escapes
// still in place inside JSON strings.

#include <string>
#include <string_view>

namespace norvex::base {

// Each reference decoded once, so "&amp;lt;" becomes "&lt;" and not "<". Decoded are the five
// XML entities, the typographic ones publishers use most (nbsp, ndash, mdash, quotes, hellip,
// …) and decimal or hexadecimal references to a Unicode scalar value other than U+0000. A
// reference that is none of these, or has no ";", stays as written: dropping it would lose
// text we cannot restore.
std::string decode_character_references(std::string_view text);

}  // namespace norvex::base
