/*
 * Resolves encoding labels to encoding names and decodes bytes in those encodings to UTF-8. A
 * label is looked up in kLabels and, through encoding_for_any_label, among ICU's own converters as
 * well. The resulting name passes through icu_name to icu_decode, which serves both the lossy
 * decode_text and the strict decode_text_exact. The names "replacement" and "x-user-defined" are
 * handled before that step, without ICU. The state kept between calls is the converter table
 * inside web_encoding_of, built on first use.
 */
#include "core/formats/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace norvex::core {
namespace {

// Labels must be in lower case, because encoding_for_label lowers its key and then compares
// exactly. The encoding's spelling matters too: icu_name and the decoders compare it case by case
// as written here.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The label table of the Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"}, {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"}, {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"}, {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"}, {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"}, {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"}, {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"}, {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"}, {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"}, {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"}, {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter that decodes each encoding as the standard does; the standard's GBK,
// Big5, Shift_JIS and EUC-KR decoders are the supersets named here.
std::string_view icu_name(std::string_view encoding) {
    if (encoding == "IBM866") return "ibm-866";
    if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
    // Two encodings share this converter, so going back from converter to encoding is ambiguous;
    // web_encoding_of settles it by table order, and GBK comes first.
    if (encoding == "GBK" || encoding == "gb18030") return "GB18030";
    if (encoding == "Big5") return "Big5-HKSCS";
    if (encoding == "Shift_JIS") return "windows-31j";
    if (encoding == "EUC-KR") return "windows-949";
    // The remaining names are passed to ICU as they are, including converter names that
    // encoding_for_any_label returns for encodings outside kLabels.
    return encoding;
}

bool is_http_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the caller's text, valid only as long as that text; a string of
// nothing but white space gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_http_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_http_ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and would
        // be refused as control characters and not by the upper bound.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) !=
                                          std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Converts with ICU; `exact` stops at the first sequence that is not text in the encoding
// (unmapped bytes included) instead of substituting U+FFFD for it.
ExactDecoding icu_decode(std::string_view bytes, std::string_view converter, bool exact) {
    // Text stays unset on each failing path, so callers tell failure from an empty but valid
    // result by whether text holds a value.
    ExactDecoding out;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(std::string(converter).c_str(), &status);
    if (U_FAILURE(status) || cnv == nullptr) return out;
    if (exact) {
        status = U_ZERO_ERROR;
        // ICU's default callback substitutes U+FFFD and carries on; the stop callback makes the
        // conversion below end with an error at the first bad sequence.
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    icu::UnicodeString text;
    // Twice the bytes is room to spare: no encoding here gives more UTF-16 units than bytes.
    const int32_t room = static_cast<int32_t>(bytes.size()) * 2 + 16;
    // Between getBuffer and releaseBuffer the string belongs to the raw pointer and must not be
    // used otherwise. The 16 extra units keep the room above zero for empty input: 0 bytes ask for
    // 16 units, 3 bytes for 22.
    UChar* begin = text.getBuffer(room);
    UChar* target = begin;
    const char* source = bytes.data();
    status = U_ZERO_ERROR;
    // The flush argument is true because the whole input is given in one call, so a sequence cut
    // off at the end counts as an error and is not held back for more bytes.
    ucnv_toUnicode(cnv, &target, begin + room, &source, bytes.data() + bytes.size(), nullptr, true, &status);
    const auto produced = static_cast<int32_t>(target - begin);
    // The string learns its length only here; after a failure it is released as empty, so
    // half-converted text is not passed on.
    text.releaseBuffer(U_SUCCESS(status) ? produced : 0);
    if (U_FAILURE(status)) {
        char invalid[32];
        int8_t invalid_len = sizeof invalid;
        UErrorCode ignored = U_ZERO_ERROR;
        ucnv_getInvalidChars(cnv, invalid, &invalid_len, &ignored);
        // ICU has already moved the source past the bytes it rejected, so their count is taken off
        // again to point at the start of the sequence. For "ab" followed by 0xFF in UTF-8, 3 bytes
        // are consumed and 1 is invalid, giving offset 2.
        const auto consumed = static_cast<size_t>(source - bytes.data());
        const auto back = U_SUCCESS(ignored) ? static_cast<size_t>(invalid_len) : 0;
        out.bad_offset = consumed >= back ? consumed - back : 0;
        ucnv_close(cnv);
        return out;
    }
    ucnv_close(cnv);
    out.text.emplace();
    text.toUTF8String(*out.text);
    return out;
}

// Bytes from 0x80 up map to a private-use block, so every byte reads.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // 0x80 becomes U+F780 and 0xFF becomes U+F7FF; ASCII stays itself. No byte is refused,
        // which is why decode_text_exact can report success for this encoding without a check.
        base::append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return out;
}

// The name of the converter ICU opens for `name`, or none. ICU folds case and ignores "-",
// "_" and blanks in the names it knows.
std::optional<std::string> icu_converter_name(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || cnv == nullptr) return std::nullopt;
    const char* opened = ucnv_getName(cnv, &status);
    std::optional<std::string> out;
    // The name is copied while the converter is still open, so the result does not depend on the
    // converter's lifetime.
    if (U_SUCCESS(status) && opened != nullptr) out = opened;
    ucnv_close(cnv);
    return out;
}

