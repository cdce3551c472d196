#include "base/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/codec/hex.hpp"
#include "base/crypto/test_hex.hpp"
#include "base/crypto/random.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using norvex::base::codec::decode_hex_pairs;
using norvex::base::codec::encode_hex;
using namespace norvex::base::crypto;
using norvex::base::crypto::testing::hex_array;

TEST(Ed25519, Rfc8032Vectors) {
    auto path = norvex::testing::shared_testdata("ed25519_rfc8032.json");
    if (path.empty()) GTEST_SKIP() << "missing ../shared/testdata/ed25519_rfc8032.json";
    auto doc = nlohmann::json::parse(norvex::testing::read_file(path));
    ASSERT_FALSE(doc["cases"].empty());
    for (const auto& c : doc["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto seed = hex_array<32>(c["seed"]);
        const auto msg = decode_hex_pairs(c["message"].get<std::string>());
        const auto key = Ed25519SigningKey::from_seed(seed);
        EXPECT_EQ(encode_hex(key.public_key()), c["public"]);
        EXPECT_EQ(encode_hex(key.seed().span()), c["seed"]);
        const auto sig = key.sign(msg);
        EXPECT_EQ(encode_hex(sig), c["signature"]);
        EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));
        EXPECT_TRUE(ed25519_point_is_valid(key.public_key()));
    }
}

TEST(Ed25519, VerificationRejectsAnyChangeAndWeakKeys) {
    const auto key = Ed25519SigningKey::generate();
    std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5};
    const auto sig = key.sign(msg);
    ASSERT_TRUE(ed25519_verify(key.public_key(), msg, sig));
    EXPECT_EQ(sig, key.sign(msg));  // deterministic

    auto bad_msg = msg;
    bad_msg[2] ^= 1;
    EXPECT_FALSE(ed25519_verify(key.public_key(), bad_msg, sig));
    for (std::size_t i : {0u, 31u, 32u, 63u}) {
        auto bad_sig = sig;
        bad_sig[i] ^= 0x10;
        EXPECT_FALSE(ed25519_verify(key.public_key(), msg, bad_sig)) << i;
    }
    EXPECT_FALSE(ed25519_verify(Ed25519SigningKey::generate().public_key(), msg, sig));

    // The identity point is a valid encoding but of small order: strict verification refuses
    // it whatever the signature.
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    std::array<std::uint8_t, 64> zero_sig{};
    zero_sig[0] = 1;
    EXPECT_TRUE(ed25519_point_is_valid(identity));
    EXPECT_FALSE(ed25519_verify(identity, msg, zero_sig));

    // A scalar half at or above the group order is refused (malleability).
    auto high_s = sig;
    high_s[63] |= 0xf0;
    EXPECT_FALSE(ed25519_verify(key.public_key(), msg, high_s));
}

TEST(Ed25519, PointDecoding) {
    struct Case {
        const char* hex;
        bool valid;
    };
    // y = 0 (x^2 = -1 has a root), y = 1 (the identity), y = 1 with the sign bit (negative
    // zero x), y = p (not canonical), y = p - 1 (x = 0), and y = 2 (x^2 has no root).
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", true},
        {"0100000000000000000000000000000000000000000000000000000000000000", true},
        {"0100000000000000000000000000000000000000000000000000000000000080", false},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"0200000000000000000000000000000000000000000000000000000000000000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_point_is_valid(hex_array<32>(c.hex)), c.valid) << c.hex;

    // Random 32-byte strings: roughly half decode. Whatever the library accepts as a point of
    // the main subgroup must decode here too, and whatever fails here the library refuses.
    std::mt19937_64 rng(3);
    int valid = 0;
    for (int i = 0; i < 400; ++i) {
        std::array<std::uint8_t, 32> b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        const bool ours = ed25519_point_is_valid(b);
        valid += ours;
        if (crypto_core_ed25519_is_valid_point(b.data()) == 1) {
            EXPECT_TRUE(ours);
        }
        const auto pk = Ed25519SigningKey::from_seed(b).public_key();
        EXPECT_TRUE(ed25519_point_is_valid(pk));
    }
    EXPECT_GT(valid, 140);
    EXPECT_LT(valid, 260);
}

}  // namespace
