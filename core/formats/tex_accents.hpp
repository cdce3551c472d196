#pragma once

// TeX accent commands as people type them into author names and titles (Schr\"odinger,
// \c{c}, \o) turned into the letters they stand for.

#include <string>
#include <string_view>

namespace norvex::core {

// The accents and letters of one table, composed (NFC). A command is a backslash and one
// character, or a backslash and a run of letters. A combining accent takes one ASCII letter or a
// letter command (\'\i is í, \u{\i} is ĭ), braced ({e}) or written right after it (after one
// space for the accents named by a letter, \c c); the letter commands (\ss, \ae, \aa, \o, \L,
// \i, …) stand alone, one space after them goes, and they end where their letters end, so
// {\ss}e is ße once its braces go. Everything else, unknown commands included, stays as written.
std::string convert_tex_accents(std::string_view text);

}  // namespace norvex::core
