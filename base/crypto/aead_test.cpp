/*
 * Checks the one-shot seal and open against a published vector and against altered inputs, then
 * holds the piecewise opener to the same results. The one-shot seal makes the input for the opener
 * tests, so they show that the two implementations agree. Piece sizes and content lengths are
 * chosen to fall on, just before and just after block boundaries. The last test splits tag and
 * decryption across threads, as the opener's interface allows.
 */
#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/codec/hex.hpp"
#include "base/crypto/test_hex.hpp"

namespace {

using norvex::base::codec::decode_hex_pairs;
using norvex::base::codec::encode_hex;
using namespace norvex::base::crypto;
using norvex::base::crypto::testing::hex_array;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(XChaCha20Poly1305, DraftVectorSealsAndOpens) {
    // The AEAD test vector of the XChaCha20-Poly1305 IETF draft (appendix A.3.1).
    const auto key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto aad = decode_hex_pairs("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    // The last 32 digits are the 16-byte tag; what precedes them is as long as the plaintext.
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    // One buffer serves throughout: sealing grows it by the tag, and opening shrinks it back to
    // the plaintext.
    auto buf = bytes_of(plaintext);
    ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, buf));
    EXPECT_EQ(encode_hex(buf), expected);
    ASSERT_TRUE(xchacha20poly1305_open(key, nonce, aad, buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), plaintext);
}

TEST(XChaCha20Poly1305, OpenFailsOnAnyAlteration) {
    // Repeated digits make a simple fixed key, 32 bytes of 0x11.
    const auto key = hex_array<32>(std::string(64, '1'));
    const auto nonce = hex_array<24>(std::string(48, '2'));
    const auto aad = bytes_of("label");
    auto sealed = bytes_of("some content");
    ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, sealed));
    ASSERT_EQ(sealed.size(), 12u + kXChaChaTagBytes);

    // Covers all 28 bytes, the 12 of ciphertext and the 16 of tag. Each round works on a new copy
    // because opening writes in place.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto b = sealed;
        b[i] ^= 0x01;
        EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, b)) << i;
    }
    auto b = sealed;
    EXPECT_FALSE(xchacha20poly1305_open(key, nonce, {}, b)) << "missing associated data";
    auto other_key = key;
    other_key[5] ^= 1;
    b = sealed;
    EXPECT_FALSE(xchacha20poly1305_open(other_key, nonce, aad, b));
    auto other_nonce = nonce;
    // Byte 23 lies in the last eight, which go to the cipher's own nonce and not into the subkey,
    // so this fails even though the derived subkey is the same.
    other_nonce[23] ^= 1;
    b = sealed;
    EXPECT_FALSE(xchacha20poly1305_open(key, other_nonce, aad, b));
    // One byte short of a tag, which must be refused before any length is worked out from it.
    std::vector<std::uint8_t> short_buf(15);
    EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, short_buf));

    // The empty plaintext seals to the bare tag and opens to nothing.
    std::vector<std::uint8_t> empty;
    ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, empty));
    EXPECT_EQ(empty.size(), kXChaChaTagBytes);
    ASSERT_TRUE(xchacha20poly1305_open(key, nonce, aad, empty));
    EXPECT_TRUE(empty.empty());
}

}  // namespace

