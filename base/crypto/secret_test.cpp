/*
 * Checks that copied secrets do not share storage, that a moved-from SecretBytes compares equal to
 * zeros, and that a moved-from or wiped SecretBuffer is empty.
 */
#include "base/crypto/secret.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvex::base::crypto;

TEST(SecretBytes, CopiesAreIndependentAndMovesLeaveZeros) {
    std::array<std::uint8_t, 4> raw = {1, 2, 3, 4};
    SecretBytes<4> a(raw);
    SecretBytes<4> b = a;
    // Changing the copy must leave the source alone and make the two compare unequal.
    b.data()[0] = 9;
    EXPECT_EQ(a.data()[0], 1);
    EXPECT_FALSE(a == b);
    SecretBytes<4> c = std::move(a);
    EXPECT_EQ(c.data()[3], 4);
    EXPECT_TRUE(a == SecretBytes<4>());  // NOLINT(bugprone-use-after-move): checking the wipe
    c.wipe();
    EXPECT_TRUE(c == SecretBytes<4>());

    SecretBuffer buf{std::span<const std::uint8_t>(raw)};
    SecretBuffer moved = std::move(buf);
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_TRUE(buf.empty());  // NOLINT(bugprone-use-after-move)
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
