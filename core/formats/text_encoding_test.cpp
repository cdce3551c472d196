/*
 * Pins down how encoding labels, Content-Type charsets and byte-order marks are read and how bytes
 * become text, with tables of input and expected result walked by a loop. The second test chains
 * two steps: the name encoding_for_any_label returns goes straight into decode_text_exact, so a
 * name the decoder could not use would show up there. The lenient decoder is checked by the
 * replacement characters it leaves, the exact one by having no text and by the offset where it
 * stopped. The tests share no state and can run in any order.
 */
#include "core/formats/text_encoding.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace norvex::core {
namespace {

TEST(TextEncoding, LabelsAndContentTypes) {
    EXPECT_EQ(encoding_for_label(" Latin1\t"), "windows-1252");
    EXPECT_EQ(encoding_for_label("ISO-8859-9"), "windows-1254");
    EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_EQ(encoding_for_label("no-such-label"), std::nullopt);

    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> charset;
    };
    // The charset comes back as written, in its own case and without quotes; turning it into an
    // encoding is left to the label lookup. The "not a media type" row has a good parameter, yet
    // must give none because what precedes it is not a type.
    const Case cases[] = {
        {"text/xml; charset=ISO-8859-1", "ISO-8859-1"},
        {"application/atom+xml;CHARSET=\"utf-8\"; q=1", "utf-8"},
        {"text/xml; q=1; charset=koi8-r", "koi8-r"},
        {"text/xml", std::nullopt},
        {"not a media type; charset=utf-8", std::nullopt},
        {"text/xml; charset", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charset_of_content_type(c.header), c.charset) << c.header.value_or("(none)");
    }
}

// Labels outside the web's list, as ICU names its converters: the web's encoding where one
// shares the converter, Microsoft's table for a code page number, and nothing for encodings
// markup written in ASCII cannot be in, or for names that would give ICU more than a name.
TEST(TextEncoding, LabelsOutsideTheWebsList) {
    struct Case {
        const char* label;
        std::optional<std::string> web;  // the web's encoding it names, if any
        std::string bytes;               // read in what the label names
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"IBM855", std::nullopt, "\x80\x81 \xa0", "\u0452\u0402 \u0430"},
        {" cp855 ", std::nullopt, "\x80", "\u0452"},
        {"MacCyrillic", "x-mac-cyrillic", "\x80\xdd", "\u0410\u0401"},
        {"CP932", "Shift_JIS", "\x87\x40", "\u2460"},
        {"cp949", "EUC-KR", "\x8c\x63", "\ub620"},
        {"ms949", "EUC-KR", "\x8c\x63", "\ub620"},
        {"cp950", std::nullopt, "\xa4\xa4", "\u4e2d"},
        {"latin1", "windows-1252", "\x93", "\u201c"},
        {"UTF-7", std::nullopt, "", std::nullopt},
        {"UTF-32", std::nullopt, "", std::nullopt},
        {"IBM037", std::nullopt, "", std::nullopt},
        {"x-klingon", std::nullopt, "", std::nullopt},
        {"UTF-8,swaplfnl", std::nullopt, "", std::nullopt},
        {"../../icu/cnv", std::nullopt, "", std::nullopt},
        {"", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<std::string> encoding = encoding_for_any_label(c.label);
        // The text column doubles as the expectation that an encoding is found at all. ASSERT_EQ
        // leaves the whole test on a mismatch, so later rows are not tried.
        ASSERT_EQ(encoding.has_value(), c.text.has_value());
        if (!encoding) continue;
        // An empty web column means the name is not compared; such a row, "cp950" for one, is
        // judged by its decoded text alone.
        if (c.web) {
            EXPECT_EQ(*encoding, *c.web);
        }
        EXPECT_EQ(decode_text_exact(c.bytes, *encoding).text, c.text);
    }
}

TEST(TextEncoding, Decoding) {
    EXPECT_EQ(decode_text("\x93x\x94", std::string("latin1")), "\u201cx\u201d");
    // The literal is split because "\xFEa" would be read as one longer hex escape. The length 6 is
    // given because the text holds NUL bytes: two for the mark, then two for each letter.
    EXPECT_EQ(decode_text(std::string("\xFF\xFE" "a\0b\0", 6), std::string("windows-1252")), "ab");
    EXPECT_EQ(decode_text(std::string("\xFE\xFF\0a", 4), std::nullopt), "a");
    EXPECT_EQ(decode_text("\xc3\xa9", std::string("unknown-label")), "\u00e9");
    // This encoding maps the bytes from 0x80 up to U+F780 and onwards, so 0x80 itself becomes
    // U+F780.
    EXPECT_EQ(decode_text("a\x80", std::string("x-user-defined")), "a\uf780");
    // The label names the "replacement" encoding, which turns a whole non-empty input into a
    // single U+FFFD.
    EXPECT_EQ(decode_text("anything", std::string("iso-2022-kr")), "\ufffd");
    // One replacement per ill-formed sequence, as browsers decode.
    EXPECT_EQ(base::decode_utf8_lossy("a\xe2\x82z\xff"), "a\ufffdz\ufffd");
}

TEST(TextEncoding, ExactDecodingRefusesWhatIsNotText) {
    struct Case {
        std::string bytes;
        const char* encoding;
        std::optional<std::string> text;
        size_t bad_offset;
    };
    // A bad offset points at the start of the faulty sequence, not at the end of input: in "x\x82"
    // the lead byte without its trail sits at 1.
    const Case cases[] = {
        {"caf\xc3\xa9", "UTF-8", "caf\u00e9", 0},
        {"ok \xff", "UTF-8", std::nullopt, 3},
        {"\xc3", "UTF-8", std::nullopt, 0},  // cut short at the end
        {"\xea\xb0\x80", "UTF-8", "\uac00", 0},
        {"\xe4\xee\xec", "windows-1251", "\u0434\u043e\u043c", 0},
        {"\xc4\xc5\xd4", "KOI8-R", "\u0434\u0435\u0442", 0},
        {"\x82\xa0", "Shift_JIS", "\u3042", 0},
        {"x\x82", "Shift_JIS", std::nullopt, 1},
        {"\xb0\xa1", "EUC-KR", "\uac00", 0},
        {"\xa4\xa4", "Big5", "\u4e2d", 0},
        {std::string("a\0", 2), "UTF-16LE", "a", 0},
        {std::string("\0\xd8", 2), "UTF-16LE", std::nullopt, 0},  // a lone surrogate
        {"anything", "replacement", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        ExactDecoding got = decode_text_exact(c.bytes, c.encoding);
        EXPECT_EQ(got.text, c.text) << c.encoding;
        // For rows that decode, the offset has no meaning and is not compared.
        if (!c.text) {
            EXPECT_EQ(got.bad_offset, c.bad_offset) << c.encoding;
        }
    }
    EXPECT_EQ(byte_order_mark("\xEF\xBB\xBFx")->encoding, "UTF-8");
    EXPECT_EQ(byte_order_mark("\xFF\xFEx")->length, 2u);
    EXPECT_FALSE(byte_order_mark("<?xml"));
}

}  // namespace
}  // namespace norvex::core
