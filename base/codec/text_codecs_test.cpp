/*
 * Checks the hex, base32, base64 and base58 codecs against fixed vectors, random round trips and
 * malformed text. The codecs report faults in different ways: base32 decoding gives an empty
 * optional, while the others throw errors whose kind or exact message is compared. In the throwing
 * tests a failure is recorded right after the call, so a decoder that accepts bad text is caught
 * too. The random generators have fixed seeds, which makes a failing round trip repeatable.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/codec/base32.hpp"
#include "base/codec/base58.hpp"
#include "base/codec/base64.hpp"
#include "base/codec/hex.hpp"

namespace {

using namespace norvex::base::codec;

// Copies the characters as bytes, without the terminating zero.
std::vector<std::uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }

// Keeps the low eight bits of each draw, so n bytes use up n draws of the generator.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(Hex, EncodeAndPairDecoding) {
    EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{0x05, 0xab, 0x00, 0xff}), "05ab00ff");
    EXPECT_EQ(decode_hex_pairs("0A0b"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
    EXPECT_TRUE(decode_hex_pairs("").empty());

    struct Bad {
        const char* text;
        HexCharError::Kind kind;
        const char* message;
    };
    // The length is judged before the characters: "zz1" has bad characters as well as an odd
    // length, and the length is what gets reported. Indexes count characters, not pairs, so "0g"
    // fails at 1.
    const Bad bad[] = {
        {"abc", HexCharError::Kind::InvalidStringLength, "Invalid string length"},
        {"0g", HexCharError::Kind::InvalidHexCharacter, "Invalid hex character 'g' at index 1"},
        {"g0", HexCharError::Kind::InvalidHexCharacter, "Invalid hex character 'g' at index 0"},
        {"00 1", HexCharError::Kind::InvalidHexCharacter, "Invalid hex character ' ' at index 2"},
        {"zz1", HexCharError::Kind::InvalidStringLength, "Invalid string length"},
    };
    for (const auto& c : bad) {
        try {
            decode_hex_pairs(c.text);
            ADD_FAILURE() << c.text;
        } catch (const HexCharError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Hex, HashDecodingWrapsFaultsAndChecksLength) {
    const std::string good(64, 'a');
    // Sixty-four digits make 32 bytes; looking at the last one shows that the whole string was
    // decoded.
    EXPECT_EQ(decode_hash_hex(good)[31], 0xaa);
    try {
        // Valid digits for 31 bytes, so the length is the only thing wrong.
        decode_hash_hex(std::string(62, '0'));
        ADD_FAILURE();
    } catch (const HexError& e) {
        EXPECT_EQ(e.kind(), HexError::Kind::InvalidLength);
        EXPECT_STREQ(e.what(), "Invalid length");
    }
    try {
        // Two bad characters and 62 digits make the right total of 64, so the fault is the
        // character and not the length.
        decode_hash_hex("zz" + std::string(62, '0'));
        ADD_FAILURE();
    } catch (const HexError& e) {
        EXPECT_EQ(e.kind(), HexError::Kind::InvalidHex);
        // An assertion that stops the test, because the next lines dereference the pointer.
        ASSERT_NE(e.inner(), nullptr);
        EXPECT_EQ(e.inner()->character(), U'z');
        EXPECT_EQ(e.inner()->index(), 0u);
        EXPECT_STREQ(e.what(), "Invalid hex: Invalid hex character 'z' at index 0");
    }
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
    // "f" is 0x66, 01100110. Its first five bits are 12, M, and the other three filled up with two
    // zeros are 11000, 24, Y.
    const std::pair<const char*, const char*> v[] = {
        {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& [plain, enc] : v) {
        EXPECT_EQ(base32_encode(b(plain)), enc);
        EXPECT_EQ(base32_encode(b(plain), true), [&] {
            std::string s = enc;
            // The cast matters because tolower is undefined for negative char values. Digits pass
            // through unchanged, as they should in the lower-case form.
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }());
        auto d = base32_decode(enc);
        ASSERT_TRUE(d) << enc;
        EXPECT_EQ(*d, b(plain));
    }
    std::mt19937_64 rng(1);
    // Lengths 0 to 39 meet each remainder modulo 5 eight times, and so each size the last group
    // can have.
    for (std::size_t n = 0; n < 40; ++n) {
        auto data = random_bytes(rng, n);
        EXPECT_EQ(base32_decode(base32_encode(data)), data);
    }
}

TEST(Base32, StrictDecoding) {
    // Lengths unpadded base32 cannot produce, padding, white space, lower case (callers fold
    // case first), symbols outside the alphabet, and non-zero unused bits ("MZ" has them).
    for (const char* t : {"M", "MZX", "MZXW6Y", "MY======", "MZXW6===", "MZ XQ", "my", "MY1",
                          "MY8", "MZ", "MZXR"}) {
        // "MZXR" differs from the valid "MZXQ" only in its last symbol. Four symbols hold 20 bits
        // for two bytes, leaving four unused; R is 17, 10001, so one of those is set, while Q is
        // 16, 10000.
        EXPECT_FALSE(base32_decode(t)) << t;
    }
}

TEST(Base64, Rfc4648VectorsAndStrictness) {
    const std::pair<const char*, const char*> v[] = {
        {"", ""},           {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : v) {
        EXPECT_EQ(base64_encode(b(plain)), enc);
        EXPECT_EQ(base64_decode(enc), b(plain));
    }
    // Covers the two symbols that are not letters or digits: + is 62 and / is 63, so the bits
    // 111110 111111 111110 111111 regroup into fb ff bf.
    EXPECT_EQ(base64_decode("+/+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
    std::mt19937_64 rng(2);
    for (std::size_t n = 0; n < 40; ++n) {
        auto data = random_bytes(rng, n);
        EXPECT_EQ(base64_decode(base64_encode(data)), data);
    }
    // The length must be a multiple of four and is judged first, so "Zm9v\n" fails on its five
    // characters and not on the newline. In "Zh==" the symbol h is 33, 100001, whose low four bits
    // belong to no byte and must be zero; in "Zm9=" the 9 is 61, 111101, with two such bits.
    const std::pair<const char*, const char*> bad[] = {
        {"Zg", "invalid length"},
        {"Zg=", "invalid length"},
        {"Zm9v\n", "invalid length"},
        {"Zm 9", "invalid byte 0x20 at offset 2"},
        {"Zm-v", "invalid byte 0x2d at offset 2"},
        {"Z===", "invalid padding at offset 1"},
        {"Zg==Zg==", "invalid padding at offset 2"},
        {"Zh==", "invalid last symbol 'h' at offset 1"},
        {"Zm9=", "invalid last symbol '9' at offset 2"},
    };
    for (const auto& [text, message] : bad) {
        try {
            base64_decode(text);
            ADD_FAILURE() << text;
        } catch (const Base64Error& e) {
            EXPECT_STREQ(e.what(), message) << text;
        }
    }
}

TEST(Base58, KnownEncodingsAndRoundTrips) {
    EXPECT_EQ(base58_encode(b("Hello World!")), "2NEpo7TZRRrLZSi2U");
    EXPECT_EQ(base58_encode(b("The quick brown fox jumps over the lazy dog")),
              "7DdiPPYtxLjCD3wA1po2rvZHTDYjkZYiEtazrfiwJcwnKCizhGFhBGHeRdx");
    // Each leading zero byte becomes one "1"; a plain change of number base would lose them.
    EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0, 0, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4");
    EXPECT_EQ(base58_decode("11233QC4"), (std::vector<std::uint8_t>{0, 0, 0x28, 0x7f, 0xb4, 0xcd}));
    EXPECT_EQ(base58_encode({}), "");
    EXPECT_TRUE(base58_decode("").empty());

    // Sixteen zero bytes keep one "1" each and round-trip through the checksum form.
    const std::vector<std::uint8_t> zeros(16, 0);
    const std::string id = base58check_encode(zeros);
    EXPECT_EQ(id.substr(0, 16), std::string(16, '1'));
    // The 16 bytes and a four-byte checksum make 160 bits, and at about 5.86 bits a symbol 20
    // bytes never need more than 28 symbols.
    EXPECT_LE(id.size(), 28u);
    EXPECT_EQ(base58check_decode(id), zeros);

    std::mt19937_64 rng(3);
    for (int i = 0; i < 100; ++i) {
        auto data = random_bytes(rng, rng() % 40);
        // Forces a leading zero in every fourth round that has data, which random bytes would give
        // only about once in 256.
        if (i % 4 == 0 && !data.empty()) data[0] = 0;
        EXPECT_EQ(base58_decode(base58_encode(data)), data);
        EXPECT_EQ(base58check_decode(base58check_encode(data)), data);
    }
}

TEST(Base58, CheckedDecodingErrors) {
    std::vector<std::uint8_t> payload(16);
    for (std::size_t i = 0; i < 16; ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    const std::string good = base58check_encode(payload);
    std::string altered = good;
    // Swaps the last symbol for a different one that is also in the alphabet, so the text passes
    // the character check and fails on the checksum.
    altered.back() = altered.back() == 'z' ? 'y' : 'z';

    struct Case {
        std::string text;
        Base58Error::Kind kind;
        std::string message_start;
    };
    const Case cases[] = {
        {"ab0c", Base58Error::Kind::InvalidCharacter,
         "provided string contained invalid character '0' at byte 2"},
        {"O", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'O' at byte 0"},
        {"zI", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'I' at byte 1"},
        {"1l", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'l' at byte 1"},
        {"1\xc3\xa9", Base58Error::Kind::NonAsciiCharacter,
         "provided string contained non-ascii character starting at byte 1"},
        {"2g", Base58Error::Kind::NoChecksum, "provided string is too small to contain a checksum"},
        {altered, Base58Error::Kind::InvalidChecksum, "invalid checksum, calculated checksum: '["},
    };
    for (const auto& c : cases) {
        try {
            base58check_decode(c.text);
            ADD_FAILURE() << c.text;
        } catch (const Base58Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text;
            // Only the start is compared, since the checksum message goes on with computed bytes.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start);
        }
    }
    // The checksum message lists both four-byte values as decimal lists.
    try {
        // Encoded without a checksum, so checked decoding takes 1 to 4 as the payload and 5 to 8
        // as the checksum it should have.
        base58check_decode(base58_encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        ADD_FAILURE();
    } catch (const Base58Error& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("', expected checksum: [5, 6, 7, 8]"), std::string::npos) << m;
    }
}

}  // namespace
