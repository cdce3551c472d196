/*
 * Checks the LEB128 writers, the Input readers and the UTF-8 checker against tables of exact
 * bytes. error_of turns one read into its display text, so a table row can state either a value or
 * an expected message. The round trips show that writer and reader agree, while the tables and the
 * few written encodings pin the bytes themselves.
 */
#include "base/codec/leb128.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/codec/utf8.hpp"

namespace {

using namespace norvex::base::codec;
using Bytes = std::vector<std::uint8_t>;

// Reads with f and returns the error's display text, or "" on success.
template <typename F>
std::string error_of(const Bytes& data, F f) {
    // A new Input per call keeps position and labels from carrying over. Bytes that f leaves
    // unread are not reported.
    Input in(data);
    try {
        f(in);
        return "";
    } catch (const ParseError& e) {
        return e.what();
    }
}

TEST(Leb128, UnsignedReadsOnlyTheMinimalForm) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
        const char* error;
    };
    // Nine ff bytes carry bits 0 to 62 in groups of seven, and the final 01 carries bit 63.
    const Bytes max = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    // The refused rows differ by cause. 80 00 and ff 80 00 end in a zero group that adds nothing
    // to 0 and 127, so they are overlong. Both ten-byte rows fail on the tenth byte, which has
    // room for bit 63 alone: 02 would be bit 64. A lone 80 promises a byte that is not there.
    const Case cases[] = {
        {{0x00}, 0, ""},
        {{0x7f}, 127, ""},
        {{0x80, 0x01}, 128, ""},
        {max, std::numeric_limits<std::uint64_t>::max(), ""},
        {{0x80, 0x00}, 0, "error: LEB128 value is overlong"},
        {{0xff, 0x80, 0x00}, 0, "error: LEB128 value is overlong"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 0, "error: LEB128 value too large"},
        {Bytes(10, 0xff), 0, "error: LEB128 value too large"},
        {{0x80}, 0, "not enough input"},
        {{}, 0, "not enough input"},
    };
    for (const auto& c : cases) {
        std::uint64_t got = 0;
        EXPECT_EQ(error_of(c.bytes, [&](Input& in) { got = in.read_leb128(); }), c.error);
        // In a refused row the value is a filler, so it is not compared.
        if (*c.error == '\0') {
            EXPECT_EQ(got, c.value);
        }
    }
    // 127 is the last value to fit one byte and 128 the first to need two. The empty() check shows
    // that the reader stops exactly where the writer did.
    for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 1ull << 35, ~0ull}) {
        Bytes out;
        write_leb128(out, v);
        Input in(out);
        EXPECT_EQ(in.read_leb128(), v);
        EXPECT_TRUE(in.empty());
    }
    Bytes out;
    write_leb128(out, ~0ull);
    EXPECT_EQ(out, max);
}

TEST(Leb128, SignedFormsAndTheirFaults) {
    struct Case {
        Bytes bytes;
        std::int64_t value;
        const char* error;
    };
    // Bit 6 of the last byte is the sign. 3f is 63, but 64 already uses bit 6 and needs a further
    // 00 to stay positive; bf 7f is 63 - 128 = -65. A tenth byte holds bit 63 and copies of it, so
    // it can be just 00 or 7f.
    const Case cases[] = {
        {{0x00}, 0, ""},
        {{0x7f}, -1, ""},
        {{0x3f}, 63, ""},
        {{0xc0, 0x00}, 64, ""},
        {{0xbf, 0x7f}, -65, ""},
        {{0x80, 0x7f}, -128, ""},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, std::numeric_limits<std::int64_t>::min(), ""},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}, std::numeric_limits<std::int64_t>::max(), ""},
        {{0xff, 0x7f}, 0, "error: LEB128 value is overlong"},
        {{0x80, 0x00}, 0, "error: LEB128 value is overlong"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, "error: LEB128 value too large"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, "error: LEB128 value too large"},
        {{0xc0}, 0, "not enough input"},
    };
    for (const auto& c : cases) {
        std::int64_t got = 0;
        EXPECT_EQ(error_of(c.bytes, [&](Input& in) { got = in.read_sleb128(); }), c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(got, c.value);
        }
    }
    // 63 and -64 are the limits of one byte, 64 and -65 the first values beyond them; the two
    // extremes take all ten bytes.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{63}, std::int64_t{64},
                           std::int64_t{-64}, std::int64_t{-65}, std::int64_t{-128},
                           std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()}) {
        Bytes out;
        write_sleb128(out, v);
        Input in(out);
        EXPECT_EQ(in.read_sleb128(), v) << v;
        EXPECT_TRUE(in.empty());
    }
    Bytes out;
    write_sleb128(out, 64);
    EXPECT_EQ(out, (Bytes{0xc0, 0x00}));
}