// Outside text may only name a converter: ICU reads options after a comma and package paths
// from names with slashes.
bool is_plain_label(std::string_view label) {
    // The length limit and the character list apply before ICU sees the label. Comma and slash are
    // missing from the list on purpose, while the colon is allowed because labels such as
    // iso_8859-2:1987 contain it.
    if (label.empty() || label.size() > 64) return false;
    for (char c : label) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == ':' || c == '+' || c == ' ';
        if (!plain) return false;
    }
    return true;
}

// Whether the converter reads the ASCII that markup is written in as ASCII: UTF-7, UTF-16 and
// UTF-32, EBCDIC and the like do not, and a declaration read as ASCII cannot be in them.
bool reads_ascii_as_ascii(const std::string& converter) {
    static constexpr std::string_view kAscii =
        "\t\n\r !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_`abcdefghijklmnopqrstuvwxyz{|}";
    // The sample leaves out backslash, caret and tilde, so a converter that reads only those
    // differently still passes. Exact decoding makes a sequence that is invalid in the converter
    // fail here and not turn into U+FFFD.
    const ExactDecoding d = icu_decode(kAscii, converter, true);
    return d.text && *d.text == kAscii;
}

// The encoding of the web's list whose converter is `converter`, so that a label outside the
// list (CP932, MacCyrillic) names the encoding it shares a converter with.
std::optional<std::string> web_encoding_of(const std::string& converter) {
    // Opening a converter for each label is costly, so the table is built once, on the first call,
    // and the language makes that initialisation safe across threads.
    static const std::vector<std::pair<std::string, std::string>> kConverters = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Label& l : kLabels) {
            // These two have no ICU converter behind them; the decoders treat them by name.
            if (l.encoding == "replacement" || l.encoding == "x-user-defined") continue;
            auto name = icu_converter_name(std::string(icu_name(l.encoding)));
            if (!name) continue;
            std::pair<std::string, std::string> entry{*name, std::string(l.encoding)};
            // Many labels share one encoding, so repeated pairs are dropped. Pairs with the same
            // converter but another encoding stay, in the order of kLabels.
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
        }
        return out;
    }();
    // The first match wins, so where encodings share a converter the one listed earlier is
    // returned: ISO-8859-8 before ISO-8859-8-I. Reordering kLabels changes these answers.
    for (const auto& [name, encoding] : kConverters) {
        if (name == converter) return encoding;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> encoding_for_any_label(std::string_view label) {
    // Labels in the web's list are settled here and skip the ASCII test below, so "utf-16" still
    // gives UTF-16LE although that encoding does not read ASCII as ASCII.
    if (auto web = encoding_for_label(label)) return web;
    const std::string key = base::ascii_lower(trim_ascii(label));
    if (!is_plain_label(key)) return std::nullopt;
    // A code page number means Microsoft's table of it, as iconv reads it; ICU gives some of
    // those names (cp949, cp950) to IBM's tables of the same number.
    std::optional<std::string> converter;
    for (std::string_view prefix : {"cp", "ms"}) {
        // substr throws when its start lies past the end, so the start is capped at the key's
        // length for one-letter labels.
        const std::string_view digits = std::string_view(key).substr(std::min(key.size(), prefix.size()));
        if (key.starts_with(prefix) && !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // "cp949" asks ICU for windows-949, the converter icu_name gives for EUC-KR, and so
            // ends up as EUC-KR. A label with anything but digits after the prefix does not get
            // here.
            converter = icu_converter_name("windows-" + std::string(digits));
        }
    }
    // This is reached by names that are not code page numbers, and also by numbers for which ICU
    // opened no windows- converter.
    if (!converter) converter = icu_converter_name(key);
    if (!converter || !reads_ascii_as_ascii(*converter)) return std::nullopt;
    // The web's name is preferred so that callers see one name for one converter; ICU's own name
    // is returned only when no encoding in the list uses it.
    if (auto web = web_encoding_of(*converter)) return web;
    return converter;
}

// Case and surrounding white space do not matter, but the rest must match in full: " Latin1 "
// gives windows-1252, and "latin-1" gives none. Unlike encoding_for_any_label, this does not ask
// ICU.
std::optional<std::string> encoding_for_label(std::string_view label) {
    std::string key = base::ascii_lower(trim_ascii(label));
    for (const Label& l : kLabels) {
        if (l.label == key) return std::string(l.encoding);
    }
    return std::nullopt;
}

// Reads the type first and then walks the parameters, with semi holding the position of the
// semicolon before the next one, or npos at the end. A malformed type or parameter gives none for
// the whole header, even when a charset was already found. The value comes back as written,
// without a check that it names a known encoding.
std::optional<std::string> charset_of_content_type(const std::optional<std::string>& content_type) {
    if (!content_type) return std::nullopt;
    std::string_view rest = trim_ascii(*content_type);
    std::size_t semi = rest.find(';');
    std::string_view essence = trim_ascii(rest.substr(0, semi));
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
        !is_token(essence.substr(slash + 1))) {
        return std::nullopt;
    }
    std::optional<std::string> charset;
    while (semi != std::string_view::npos) {
        rest = rest.substr(semi + 1);
        std::size_t eq = rest.find('=');
        // A parameter without an equals sign ends the parse, and so does a trailing semicolon, as
        // in "text/html;", because the rest is then empty.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = trim_ascii(rest.substr(0, eq));
        // The search for the equals sign may run past a semicolon: in "a/b; x; charset=utf-8" the
        // name becomes "x; charset", which is no token, so the result is none.
        if (!is_token(name)) return std::nullopt;
        rest = rest.substr(eq + 1);
        while (!rest.empty() && is_http_ws(rest.front())) rest.remove_prefix(1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    // A backslash makes the next character literal, so an escaped quote does not
                    // close the value. A semicolon inside the quotes is plain text too, which is
                    // why the next one is searched for only after the closing quote.
                    value += rest[++i];
                } else if (rest[i] == '"') {
                    closed = true;
                    break;
                } else {
                    value += rest[i];
                }
            }
            if (!closed) return std::nullopt;
            rest = rest.substr(i + 1);
            semi = rest.find(';');
            // Only white space may stand between the closing quote and the next semicolon or the
            // end.
            if (!trim_ascii(rest.substr(0, semi)).empty()) return std::nullopt;
        } else {
            semi = rest.find(';');
            value = std::string(trim_ascii(rest.substr(0, semi)));
            // An unquoted value must be a token and so cannot be empty, whereas charset="" is
            // accepted and gives an empty string.
            if (!is_token(value)) return std::nullopt;
        }
        // The first charset wins; later ones must still be well formed but are ignored.
        if (!charset && base::ascii_iequals(name, "charset")) charset = std::move(value);
    }
    return charset;
}

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes) {
    // substr shortens its result at the end of the input, so inputs of fewer than three bytes are
    // compared safely and simply do not match.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return ByteOrderMark{"UTF-8", 3};
    if (bytes.substr(0, 2) == "\xFE\xFF") return ByteOrderMark{"UTF-16BE", 2};
    if (bytes.substr(0, 2) == "\xFF\xFE") return ByteOrderMark{"UTF-16LE", 2};
    return std::nullopt;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string>& label) {
    std::string encoding = "UTF-8";
    if (label) {
        // An unknown label is not an error: the encoding stays UTF-8, as it does without a label.
        if (std::optional<std::string> e = encoding_for_label(*label)) encoding = *e;
    }
    // The mark overrides the label, so bytes starting FF FE are read as UTF-16LE even when
    // labelled latin1. It is removed here so that it does not show up in the text.
    if (auto bom = byte_order_mark(bytes)) {
        encoding = bom->encoding;
        bytes.remove_prefix(bom->length);
    }
    // Content in such an encoding is not decoded at all: input of whatever length gives a single
    // U+FFFD, and empty input gives an empty string.
    if (encoding == "replacement") return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
    if (encoding == "x-user-defined") return decode_user_defined(bytes);
    if (std::optional<std::string> text = icu_decode(bytes, icu_name(encoding), false).text) return *text;
    // Reached when ICU gave no text, for example because it has no converter of that name; the
    // bytes are then read as UTF-8 with bad sequences replaced.
    return base::decode_utf8_lossy(bytes);
}

// Takes an encoding name, not a label, and does not look for a byte order mark, so a caller that
// wants the mark honoured uses byte_order_mark first and passes on the rest.
ExactDecoding decode_text_exact(std::string_view bytes, std::string_view encoding) {
    if (encoding == "replacement") return {};
    if (encoding == "x-user-defined") return {decode_user_defined(bytes), 0};
    // Valid UTF-8 is copied without a conversion. Invalid UTF-8 falls through to ICU, which finds
    // the offset of the first bad sequence.
    if (encoding == "UTF-8" && base::is_valid_utf8(bytes)) return {std::string(bytes), 0};
    return icu_decode(bytes, icu_name(encoding), true);
}

}  // namespace norvex::core
