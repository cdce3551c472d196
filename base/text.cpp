/*
 * Text helpers over UTF-8 and raw bytes: white space and case handling, validation, percent coding
 * and quoting for messages. ICU supplies decoding and character properties, while the ASCII
 * helpers work byte by byte and leave other bytes as they are. Trimming and splitting return views
 * into the caller's text, which must outlive them, and treat ill-formed bytes as text; lossy
 * decoding and quoting turn such bytes into U+FFFD.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace norvex::base {

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Decodes one code point and moves pos past it. pos must lie inside the text, and offsets pass
// through int32_t, which bounds the text's length. An ill-formed sequence gives U+FFFD and still
// advances pos, so loops over bad input end.
char32_t next_code_point(std::string_view text, size_t& pos) {
    UChar32 c = 0;
    auto i = static_cast<int32_t>(pos);
    const auto n = static_cast<int32_t>(text.size());
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    pos = static_cast<size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (error) {
        // A surrogate or a value above U+10FFFF has no UTF-8 form; the three bytes of U+FFFD go in
        // instead.
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

namespace {

// Returns the code point ending at `end` (exclusive) and its start, or -1 when invalid.
UChar32 prev_code_point(std::string_view text, size_t end, size_t& start) {
    auto i = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    start = static_cast<size_t>(i);
    return c;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        UChar32 c = 0;
        auto i = static_cast<int32_t>(next);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        pos = static_cast<size_t>(i);
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    size_t end = text.size();
    while (end > 0) {
        size_t start = 0;
        UChar32 c = prev_code_point(text, end, start);
        // An ill-formed ending stops the trim, so broken bytes stay in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    // Start of the piece being read, or npos between pieces. For " ab c" it becomes 1 at 'a', the
    // space at 3 closes "ab", and 'c' opens a new piece at 4. Runs of white space therefore yield
    // no empty pieces.
    size_t piece = std::string_view::npos;
    while (pos < text.size()) {
        size_t at = pos;
        UChar32 c = 0;
        auto i = static_cast<int32_t>(pos);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
        pos = static_cast<size_t>(i);
        bool ws = c >= 0 && u_isUWhiteSpace(c);
        if (ws) {
            if (piece != std::string_view::npos) out.push_back(text.substr(piece, at - piece));
            piece = std::string_view::npos;
        } else if (piece == std::string_view::npos) {
            piece = at;
        }
    }
    // A piece that runs to the end has no white space to close it.
    if (piece != std::string_view::npos) out.push_back(text.substr(piece));
    return out;
}

std::string to_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: the mapping must not depend on where the user runs the program.
    std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) throw std::runtime_error("ucasemap_open failed");
    // Lower-casing can change the byte length, so the input size is only a first guess with some
    // room to spare.
    std::string out(text.size() + 16, '\0');
    for (;;) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length needed, so the second pass fits.
            out.resize(static_cast<size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("lower-case mapping failed");
        out.resize(static_cast<size_t>(n));
        return out;
    }
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        // Most stored text is ASCII; such runs need no decoding: 32 bytes at a time while they
        // last, then eight.
        while (i + 32 <= n) {
            uint64_t w[4];
            std::memcpy(w, p + i, sizeof w);
            // The top bit of a byte marks it as non-ASCII. The OR of the four words has one set if
            // any of the 32 bytes does, which leaves the block to the narrower loops.
            if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
            i += 32;
        }
        while (i + 8 <= n) {
            uint64_t word = 0;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        while (i < n && p[i] < 0x80) ++i;
        if (i >= n) break;
        UChar32 c = 0;
        // i now stands on a non-ASCII byte; only here is a sequence decoded, after which the fast
        // loops get another try.
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    // U8_NEXT steps over the maximal subpart of an ill-formed sequence, so each one becomes a
    // single replacement character.
    while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal: "%41" gives 'A' (4 * 16 + 1 = 65), while "%4"
        // and "%zz" are copied as they stand.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Percent decoding comes first because one character may be spread over several escapes: "%C3%A9"
// is valid UTF-8 only once both bytes are joined.
std::string percent_decode_lossy(std::string_view text) {
    return decode_utf8_lossy(percent_decode(text));
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // These are the unreserved characters of RFC 3986. Any other byte is escaped, also '/' and
        // each byte of a multi-byte character: a space becomes "%20".
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_code_point(text, pos);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    out += ']';
    return out;
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // The alphabetic property leaves out decimal digits, so the number categories add them: '7',
    // and also signs such as U+00BD, one half.
    const auto cat = u_charType(cp);
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace norvex::base
