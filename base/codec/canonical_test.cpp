/*
 * Pins the byte layout by comparing one mixed record as hex, and checks that the writer stops the
 * process when overrun or finished short.
 */
#include "base/codec/canonical.hpp"

#include <gtest/gtest.h>

#include "base/codec/hex.hpp"

namespace {

using namespace norvex::base::codec;

TEST(Canonical, LittleEndianFieldsCountsOptionalsAndIds) {
    std::array<std::uint8_t, 32> key;
    key.fill(0xab);
    std::vector<std::uint8_t> blob = {9, 8};
    // The terms follow the order of the writes below; the 10 is an eight-byte count plus the two
    // bytes of `blob`.
    CanonicalWriter w(4 + 8 + 10 + 1 + 1 + 1 + kCanonicalIdSize + 8);
    w.tag(2);
    w.u64(0x0102030405060708ULL);
    w.bytes(blob);
    w.absent();
    w.present();
    w.u8(7);
    w.ed25519_id(key);
    w.count(0);
    const auto out = std::move(w).finish();
    std::string key_hex;
    for (int i = 0; i < 32; ++i) key_hex += "ab";
    EXPECT_EQ(encode_hex(out),
              "02000000" "0807060504030201" "0200000000000000" "0908" "00" "01" "07"
              "2000000000000000" + key_hex + "0000000000000000");
}

TEST(CanonicalDeathTest, WritingOutsideTheAnnouncedSizeStops) {
    EXPECT_DEATH(
        {
            CanonicalWriter w(3);
            w.u32(1);
        },
        "unable to serialize to bytes");
    // Four of five announced bytes are written, so here the stop comes from finish() and not from
    // the write.
    EXPECT_DEATH(
        {
            CanonicalWriter w(5);
            w.u32(1);
            (void)std::move(w).finish();
        },
        "unable to serialize to bytes");
}

}  // namespace
