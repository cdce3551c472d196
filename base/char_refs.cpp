/*
 * Decodes in one left-to-right pass: text up to an "&" is copied, the next ";" is found, and what
 * lies between goes to the numeric or the named lookup. Both lookups answer nullopt for a body
 * they cannot read; then only the "&" is copied and scanning resumes right behind it. Decoded
 * output is not scanned again, which keeps the decoding to a single level.
 */
#include "base/char_refs.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.hpp"

namespace norvex::base {
namespace {

// Long enough for "&#x10FFFF;" with leading zeros and for every name below.
constexpr std::size_t kMaxReferenceLength = 16;

std::optional<char32_t> named_reference(std::string_view name) {
    static constexpr std::pair<std::string_view, char32_t> kNames[] = {
        {"amp", U'&'},         {"lt", U'<'},          {"gt", U'>'},          {"quot", U'"'},
        {"apos", U'\''},       {"nbsp", U'\u00A0'},   {"ndash", U'\u2013'},  {"mdash", U'\u2014'},
        {"lsquo", U'\u2018'},  {"rsquo", U'\u2019'},  {"ldquo", U'\u201C'},  {"rdquo", U'\u201D'},
        {"laquo", U'\u00AB'},  {"raquo", U'\u00BB'},  {"hellip", U'\u2026'}, {"middot", U'\u00B7'},
        {"times", U'\u00D7'},  {"minus", U'\u2212'},  {"plusmn", U'\u00B1'}, {"deg", U'\u00B0'},
        {"micro", U'\u00B5'},  {"copy", U'\u00A9'},   {"reg", U'\u00AE'},    {"trade", U'\u2122'},
    };
    for (const auto& [n, c] : kNames) {
        if (n == name) return c;
    }
    return std::nullopt;
}

std::optional<char32_t> numeric_reference(std::string_view body) {
    int radix = 10;
    if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
        radix = 16;
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    uint32_t value = 0;
    // from_chars accepts no sign, white space or "0x", and stops at the first foreign character:
    // "12a" yields 12 but leaves `end` short of the body's end. A value beyond 32 bits sets `ec`,
    // so overflow cannot wrap into a valid code point.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, radix);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

}  // namespace

std::string decode_character_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(pos, amp - pos));
        pos = amp + 1;
        const std::size_t semi = text.find(';', amp + 1);
        if (semi == std::string_view::npos || semi - amp - 1 > kMaxReferenceLength) {
            out += '&';
            continue;
        }
        const std::string_view body = text.substr(amp + 1, semi - amp - 1);
        const std::optional<char32_t> c =
            !body.empty() && body.front() == '#' ? numeric_reference(body.substr(1)) : named_reference(body);
        // `pos` already stands just past the "&", so a later reference inside the failed body
        // still gets its turn: in "&&amp;" the first body is "&amp", no known name, and the second
        // "&" then decodes.
        if (!c) {
            out += '&';
            continue;
        }
        append_utf8(out, *c);
        pos = semi + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

}  // namespace norvex::base
