/*
 * Checks the record reader and writer for varint width limits, the error kind each malformed field
 * raises, curve point ids, and round trips of random values. Malformed buffers go through one
 * helper that turns a thrown RecordError into an optional kind, so an expectation can name a kind
 * or the lack of one. Well-formed buffers come from RecordWriter and are read back in the order
 * they were written, ending with a check that the reader has nothing left.
 */
#include "base/codec/record.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/crypto/ed25519.hpp"

namespace {

using namespace norvex::base::codec;
using Bytes = std::vector<std::uint8_t>;
using Kind = RecordError::Kind;

// Runs `f` on a fresh reader over `data` and gives the kind it threw, or nullopt when it returned
// normally. An exception of another type is not caught here and fails the test.
template <typename F>
std::optional<Kind> fails(const Bytes& data, F f) {
    RecordReader r(data);
    try {
        f(r);
        return std::nullopt;
    } catch (const RecordError& e) {
        return e.kind();
    }
}

TEST(Record, VarintWidthLimits) {
    struct Case {
        Bytes bytes;
        int width;  // 16, 32 or 64
        std::optional<Kind> error;
        std::uint64_t value;
    };
    // Each byte carries seven bits, lowest group first. ff ff 03 is 0x7f + (0x7f << 7) + (3 << 14)
    // = 65535, the largest 16-bit value, while a last byte of 04 would set bit 16.
    const Case cases[] = {
        {{0x00}, 32, {}, 0},
        {{0x80, 0x00}, 32, {}, 0},  // longer forms are read within the limit
        {{0xff, 0xff, 0x03}, 16, {}, 0xffff},
        {{0xff, 0xff, 0x04}, 16, Kind::VarintOverflow, 0},
        {{0x80, 0x80, 0x80, 0x01}, 16, Kind::VarintOverflow, 0},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, 32, {}, 0xffffffff},
        {{0xff, 0xff, 0xff, 0xff, 0x10}, 32, Kind::VarintOverflow, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, Kind::VarintOverflow, 0},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 64, {}, ~0ull},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 64, Kind::VarintOverflow, 0},
        {{0x80, 0x80}, 64, Kind::UnexpectedEnd, 0},
    };
    for (const auto& c : cases) {
        // Stays 0 when the read throws, so it is compared only in rows that expect no error.
        std::uint64_t got = 0;
        auto err = fails(c.bytes, [&](RecordReader& r) {
            got = c.width == 16 ? r.varint_u16() : c.width == 32 ? r.varint_u32() : r.varint_u64();
        });
        EXPECT_EQ(err, c.error);
        if (!c.error) {
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(Record, FieldFaultsAndTheirTexts) {
    EXPECT_EQ(fails({}, [](RecordReader& r) { r.u8(); }), Kind::UnexpectedEnd);
    EXPECT_EQ(fails({2}, [](RecordReader& r) { r.boolean(); }), Kind::InvalidBool);
    EXPECT_EQ(fails({2}, [](RecordReader& r) { r.option(); }), Kind::InvalidOption);
    EXPECT_EQ(fails({2, 0xc3, 0x28}, [](RecordReader& r) { r.text(); }), Kind::InvalidUtf8);
    EXPECT_EQ(fails({5, 1, 2}, [](RecordReader& r) { r.bytes(); }), Kind::UnexpectedEnd);
    // The length reads as 2^63 - 1, nine groups of seven one bits, so the varint itself is valid
    // and the fault must come from comparing it with the bytes left.
    EXPECT_EQ(fails({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, [](RecordReader& r) { r.bytes(); }),
              Kind::UnexpectedEnd);
    EXPECT_STREQ(RecordError(Kind::UnexpectedEnd).what(), "Hit the end of buffer, expected more data");
    EXPECT_STREQ(RecordError(Kind::InvalidBool).what(), "Found a bool that wasn't 0 or 1");
    EXPECT_STREQ(RecordError(Kind::InvalidUtf8).what(), "Tried to parse invalid utf-8");
}

TEST(Record, IdsMustBeCurvePointsOfExactlyThirtyTwoBytes) {
    const auto key = norvex::base::crypto::Ed25519SigningKey::generate().public_key();
    RecordWriter w;
    // The same key goes in twice, first behind a length prefix for ed25519_id() and then bare for
    // ed25519_point().
    w.bytes(key);
    w.raw(key);
    Bytes good = w.take();
    RecordReader r(good);
    EXPECT_EQ(r.ed25519_id(), key);
    EXPECT_EQ(r.ed25519_point(), key);
    EXPECT_TRUE(r.empty());

    Bytes len33 = {33};
    len33.insert(len33.end(), key.begin(), key.end());
    // Brings the content up to the 33 bytes the prefix promises, so the wrong length is the fault
    // and not a short buffer.
    len33.push_back(0);
    EXPECT_EQ(fails(len33, [](RecordReader& rr) { rr.ed25519_id(); }), Kind::InvalidValue);
    Bytes not_point = {32, 2};
    not_point.resize(33, 0);  // y = 2 is not on the curve
    EXPECT_EQ(fails(not_point, [](RecordReader& rr) { rr.ed25519_id(); }), Kind::InvalidValue);
    EXPECT_EQ(fails({32, 1, 2, 3}, [](RecordReader& rr) { rr.ed25519_id(); }), Kind::UnexpectedEnd);
}

TEST(Record, RoundTripAndReservationRule) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 200; ++i) {
        // The random shift spreads values over the varint lengths; unshifted 64-bit draws would
        // nearly all need nine or ten bytes.
        const std::uint64_t v64 = rng() >> (rng() % 64);
        const std::uint32_t v32 = static_cast<std::uint32_t>(rng() >> (rng() % 64));
        const std::uint16_t v16 = static_cast<std::uint16_t>(rng());
        std::string text(rng() % 20, 'x');
        Bytes blob(rng() % 50);
        for (auto& x : blob) x = static_cast<std::uint8_t>(rng());
        const bool flag = rng() & 1;
        RecordWriter w;
        w.varint(v64);
        w.varint(v32);
        w.varint(v16);
        w.text(text);
        w.bytes(blob);
        w.boolean(flag);
        w.option(!flag);
        Bytes data = w.take();
        RecordReader r(data);
        ASSERT_EQ(r.varint_u64(), v64);
        ASSERT_EQ(r.varint_u32(), v32);
        ASSERT_EQ(r.varint_u16(), v16);
        ASSERT_EQ(r.text(), text);
        ASSERT_EQ(r.bytes(), blob);
        ASSERT_EQ(r.boolean(), flag);
        ASSERT_EQ(r.option(), !flag);
        ASSERT_TRUE(r.empty());
    }
    Bytes ten(10);
    RecordReader r(ten);
    // With ten bytes left, a count of a billion reserves nothing, a count of ten passes unchanged
    // under 1820, and it comes down to 4 when the second argument is 4.
    EXPECT_EQ(r.reservation(1'000'000'000, 1820), 0u);
    EXPECT_EQ(r.reservation(10, 1820), 10u);
    EXPECT_EQ(r.reservation(10, 4), 4u);
}

}  // namespace
