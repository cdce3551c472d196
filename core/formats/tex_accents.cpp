#include "core/formats/tex_accents.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <optional>
#include <utility>

#include "base/text.hpp"

namespace norvex::core {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string convert_tex_accents(std::string_view name) {
    struct Combining {
        char command;
        char32_t mark;
    };
    static constexpr Combining kCombining[] = {
        {'`', U'\u0300'}, {'\'', U'\u0301'}, {'^', U'\u0302'}, {'~', U'\u0303'}, {'=', U'\u0304'},
        {'u', U'\u0306'}, {'.', U'\u0307'}, {'"', U'\u0308'}, {'r', U'\u030A'}, {'H', U'\u030B'},
        {'v', U'\u030C'}, {'c', U'\u0327'}, {'k', U'\u0328'},
    };
    static constexpr std::pair<char, char32_t> kLetters[] = {
        {'L', U'\u0141'}, {'l', U'\u0142'}, {'o', U'\u00F8'}, {'O', U'\u00D8'}};

    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        if (name[i] != '\\' || i + 1 >= name.size()) {
            out += name[i++];
            continue;
        }
        const char cmd = name[i + 1];
        bool done = false;
        for (const auto& c : kCombining) {
            if (c.command != cmd) continue;
            const size_t p = i + 2;
            std::optional<char> base_letter;
            size_t consumed = 0;
            if (p + 2 < name.size() && name[p] == '{' && is_ascii_letter(name[p + 1]) && name[p + 2] == '}') {
                base_letter = name[p + 1];
                consumed = p + 3;
            } else if (is_ascii_letter(cmd)) {
                if (p + 1 < name.size() && name[p] == ' ' && is_ascii_letter(name[p + 1])) {
                    base_letter = name[p + 1];
                    consumed = p + 2;
                }
            } else if (p < name.size() && is_ascii_letter(name[p])) {
                base_letter = name[p];
                consumed = p + 1;
            }
            if (base_letter) {
                out += *base_letter;
                base::append_utf8(out, c.mark);
                i = consumed;
                done = true;
            }
            break;
        }
        if (!done) {
            for (const auto& [letter, cp] : kLetters) {
                if (letter != cmd) continue;
                const size_t p = i + 2;
                if (p < name.size() && is_ascii_letter(name[p])) break;
                base::append_utf8(out, cp);
                i = p < name.size() && name[p] == ' ' ? p + 1 : p;
                done = true;
                break;
            }
        }
        if (!done) {
            // The whole command stays, so an escaped backslash (\\) cannot start another one.
            out.append(name.substr(i, 2));
            i += 2;
        }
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
