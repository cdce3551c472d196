#include "base/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/codec/hex.hpp"
#include "base/crypto/test_hex.hpp"
#include "base/crypto/field25519.hpp"

namespace {

using norvex::base::codec::decode_hex_pairs;
using norvex::base::codec::encode_hex;
using namespace norvex::base::crypto;
using norvex::base::crypto::testing::hex_array;

TEST(X25519, Rfc7748Vectors) {
    // Section 5.2: the two single-step vectors (the second has the top bit of u set, which
    // must be ignored).
    EXPECT_EQ(encode_hex(x25519(hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                             .span()),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(encode_hex(x25519(hex_array<32>("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                                hex_array<32>("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))
                             .span()),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // Section 6.1: both parties' public keys and their common secret.
    const auto a = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto b = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto A = x25519_public_key(a);
    const auto B = x25519_public_key(b);
    EXPECT_EQ(encode_hex(A), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(encode_hex(B), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(encode_hex(x25519(a, B).span()), shared);
    EXPECT_EQ(encode_hex(x25519(b, A).span()), shared);

    // Section 5.2 iteration: after 1000 rounds of k, u = X25519(k, u), k.
    std::array<std::uint8_t, 32> k{}, u{};
    k[0] = 9;
    u[0] = 9;
    for (int i = 0; i < 1000; ++i) {
        auto r = x25519(k, u);
        u = k;
        std::copy_n(r.data(), 32, k.begin());
    }
    EXPECT_EQ(encode_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, SmallOrderPeerKeysGiveTheDefinedResultAndLadderMatchesLibrary) {
    std::mt19937_64 rng(11);
    std::array<std::uint8_t, 32> s;
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    // u = 0 and u = p - 1 are of small order: the function is defined and yields zero.
    for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        EXPECT_EQ(encode_hex(x25519(s, hex_array<32>(u)).span()), std::string(64, '0')) << u;
    }
    // u = 1 is refused by some library builds although its result is not zero.
    const auto one = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(encode_hex(x25519(s, one).span()), encode_hex(detail::x25519_ladder(s.data(), one.data())));
    for (int i = 0; i < 50; ++i) {
        std::array<std::uint8_t, 32> u;
        for (auto& b : u) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(encode_hex(x25519(s, u).span()), encode_hex(detail::x25519_ladder(s.data(), u.data())));
    }
}

}  // namespace
