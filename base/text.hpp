#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base {

// Bytes from the wire or a file seen as text, without a copy (valid while `bytes` is).
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unicode White_Space property (ICU), the definition every trim and split of the library uses.
bool is_white_space(char32_t c);

// Letters and digits in the Unicode sense: the Alphabetic property or a Numeric general
// category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Trims Unicode white space from both ends of UTF-8 text. Bytes that are not valid UTF-8 are
// never white space, so malformed text is kept rather than cut in the middle of a sequence.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Splits at every run of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping (one character may become several, e.g. U+0130), independent
// of the process locale.
std::string to_lower(std::string_view text);

// ASCII-only case folding, as SQLite's NOCASE does it.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view text);

// Bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// "best practice" that browsers and ICU's converters follow), so the result is always valid.
std::string decode_utf8_lossy(std::string_view bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Decodes every "%XY" with two hexadecimal digits to its byte and keeps everything else as it
// stands ("%zz", a "%" near the end, "+"). The result is bytes: it may be ill-formed UTF-8, so
// callers that need text pass it through decode_utf8_lossy.
std::string percent_decode(std::string_view text);

// Percent-decoding for text: the decoded bytes through decode_utf8_lossy.
std::string percent_decode_lossy(std::string_view text);

// Every byte other than an ASCII letter, digit or one of "-._~" as "%XY" (upper-case hex), so
// the text reads back through percent_decode as one query value or one header parameter.
std::string percent_encode(std::string_view bytes);

// Decodes one code point at `pos` and advances it; invalid sequences yield U+FFFD and advance
// by one byte.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t c);

// The diagnostic quoting used in debug forms and error messages: double quotes, with
// backslash escapes for the quote, the backslash and control characters.
std::string debug_quote(std::string_view text);

// Debug form of a list of texts: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace norvex::base
