#pragma once
// Test vectors give keys, nonces and signatures as hex of a fixed width: read them into the
// array the API takes, failing the test when a vector's length is not that width.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/codec/hex.hpp"

namespace norvex::base::crypto::testing {

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const std::string& hex) {
    const auto v = codec::decode_hex_pairs(hex);
    EXPECT_EQ(v.size(), N) << hex;
    std::array<std::uint8_t, N> a{};
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

}  // namespace norvex::base::crypto::testing
