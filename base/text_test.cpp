/*
 * Compares the results of the text helpers and the UUID functions in norvex::base with expected
 * values, most of them written out by hand. The tests share no state, so they can run in any
 * order. Where one assertion serves many inputs, the loop streams the input or its padding length
 * into the failure message to show which case broke. Expected values are compared byte for byte,
 * so a change in how malformed input is treated shows up here.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvex::base;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    // no-break space, ideographic space, line separator; zero-width space is not White_Space
    EXPECT_EQ(trim("\u00a0\u3000 a b\t\u2028"), "a b");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
    // Text made up of white space alone trims down to the empty view.
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim_start("  x "), "x ");
    // invalid bytes at the edges are content, not cut in half
    EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(Text, SplitWhiteSpace) {
    // The two blanks and the ideographic space before "gamma" form one run, and the white space at
    // both ends yields no empty piece, which leaves three parts.
    auto parts = split_white_space("\u00a0alpha\nbeta  \u3000gamma ");
    // This must be an ASSERT: with fewer parts the indexing below would read past the end of the
    // vector.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "alpha");
    EXPECT_EQ(parts[1], "beta");
    EXPECT_EQ(parts[2], "gamma");
    EXPECT_TRUE(split_white_space(" \t").empty());
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(to_lower("ÀB ML"), "àb ml");
    EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // one character becomes two
    // The first sigma starts the word and becomes σ; the last follows a letter and ends the word,
    // so it becomes ς.
    EXPECT_EQ(to_lower("ΣΑΣ"), "σας");        // final sigma depends on context
    EXPECT_TRUE(ascii_iequals("NOTE_sk", "note_SK"));
    // É and é differ in a byte outside A-Z, which ASCII folding leaves alone.
    EXPECT_FALSE(ascii_iequals("É", "é"));
    EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

TEST(Text, ValidUtf8AtEveryOffset) {
    // Bad and good sequences before, inside and after ASCII runs of one and more 32-byte blocks.
    const std::string bad[] = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
    // One sequence each of two, three and four bytes, then 0x7f, the highest single-byte
    // character.
    const std::string good[] = {"é", "€", "𝄞", "\x7f"};
    // Paddings of 0 to 69 letters move the sequence across two whole 32-byte blocks and into a
    // third.
    for (size_t pad = 0; pad < 70; ++pad) {
        const std::string ascii(pad, 'a');
        for (const auto& b : bad) {
            EXPECT_FALSE(norvex::base::is_valid_utf8(ascii + b)) << pad;
            // Here a cut sequence such as "\xc3" is followed by a letter instead of the end of the
            // text, which is a different way to be ill-formed.
            EXPECT_FALSE(norvex::base::is_valid_utf8(ascii + b + ascii + "tail")) << pad;
        }
        for (const auto& g : good) EXPECT_TRUE(norvex::base::is_valid_utf8(ascii + g + ascii)) << pad;
    }
    EXPECT_TRUE(norvex::base::is_valid_utf8(""));
}

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedSubsequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xe2\x82z\xff", "a\ufffdz\ufffd"},        // a cut three-byte sequence is one replacement
        {"\xf0\x9f\x98", "\ufffd"},                    // so is a cut four-byte one at the end
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},        // surrogates: the lead cannot start one
        {"\xc0\xaf", "\ufffd\ufffd"},                   // overlong forms are never a prefix
        {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
        {"é\x80€", "é\ufffd€"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(norvex::base::decode_utf8_lossy(in), out) << in;
}

TEST(Text, PercentDecodingKeepsWhatIsNotAnEscape) {
    // In "%%41" the first percent sign is not followed by two hexadecimal digits, so it stays, and
    // decoding resumes at the very next character, where "%41" gives "A".
    const std::pair<std::string, std::string> cases[] = {
        {"a%2Fb", "a/b"}, {"%41%62", "Ab"},   {"%e2%82%ac", "€"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz1", "%zz1"}, {"a+b", "a+b"},     {"%%41", "%A"},     {"%ff", "\xff"},  {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(norvex::base::percent_decode(in), out) << in;
    EXPECT_EQ(percent_decode_lossy("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
    // 0xFF cannot occur in UTF-8, so the decoded byte turns into the three bytes of U+FFFD.
    EXPECT_EQ(percent_decode_lossy("x%FFy"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // Encoding: what only the encoder keeps stays, everything else reads back byte for byte.
    EXPECT_EQ(norvex::base::percent_encode("/tmp/a b+c%d\xff-._~Z9"), "%2Ftmp%2Fa%20b%2Bc%25d%FF-._~Z9");
    // The string holds each of the 256 byte values, zero included, so it is built byte by byte.
    // The counter is an int because an 8-bit one could not reach 256 to end the loop.
    const std::string all = [] {
        std::string s;
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
        return s;
    }();
    EXPECT_EQ(norvex::base::percent_decode(norvex::base::percent_encode(all)), all);
    EXPECT_EQ(norvex::base::hex_digit_value('F'), 15);
    EXPECT_EQ(norvex::base::hex_digit_value('g'), -1);
}

TEST(Text, DebugQuote) {
    // 0x01 has no short escape and is written as its hexadecimal code point, while é is printable
    // and stays as it is.
    EXPECT_EQ(debug_quote("a\"b\\c\n\t\x01é"), R"("a\"b\\c\n\t\u{1}é")");
    EXPECT_EQ(debug_list({"x", "y\"z"}), R"(["x", "y\"z"])");
    EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace

#include "base/uuid.hpp"

namespace {

TEST(Uuid, RandomVersion4InCanonicalForm) {
    auto a = norvex::base::new_uuid_v4();
    ASSERT_EQ(a.size(), 36u);
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
        }
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_NE(a, norvex::base::new_uuid_v4());
}

}  // namespace

namespace {

TEST(Uuid, ParsesTheUsualFormsIntoCanonicalText) {
    const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* text : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                             "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_EQ(norvex::base::parse_uuid(text), want) << text;
    }
    // The refused forms include one digit too few and one too many, a hyphen moved to the end with
    // the length still 36, a "g" among 32 characters, braces around the form without hyphens, and
    // blanks for hyphens.
    for (const char* text : {"", "not a uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                             "0f8fad5b-d9cb-469fa165-70867728950e-", "0f8fad5bd9cb469fa16570867728950g",
                             "{0f8fad5bd9cb469fa16570867728950e}", "0f8fad5b d9cb 469f a165 70867728950e"}) {
        EXPECT_FALSE(norvex::base::parse_uuid(text)) << text;
    }
}

}  // namespace