namespace {

TEST(XChaCha20Poly1305, OpensInPiecesAsInOne) {
    const auto key = hex_array<32>(std::string(64, '7'));
    const auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto aad = bytes_of("norvex/v1");
    // Lengths around the 64-byte block and the 16-byte authenticator block.
    for (const std::size_t n : {0u, 1u, 15u, 63u, 64u, 65u, 1000u, 4096u + 17u}) {
        std::vector<std::uint8_t> plain(n);
        // The factor is odd, so the pattern repeats only after 256 bytes and neighbouring 64-byte
        // blocks differ. A block decrypted with the wrong counter or put in the wrong place would
        // show.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
        auto sealed = plain;
        ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, sealed));
        // `body` and `tag` are views into `sealed`, so the altered cases below change copies and
        // leave it alone.
        const std::span<const std::uint8_t> body(sealed.data(), n);
        const std::span<const std::uint8_t, 16> tag(sealed.data() + n, 16);
        // Pieces that cut blocks in every way: single bytes, odd sizes, whole blocks.
        for (const std::size_t piece : {1u, 7u, 64u, 100u, 5000u}) {
            XChaCha20Poly1305Opener opener(key, nonce, aad);
            std::vector<std::uint8_t> out(n);
            // For n = 0 the loop does not run, and verify() judges a tag over the associated data
            // alone.
            for (std::size_t at = 0; at < n; at += piece) {
                // The last piece may be shorter: 65 bytes in pieces of 64 end with a piece of 1.
                const std::size_t k = std::min(piece, n - at);
                opener.update(body.subspan(at, k), std::span(out).subspan(at, k));
            }
            EXPECT_TRUE(opener.verify(tag)) << n << " by " << piece;
            EXPECT_EQ(out, plain) << n << " by " << piece;
        }
        // Altered ciphertext, tag, or associated data: the tag no longer verifies.
        if (n > 0) {
            auto bad = sealed;
            // The piece is decrypted all the same; only verify() reports the change.
            bad[n / 2] ^= 0x80;
            XChaCha20Poly1305Opener opener(key, nonce, aad);
            std::vector<std::uint8_t> out(n);
            opener.update(std::span(bad).first(n), out);
            EXPECT_FALSE(opener.verify(std::span<const std::uint8_t, 16>(bad.data() + n, 16))) << n;
        }
        auto bad_tag = sealed;
        // Index n is the first byte of the tag, just past the ciphertext.
        bad_tag[n] ^= 1;
        XChaCha20Poly1305Opener opener(key, nonce, aad);
        std::vector<std::uint8_t> out(n);
        opener.update(body, out);
        EXPECT_FALSE(opener.verify(std::span<const std::uint8_t, 16>(bad_tag.data() + n, 16))) << n;
        // The temporary may end with this statement, because the constructor feeds the associated
        // data to the authenticator and keeps only its size.
        XChaCha20Poly1305Opener other_ad(key, nonce, bytes_of("norvex/v2"));
        // Associated data has no part in the keystream, so the output is the right plaintext and
        // the tag alone shows the mismatch.
        other_ad.update(body, out);
        EXPECT_FALSE(other_ad.verify(tag)) << n;
    }
}

// The tag taken in order on one thread while the pieces are decrypted, out of order, on
// others: the same plaintext and the same verdict as opening in one.
TEST(XChaCha20Poly1305, OpensWithItsTwoHalvesApart) {
    const auto key = hex_array<32>(std::string(64, '9'));
    const auto nonce = hex_array<24>("505152535455565758595a5b5c5d5e5f6061626364656667");
    const auto aad = bytes_of("norvex/v1");
    for (const std::size_t n : {1u, 63u, 64u, 65u, 1000u, 3 * 4096u + 5u}) {
        std::vector<std::uint8_t> plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + 11);
        auto sealed = plain;
        ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, aad, sealed));
        const std::span<const std::uint8_t> body(sealed.data(), n);
        const std::span<const std::uint8_t, 16> tag(sealed.data() + n, 16);
        for (const std::size_t piece : {1u, 7u, 64u, 100u, 5000u}) {
            XChaCha20Poly1305Opener opener(key, nonce, aad);
            std::vector<std::uint8_t> out(n);
            std::vector<std::size_t> starts;
            // Filled before the threads start and only read afterwards, so they can share it
            // without a lock.
            for (std::size_t at = 0; at < n; at += piece) starts.push_back(at);
            // Even pieces from the last down on one thread, odd ones on another, beside the tag.
            auto decrypt = [&](std::size_t parity) {
                for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
                    // Dividing a start by the piece size gives the piece's index: with pieces of
                    // 7, start 21 is number 3 and belongs to the odd thread. The two threads thus
                    // write separate parts of `out`.
                    if ((*it / piece) % 2 != parity) continue;
                    const std::size_t k = std::min(piece, n - *it);
                    opener.decrypt_at(*it, body.subspan(*it, k), std::span(out).subspan(*it, k));
                }
            };
            std::thread even(decrypt, 0), odd(decrypt, 1);
            // This thread alone feeds the tag, in ascending order, because the authenticator
            // depends on the order of its input.
            for (const auto at : starts) opener.authenticate(body.subspan(at, std::min(piece, n - at)));
            // Both joins come before `out` is compared, so all the writes are finished, and before
            // the thread objects are destroyed, which would end the process if they were still
            // joinable.
            even.join();
            odd.join();
            EXPECT_TRUE(opener.verify(tag)) << n << " by " << piece;
            EXPECT_EQ(out, plain) << n << " by " << piece;
        }
        // A changed byte anywhere in the ciphertext turns the tag down.
        auto bad = sealed;
        bad[n - 1] ^= 0x04;
        XChaCha20Poly1305Opener opener(key, nonce, aad);
        // No decryption is needed here, since the verdict rests only on what authenticate() was
        // given.
        opener.authenticate(std::span(bad).first(n));
        EXPECT_FALSE(opener.verify(tag)) << n;
    }
}

}  // namespace
