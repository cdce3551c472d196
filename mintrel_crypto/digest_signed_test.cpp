/*
 * Pins the bytes that digests and signatures are computed over, using a small two-key payload in
 * place of a real record. The digest tests compare against BLAKE3 over hand-built bytes, so a
 * change in the encoding fails even if it is consistent with itself. The signing tests then check
 * the envelope layout, the cached digest under copying and concurrent use, and the rejection of a
 * changed payload. The last test fixes the error texts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"
#include "mintrel_crypto/digest.hpp"
#include "mintrel_crypto/signed.hpp"

namespace {

using namespace norvex::mintrel_crypto;
using norvex::base::codec::CanonicalWriter;
using norvex::base::codec::encode_hex;
using norvex::base::crypto::Ed25519SigningKey;

Bytes32 filled(std::uint8_t b) {
    Bytes32 a;
    a.fill(b);
    return a;
}

// A two-key payload shaped like a prekey rotation: 64 bytes, no header.
struct Rotation {
    // record_type_name() detects this member and prints it in the debug form; without it the name
    // would be "?".
    static constexpr const char* kRecordName = "RotateKeyOp";
    Bytes32 old_key, new_key;
};
// Must equal what canonical_write emits, 32 + 32 = 64. Both overloads sit in Rotation's namespace
// so that the digest templates find them by argument-dependent lookup.
std::size_t canonical_size(const Rotation&) { return 64; }
void canonical_write(CanonicalWriter& w, const Rotation& r) {
    w.raw(r.old_key);
    w.raw(r.new_key);
}

TEST(Digest, BareValuesListsAndTextForms) {
    const Bytes32 v = filled(7);
    EXPECT_EQ(Digest<Bytes32>::hash(v).raw, norvex::base::crypto::blake3(v));
    // The count is eight bytes, little-endian: 1 comes first, then seven zeros, then the 32 value
    // bytes, 40 in all.
    std::vector<std::uint8_t> listed = {1, 0, 0, 0, 0, 0, 0, 0};
    listed.insert(listed.end(), v.begin(), v.end());
    EXPECT_EQ(Digest<std::vector<Bytes32>>::hash({v}).raw, norvex::base::crypto::blake3(listed));
    EXPECT_EQ(to_canonical_bytes(std::vector<Bytes32>{}), std::vector<std::uint8_t>(8, 0));
    // The count 32 is 0x20, so its eight little-endian bytes read as 20 followed by seven 00
    // pairs.
    EXPECT_EQ(encode_hex(to_canonical_bytes(Identifier{filled(0xab)})).substr(0, 16), "2000000000000000");

    EXPECT_EQ(Digest<Bytes32>{}.to_string(), std::string(64, '0'));
    const std::string dbg = Digest<Rotation>::from_raw(filled(1)).debug_string();
    EXPECT_EQ(dbg.substr(0, 19), "Digest { raw: [1, 1");
    EXPECT_NE(dbg.find("_phantom: RotateKeyOp }"), std::string::npos);

    // Unsigned bytewise order: 0x80 sorts after 0x7f.
    Bytes32 lo = filled(0), hi = filled(0);
    lo[0] = 0x7f;
    hi[0] = 0x80;
    EXPECT_LT(Digest<Bytes32>::from_raw(lo), Digest<Bytes32>::from_raw(hi));
}

TEST(Signed, EnvelopeBytesSigningAndDigests) {
    const auto alice = Ed25519SigningKey::generate();
    const auto bob = Ed25519SigningKey::generate();
    const Rotation r{filled(1), filled(2)};
    const auto s1 = sign_record(alice, r);
    const auto bytes = s1.to_bytes();
    // 64 payload bytes, 8 for the key's count, 32 for the issuer key and 64 for the signature make
    // 168, which gives the offsets 64, 72 and 104 used below.
    ASSERT_EQ(bytes.size(), 168u);
    EXPECT_EQ(encode_hex(std::span(bytes).subspan(64, 8)), "2000000000000000");
    EXPECT_TRUE(std::equal(alice.public_key().begin(), alice.public_key().end(), bytes.begin() + 72));
    EXPECT_TRUE(std::equal(s1.signature().begin(), s1.signature().end(), bytes.begin() + 104));
    EXPECT_TRUE(s1.signature_is_valid());
    // The digest covers the whole envelope, signature included, not just the payload.
    EXPECT_EQ(s1.digest().raw, norvex::base::crypto::blake3(bytes));

    // Deterministic signatures: the same key gives the same envelope digest, another key
    // another digest.
    EXPECT_EQ(sign_record(alice, r).digest(), s1.digest());
    EXPECT_NE(sign_record(bob, r).digest(), s1.digest());

    // A copy keeps a digest already computed; a copy made before starts empty.
    const auto fresh = sign_record(bob, Rotation{filled(5), filled(6)});
    const auto early_copy = fresh;
    const auto d = fresh.digest();
    const auto late_copy = fresh;
    EXPECT_FALSE(early_copy.digest_cached());
    EXPECT_TRUE(late_copy.digest_cached());
    EXPECT_EQ(late_copy.digest(), d);
    // The early copy has no cached value, so this call computes the digest from its own bytes.
    EXPECT_EQ(early_copy.digest(), d);

    // A forged payload under a real signature fails verification.
    const Signed<Rotation> forged(Rotation{filled(1), filled(3)}, s1.issuer(), s1.signature());
    // The signature was made over keys 1 and 2, while this payload holds 1 and 3.
    EXPECT_FALSE(forged.signature_is_valid());
    EXPECT_NO_THROW(s1.try_verify());
    try {
        forged.try_verify();
        ADD_FAILURE() << "a forged payload verified";
    } catch (const VerificationError& e) {
        EXPECT_EQ(e.kind(), VerificationError::Kind::SignatureVerificationFailed);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix and leaves the detail after it free.
        EXPECT_EQ(std::string(e.what()).rfind("Signature verification failed: ", 0), 0u);
    }
    EXPECT_TRUE(forged == s1);  // equality is issuer and signature only
}

TEST(Signed, ConcurrentFirstDigestRequestsAgree) {
    const auto key = Ed25519SigningKey::generate();
    // A record's digest is computed for the first time only once, so each round signs a new
    // record.
    for (int round = 0; round < 20; ++round) {
        const auto s = sign_record(key, Rotation{filled(static_cast<std::uint8_t>(round)), filled(9)});
        std::vector<Digest<Signed<Rotation>>> seen(8);
        std::vector<std::thread> threads;
        // Each thread writes its own slot of a vector sized beforehand, so the record's digest
        // cache is the only state they contend for.
        for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = s.digest(); });
        for (auto& t : threads) t.join();
        for (const auto& d : seen) EXPECT_EQ(d, seen[0]);
    }
}

TEST(SigningError, TextsAndDebugForms) {
    const SigningError a(SigningError::Kind::SigningFailed, "hsm unplugged");
    const SigningError b(SigningError::Kind::SerializationFailed, "too big");
    EXPECT_STREQ(a.what(), "Signing failed: hsm unplugged");
    EXPECT_STREQ(b.what(), "Payload serialization failed: too big");
    EXPECT_EQ(a.debug_string(), "SigningFailed(hsm unplugged)");
}

}  // namespace
