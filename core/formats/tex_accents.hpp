#pragma once

// TeX accent commands as people type them into author names and titles (Schr\"odinger,
// \c{c}, \o) turned into the letters they stand for.

#include <string>
#include <string_view>

namespace norvex::core {

// The accents and letters of one table, composed (NFC). A command is a backslash and one
// character; a combining accent takes one ASCII letter, braced ({e}) or written right after it
// (after one space for the accents named by a letter, \c c); \L, \l, \o and \O stand alone
// (one space after them goes). Everything else, unknown commands included, stays as written.
std::string convert_tex_accents(std::string_view text);

}  // namespace norvex::core
