/*
 * Checks the byte-level behaviour of the shared reader and writers, and the text forms of their
 * errors. The table tests pass each row's bytes through run, which turns a thrown ParseError into
 * plain fields, so accepted and refused inputs are compared in the same loop. The writer test goes
 * the other way, from values to bytes and back. A null message or error in a table row has the
 * meaning noted beside its field.
 */
#include "sorvane/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sorvane/harness/values.hpp"

namespace norvex::sorvane {
namespace {

// The kind starts as Invalid, so a check for NotEnoughInput passes only if a ParseError really
// brought that kind.
struct Outcome {
    bool ok = false;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    ParseError::Kind kind = ParseError::Kind::Invalid;
    std::string message;
    std::vector<std::string> labels;
};

// ok is set only after the read returns, so a throw leaves it false. Exceptions other than
// ParseError pass through and fail the test in gtest itself.
template <typename F>
Outcome run(const Bytes& bytes, F&& read) {
    Outcome o;
    try {
        Input in(bytes);
        read(in, o);
        o.ok = true;
    } catch (const ParseError& e) {
        o.kind = e.kind();
        o.message = e.message();
        o.labels = e.labels();
    }
    return o;
}

// The tail follows the n copies: repeat(0xff, 9, {0x01}) is ten bytes, nine groups of seven one
// bits plus bit 63, which is the largest 64-bit value.
Bytes repeat(std::uint8_t b, std::size_t n, std::initializer_list<std::uint8_t> tail = {}) {
    Bytes out(n, b);
    out.insert(out.end(), tail);
    return out;
}

TEST(Leb128, ReadsOnlyTheMinimalForm) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each byte carries seven bits, lowest group first: 0xac 0x02 is 44 + 2 * 128 = 300. The tenth
    // byte has room for bit 63 alone, so 0x01 fits there and 0x02 is too large. A final 0x00 after
    // a continued byte adds nothing and makes the form overlong.
    struct Case {
        Bytes bytes;
        bool ok;
        std::uint64_t value;
        const char* message;  // nullptr: not enough input
    } cases[] = {
        {{0x00}, true, 0, ""},
        {{0x7f}, true, 127, ""},
        {{0xac, 0x02}, true, 300, ""},
        {repeat(0xff, 9, {0x01}), true, max, ""},
        {{0x80, 0x00}, false, 0, "LEB128 value is overlong"},
        {{0xff, 0x80, 0x00}, false, 0, "LEB128 value is overlong"},
        {repeat(0xff, 9, {0x02}), false, 0, "LEB128 value too large"},
        {repeat(0xff, 10), false, 0, "LEB128 value too large"},
        {repeat(0x80, 9, {0x00}), false, 0, "LEB128 value is overlong"},
        {{0x80}, false, 0, nullptr},
        {{}, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto o = run(c.bytes, [](Input& in, Outcome& out) { out.u = in.read_leb128(); });
        EXPECT_EQ(o.ok, c.ok) << encode_hex(c.bytes);
        if (c.ok) {
            EXPECT_EQ(o.u, c.value);
        } else if (c.message == nullptr) {
            EXPECT_EQ(o.kind, ParseError::Kind::NotEnoughInput) << encode_hex(c.bytes);
        } else {
            EXPECT_EQ(o.message, c.message) << encode_hex(c.bytes);
        }
    }
}

TEST(Leb128, SignedReadsOnlyTheMinimalForm) {
    // Bit 6 of the last byte is the sign. So 64 needs a second byte, since 0x40 alone would read
    // as -64, and 0xbf 0x7f is 63 - 128 = -65. 0xff 0x7f is overlong because 0x7f already says -1.
    // A tenth byte can only repeat the sign, as 0x00 or 0x7f.
    struct Case {
        Bytes bytes;
        bool ok;
        std::int64_t value;
        const char* message;
    } cases[] = {
        {{0x7f}, true, -1, ""},
        {{0x3f}, true, 63, ""},
        {{0xc0, 0x00}, true, 64, ""},
        {{0x80, 0x7f}, true, -128, ""},
        {{0xbf, 0x7f}, true, -65, ""},
        {repeat(0x80, 9, {0x7f}), true, std::numeric_limits<std::int64_t>::min(), ""},
        {repeat(0xff, 9, {0x00}), true, std::numeric_limits<std::int64_t>::max(), ""},
        {{0xff, 0x7f}, false, 0, "LEB128 value is overlong"},
        {{0x80, 0x00}, false, 0, "LEB128 value is overlong"},
        {repeat(0x80, 9, {0x01}), false, 0, "LEB128 value too large"},
        {repeat(0x80, 10), false, 0, "LEB128 value too large"},
        {{0xc0}, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto o = run(c.bytes, [](Input& in, Outcome& out) { out.s = in.read_sleb128(); });
        EXPECT_EQ(o.ok, c.ok) << encode_hex(c.bytes);
        if (c.ok) {
            EXPECT_EQ(o.s, c.value) << encode_hex(c.bytes);
        } else if (c.message == nullptr) {
            EXPECT_EQ(o.kind, ParseError::Kind::NotEnoughInput);
        } else {
            EXPECT_EQ(o.message, c.message) << encode_hex(c.bytes);
        }
    }
}

TEST(Leb128, WritersGiveMinimalFormsThatReadBack) {
    auto u = [](std::uint64_t v) {
        Bytes b;
        write_leb128(b, v);
        return b;
    };
    auto s = [](std::int64_t v) {
        Bytes b;
        write_sleb128(b, v);
        return b;
    };
    EXPECT_EQ(u(0), (Bytes{0x00}));
    EXPECT_EQ(u(std::numeric_limits<std::uint64_t>::max()), repeat(0xff, 9, {0x01}));
    EXPECT_EQ(s(0), (Bytes{0x00}));
    EXPECT_EQ(s(-1), (Bytes{0x7f}));
    EXPECT_EQ(s(63), (Bytes{0x3f}));
    EXPECT_EQ(s(64), (Bytes{0xc0, 0x00}));
    EXPECT_EQ(s(-65), (Bytes{0xbf, 0x7f}));

    harness::Values v(11);
    for (int i = 0; i < 2000; ++i) {
        // The shift spreads the values over short and long encodings; unshifted 64-bit values
        // would nearly all take nine or ten bytes.
        std::uint64_t x = v.u64() >> v.below(64);
        // The signed shift copies the sign bit, so negative values stay negative while they get
        // shorter.
        auto sx = static_cast<std::int64_t>(v.u64()) >> v.below(64);
        Bytes bu = u(x), bs = s(sx);
        Input iu(bu), is(bs);
        ASSERT_EQ(iu.read_leb128(), x);
        // Nothing may be left over: the reader has to stop exactly where the writer did.
        ASSERT_EQ(iu.remaining(), 0u);
        ASSERT_EQ(is.read_sleb128(), sx);
        ASSERT_EQ(is.remaining(), 0u);
    }
}

TEST(Input, BytesTextsListsAndOptionals) {
    // The prefix announces five bytes and three follow, which counts as missing input, not as
    // invalid input.
    auto short_slice = run({0x05, 1, 2, 3}, [](Input& in, Outcome&) { in.read_bytes(); });
    EXPECT_FALSE(short_slice.ok);
    EXPECT_EQ(short_slice.kind, ParseError::Kind::NotEnoughInput);

    auto bad_len = run({0x80, 0x00}, [](Input& in, Outcome&) { in.read_bytes(); });
    EXPECT_EQ(bad_len.labels, (std::vector<std::string>{"slice length"}));

    // Three elements, the second one an overlong number.
    auto list = run({0x03, 0x01, 0x80, 0x00, 0x02}, [](Input& in, Outcome&) {
        // Labels come out outermost first and elements count from zero, so the second element is
        // "element 1".
        in.labelled("outer", [](Input& i) { return i.read_list([](Input& j) { return j.read_leb128(); }); });
    });
    EXPECT_EQ(list.labels, (std::vector<std::string>{"outer", "element 1"}));
    EXPECT_EQ(list.message, "LEB128 value is overlong");

    // A huge count on a short input runs out of input instead of allocating.
    auto huge = run(repeat(0xff, 9, {0x01}), [](Input& in, Outcome&) {
        in.read_list([](Input& j) { return j.read_byte(); });
    });
    EXPECT_EQ(huge.kind, ParseError::Kind::NotEnoughInput);

    Bytes opt{0x07, 0x2a, 0x00};
    Input in(opt);
    // The first byte, 7, marks a value as present just as 1 would; the value is 0x2a, or 42. The
    // 0x00 after it is an absent option with no value byte.
    EXPECT_EQ(in.read_optional([](Input& i) { return i.read_byte(); }), std::optional<std::uint8_t>(42));
    EXPECT_EQ(in.read_optional([](Input& i) { return i.read_byte(); }), std::nullopt);
}

TEST(Input, TextsMustBeUtf8) {
    // The reported length covers the bytes that could still have begun a character: 0xe2 0x82
    // before 'x' gives 2. 0xe0 0x80 (overlong), 0xed 0xa0 (surrogate) and 0xf4 0x90 (above
    // U+10FFFF) fail at the second byte and give 1. Text that merely ends too early is called
    // incomplete.
    struct Case {
        Bytes text;
        const char* error;  // nullptr: valid
    } cases[] = {
        {{'h', 'i'}, nullptr},
        {{0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}, nullptr},
        {{0xff}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 0xc0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0xe0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xed, 0xa0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xe2, 0x82, 'x'}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xf0, 0x9f, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{'a', 'b', 0xe2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
        {{0xf4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        // The text gets a length prefix for read_text, but the index in the message counts from
        // the start of the text itself.
        Bytes framed;
        write_bytes(framed, c.text);
        auto o = run(framed, [](Input& in, Outcome&) { in.read_text(); });
        if (c.error == nullptr) {
            EXPECT_TRUE(o.ok) << encode_hex(c.text);
        } else {
            EXPECT_EQ(o.message, std::string("invalid string: ") + c.error) << encode_hex(c.text);
        }
    }
}

TEST(Errors, TextForms) {
    ParseError e = ParseError::invalid({"payload", "element 2"}, "LEB128 value too large");
    EXPECT_EQ(e.text(), "error: LEB128 value too large\n  in payload\n  in element 2");
    EXPECT_EQ(ParseError::not_enough_input().text(), "not enough input");
    DecodeError d = DecodeError::from_parse(e);
    EXPECT_EQ(d.text(), "invalid input: [\"payload\", \"element 2\"]: LEB128 value too large");
    // An empty label list still prints its brackets in the DecodeError form.
    EXPECT_EQ(DecodeError::from_parse(ParseError::invalid({}, "m")).text(), "invalid input: []: m");
    EXPECT_EQ(DecodeError::from_parse(ParseError::not_enough_input()).text(), "not enough input");
}

}  // namespace
}  // namespace norvex::sorvane
