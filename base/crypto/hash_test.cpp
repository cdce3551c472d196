/*
 * Checks the SHA-2 and SipHash wrappers against fixed expected values and against libsodium called
 * directly. Random messages come from generators with fixed seeds, so a failure repeats with the
 * same bytes, and the length is printed with it. The streaming classes are fed the same messages
 * in random pieces and must agree with the one-call result, which exercises the handling of partly
 * filled blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/codec/hex.hpp"
#include "base/crypto/sha2.hpp"
#include "base/crypto/siphash.hpp"

namespace {

using norvex::base::codec::encode_hex;
using namespace norvex::base::crypto;

TEST(Sha2, KnownDigestsAndIncremental) {
    EXPECT_EQ(encode_hex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(encode_hex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(encode_hex(sha512(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 h;
    // The 56-byte message no longer leaves room in one 64-byte block for the padding and length,
    // so finalising has to process a second block.
    h.update(two_blocks.substr(0, 10)).update(two_blocks.substr(10));
    EXPECT_EQ(encode_hex(h.finalize()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Whichever code computes it (libsodium for short inputs, GnuTLS for long ones, or libsodium
// where GnuTLS gives no context), a digest is libsodium's, whole or fed in uneven pieces, and
// a reset hash starts over.
TEST(Sha2, Sha256MatchesLibsodiumAtEverySize) {
    std::mt19937_64 rng(3);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < 130; ++n) sizes.push_back(n);
    // sha256() tries GnuTLS from 4096 bytes upwards, so 4095, 4096 and 4097 straddle the switch;
    // the larger odd sizes end in the middle of a block.
    for (std::size_t n : {4031, 4095, 4096, 4097, 65536 + 7, (3 << 20) + 5}) sizes.push_back(n);
    Sha256 reused;
    for (std::size_t len : sizes) {
        std::vector<std::uint8_t> m(len);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        Sha256Digest want;
        crypto_hash_sha256(want.data(), m.data(), m.size());
        EXPECT_EQ(sha256(m), want) << len;
        EXPECT_EQ(sha256(std::string_view(reinterpret_cast<const char*>(m.data()), m.size())), want) << len;
        // One object serves all lengths, and finalize() leaves it unusable until reset(). For
        // length 0 no update follows, so the digest of the empty message is checked.
        reused.reset();
        std::size_t pos = 0;
        while (pos < len) {
            // A piece has 1 to len / 3 + 70 bytes, capped by what is left. For len = 129 that is
            // at most 113, so pieces can be shorter or longer than a 64-byte block.
            const std::size_t step = std::min<std::size_t>(len - pos, 1 + rng() % (len / 3 + 70));
            reused.update(std::span<const std::uint8_t>(m).subspan(pos, step));
            pos += step;
        }
        EXPECT_EQ(reused.finalize(), want) << len;
    }
}

std::array<std::uint8_t, 16> key_0_to_15() {
    std::array<std::uint8_t, 16> k;
    for (std::size_t i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

TEST(SipHash, TwoFourMatchesReferenceAndLibrary) {
    const auto key = key_0_to_15();
    // The reference vector: key 00..0f, message 00..0e.
    std::vector<std::uint8_t> msg(15);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash24(key, msg), 0xa129ca6149be45e5ULL);

    std::mt19937_64 rng(5);
    // Lengths 0 to 79 cover each possible remainder modulo 8, including the empty message and
    // those with no bytes left over.
    for (std::size_t len = 0; len < 80; ++len) {
        std::vector<std::uint8_t> m(len);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        std::uint8_t out[8];
        crypto_shorthash_siphash24(out, m.data(), m.size(), key.data());
        std::uint64_t lib = 0;
        // The library writes its result as bytes, least significant first; reading from out[7]
        // down rebuilds the integer whatever the host's byte order.
        for (int i = 7; i >= 0; --i) lib = (lib << 8) | out[i];
        EXPECT_EQ(siphash24(key, m), lib) << len;
        // Streaming in uneven pieces gives the same value.
        SipHasher s(key, 2, 4);
        std::size_t pos = 0;
        while (pos < len) {
            std::size_t step = std::min<std::size_t>(len - pos, 1 + rng() % 11);
            s.update(std::span<const std::uint8_t>(m).subspan(pos, step));
            pos += step;
        }
        EXPECT_EQ(s.finish(), lib) << len;
    }
}

TEST(SipHash, OneThreeSymbolHashes) {
    // Zero key over: u64 16, a 16-byte id, u64 32, a 32-byte digest.
    auto symbol_hash = [](std::span<const std::uint8_t> id, std::span<const std::uint8_t> digest) {
        SipHasher h(0, 0, 1, 3);
        // The two length words are hashed as 8 bytes each, so the input is 8 + 16 + 8 + 32 = 64
        // bytes.
        h.update_u64_le(16).update(id).update_u64_le(32).update(digest);
        return h.finish();
    };
    std::array<std::uint8_t, 16> id{};
    std::array<std::uint8_t, 32> digest{};
    EXPECT_EQ(symbol_hash(id, digest), 0x8ea133365bdff6aaULL);
    for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(symbol_hash(id, digest), 0xf734013c706096fbULL);
}

}  // namespace
