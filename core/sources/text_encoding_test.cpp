/*
 * Pins down how an encoding label is resolved, how the charset is taken from a Content-Type
 * header, and how bytes become UTF-8 with that label. A byte order mark wins over the label, and
 * bad input turns into replacement characters instead of an error.
 */
#include "core/sources/text_encoding.hpp"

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
    // The charset comes back as written, without quotes and not resolved to an encoding; a header
    // that is no media type yields none even if a charset follows.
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

TEST(TextEncoding, Decoding) {
    EXPECT_EQ(decode_text("\x93x\x94", std::string("latin1")), "\u201cx\u201d");
    // The length is given because the text holds zero bytes, and the literal is split because "a"
    // would otherwise be read as part of the hex escape.
    EXPECT_EQ(decode_text(std::string("\xFF\xFE" "a\0b\0", 6), std::string("windows-1252")), "ab");
    EXPECT_EQ(decode_text(std::string("\xFE\xFF\0a", 4), std::nullopt), "a");
    EXPECT_EQ(decode_text("\xc3\xa9", std::string("unknown-label")), "\u00e9");
    EXPECT_EQ(decode_text("a\x80", std::string("x-user-defined")), "a\uf780");
    // The whole input becomes a single replacement character, whatever its length.
    EXPECT_EQ(decode_text("anything", std::string("iso-2022-kr")), "\ufffd");
    // One replacement per ill-formed sequence, as browsers decode.
    EXPECT_EQ(base::decode_utf8_lossy("a\xe2\x82z\xff"), "a\ufffdz\ufffd");
}

}  // namespace
}  // namespace norvex::core