TEST(Leb128Input, StringsListsOptionalsAndLabels) {
    // A byte string claiming five bytes with three left fails before copying anything.
    EXPECT_EQ(error_of({0x05, 1, 2, 3}, [](Input& in) { in.read_bytes(); }), "not enough input");
    // A huge claimed length is refused the same way.
    EXPECT_EQ(error_of({0xff, 0xff, 0xff, 0xff, 0x0f, 1}, [](Input& in) { in.read_bytes(); }),
              "not enough input");
    EXPECT_EQ(error_of({0x80, 0x00}, [](Input& in) { in.read_bytes(); }),
              "error: LEB128 value is overlong\n  in slice length");
    // The slice length label is popped before the text is checked, so this error carries no label.
    EXPECT_EQ(error_of({0x01, 0xff}, [](Input& in) { in.read_text(); }),
              "error: invalid string: invalid utf-8 sequence of 1 bytes from index 0");

    // A count of three, then the elements; the second is a length of 1 followed by a lone lead
    // byte. Reading stops there, so "c" is not reached.
    Bytes list;
    write_leb128(list, 3);
    write_leb_text(list, "a");
    list.push_back(0x01);
    list.push_back(0xc3);  // "element 1": incomplete sequence
    write_leb_text(list, "c");
    Input in(list);
    try {
        // Labels nest in call order, with elements numbered from 0. Those for the item count,
        // element 0 and the slice length are popped by the time of the fault, so they are absent
        // from the error.
        in.labelled("record", [](Input& i) { return i.read_list([](Input& e) { return e.read_text(); }); });
        ADD_FAILURE();
    } catch (const ParseError& e) {
        EXPECT_EQ(e.kind(), ParseError::Kind::Invalid);
        EXPECT_EQ(e.labels(), (std::vector<std::string>{"record", "element 1"}));
        EXPECT_STREQ(e.what(),
                     "error: invalid string: incomplete utf-8 byte sequence from index 0\n  in record\n  in element 1");
        EXPECT_EQ(e.labelled_text(),
                  "[\"record\", \"element 1\"]: invalid string: incomplete utf-8 byte sequence from index 0");
    }
    // A count far beyond the input is only a number: the list is made no larger than the input
    // could hold, and grows only as elements arrive.
    EXPECT_EQ(error_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00},
                       [](Input& i) { i.read_list([](Input& e) { return e.read_byte(); }); }),
              "not enough input");
    EXPECT_EQ(error_of({0x80, 0x00}, [](Input& i) { i.read_list([](Input& e) { return e.read_byte(); }); }),
              "error: LEB128 value is overlong\n  in number of items");

    // Any non-zero flag means present; the writer writes 1.
    const Bytes flags = {7, 42, 0};
    // Both reads share one cursor: 7 announces a value, 42 is that value, and 0 makes b absent.
    Input opt(flags);
    auto a = opt.read_optional([](Input& i) { return i.read_byte(); });
    auto b = opt.read_optional([](Input& i) { return i.read_byte(); });
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 42);
    EXPECT_FALSE(b);
    Bytes w;
    write_leb_optional(w, std::optional<int>(5), [](Bytes& o, int v) { o.push_back(static_cast<std::uint8_t>(v)); });
    EXPECT_EQ(w, (Bytes{1, 5}));
    EXPECT_EQ(ParseError({}, "x").labelled_text(), "[]: x");
}

TEST(Utf8, ErrorPositionsAndLengths) {
    struct Case {
        Bytes bytes;
        bool ok;
        std::size_t at, len;
    };
    // at counts the valid bytes before the fault; len is the size of the bad sequence, or 0 when
    // the input ends inside one. A second byte the lead does not allow gives 1, as in e0 80, while
    // e2 82 'a' gives 2, the part that was still well formed.
    const Case cases[] = {
        {{'a', 0xc3, 0xa9}, true, 0, 0},
        {{0xf0, 0x9f, 0x98, 0x80}, true, 0, 0},
        {{0xff}, false, 0, 1},
        {{'a', 0x80}, false, 1, 1},
        {{0xc0, 0x80}, false, 0, 1},              // overlong two-byte form
        {{0xe0, 0x80, 0x80}, false, 0, 1},        // overlong three-byte form
        {{0xed, 0xa0, 0x80}, false, 0, 1},        // surrogate
        {{0xe2, 0x82, 'a'}, false, 0, 2},
        {{0xf0, 0x9f, 0x98, 'a'}, false, 0, 3},
        {{0xf4, 0x90, 0x80, 0x80}, false, 0, 1},  // above U+10FFFF
        {{'x', 0xe2, 0x82}, false, 1, 0},         // incomplete at the end
        {{0xf0}, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto e = find_utf8_error(c.bytes);
        ASSERT_EQ(!e, c.ok);
        if (e) {
            EXPECT_EQ(e->valid_up_to, c.at);
            EXPECT_EQ(e->error_len, c.len);
        }
    }
}

}  // namespace
