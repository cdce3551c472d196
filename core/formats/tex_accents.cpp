#include "core/formats/tex_accents.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <optional>
#include <utility>

#include "base/text.hpp"

namespace norvex::core {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Accent {
    char command;
    char32_t mark;
};

// Named by a symbol (\'e) or by a letter (\c c, \u{a}); the letter-named ones need a brace or a
// blank before their letter, or they would be another command (\cc).
constexpr Accent kAccents[] = {
    {'`', U'\u0300'}, {'\'', U'\u0301'}, {'^', U'\u0302'}, {'~', U'\u0303'}, {'=', U'\u0304'},
    {'u', U'\u0306'}, {'.', U'\u0307'}, {'"', U'\u0308'}, {'r', U'\u030A'}, {'H', U'\u030B'},
    {'v', U'\u030C'}, {'d', U'\u0323'}, {'c', U'\u0327'}, {'k', U'\u0328'}, {'b', U'\u0331'},
};

struct Letter {
    std::string_view command;
    std::string_view text;
    // What an accent over the command sits on: the dotless i and j take their accents as the
    // letters i and j do (\'\i is í).
    std::string_view under_accent;
};

constexpr Letter kLetters[] = {
    {"i", "\u0131", "i"},  {"j", "\u0237", "j"},  {"l", "\u0142", ""},   {"L", "\u0141", ""},
    {"o", "\u00F8", ""},   {"O", "\u00D8", ""},   {"ss", "\u00DF", ""},  {"SS", "SS", ""},
    {"ae", "\u00E6", ""},  {"AE", "\u00C6", ""},  {"oe", "\u0153", ""},  {"OE", "\u0152", ""},
    {"aa", "\u00E5", ""},  {"AA", "\u00C5", ""},  {"dh", "\u00F0", ""},  {"DH", "\u00D0", ""},
    {"th", "\u00FE", ""},  {"TH", "\u00DE", ""},  {"ng", "\u014B", ""},  {"NG", "\u014A", ""},
    {"dj", "\u0111", ""},  {"DJ", "\u0110", ""},
};

const Letter* letter_named(std::string_view command) {
    for (const Letter& l : kLetters) {
        if (l.command == command) return &l;
    }
    return nullptr;
}

const Accent* accent_named(std::string_view command) {
    if (command.size() != 1) return nullptr;
    for (const Accent& a : kAccents) {
        if (a.command == command[0]) return &a;
    }
    return nullptr;
}

// The control word starting at the backslash at `at` (its letters; empty for a control symbol).
std::string_view control_word(std::string_view text, size_t at) {
    size_t end = at + 1;
    while (end < text.size() && is_ascii_letter(text[end])) ++end;
    return text.substr(at + 1, end - at - 1);
}

struct Base {
    std::string text;
    size_t end = 0;  // one past what the base took
};

// A letter command (\i, \o) at `at` as the base of an accent.
std::optional<Base> letter_command_base(std::string_view text, size_t at) {
    if (at >= text.size() || text[at] != '\\') return std::nullopt;
    const std::string_view word = control_word(text, at);
    const Letter* l = letter_named(word);
    if (l == nullptr) return std::nullopt;
    return Base{std::string(l->under_accent.empty() ? l->text : l->under_accent), at + 1 + word.size()};
}

// What the accent at `at` (just past its command) sits on: a letter or a letter command,
// braced or not; after a letter-named accent an unbraced letter needs one blank before it.
std::optional<Base> accent_base(std::string_view text, size_t at, bool named_by_letter) {
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '{') {
        if (at + 2 < text.size() && is_ascii_letter(text[at + 1]) && text[at + 2] == '}') {
            return Base{std::string(1, text[at + 1]), at + 3};
        }
        auto inner = letter_command_base(text, at + 1);
        if (inner && inner->end < text.size() && text[inner->end] == '}') {
            ++inner->end;
            return inner;
        }
        return std::nullopt;
    }
    if (named_by_letter && text[at] == ' ') {
        ++at;
    } else if (named_by_letter && text[at] != '\\') {
        return std::nullopt;
    }
    if (at < text.size() && is_ascii_letter(text[at])) return Base{std::string(1, text[at]), at + 1};
    return letter_command_base(text, at);
}

}  // namespace

std::string convert_tex_accents(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        if (name[i] != '\\' || i + 1 >= name.size()) {
            out += name[i++];
            continue;
        }
        const std::string_view word = control_word(name, i);
        const std::string_view command = word.empty() ? name.substr(i + 1, 1) : word;
        const size_t after = i + 1 + command.size();
        if (const Accent* accent = accent_named(command)) {
            if (auto base_letter = accent_base(name, after, !word.empty())) {
                out += base_letter->text;
                base::append_utf8(out, accent->mark);
                i = base_letter->end;
                continue;
            }
        } else if (const Letter* letter = letter_named(word)) {
            out += letter->text;
            // The blank that ends a control word is not text.
            i = after < name.size() && name[after] == ' ' ? after + 1 : after;
            continue;
        }
        // The whole command stays, so an escaped backslash (\\) cannot start another one.
        out.append(name.substr(i, after - i));
        i = after;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return out;
    icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(out), status);
    if (U_FAILURE(status)) return out;
    std::string result;
    composed.toUTF8String(result);
    return result;
}

}  // namespace norvex::core
