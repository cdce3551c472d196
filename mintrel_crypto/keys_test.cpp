/*
 * Checks the key agreement, the sealing and the fixed public keys against published vectors or
 * independently computed values. The share key test goes from a secret to its public key, a shared
 * symmetric key and the ratchet. The sealing test derives a nonce from key, plaintext and document
 * id, seals with it, then tries altered and short inputs. The last test ties the public
 * individual's id and share key back to their constants.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/codec/hex.hpp"
#include "base/crypto/aead.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/ed25519.hpp"
#include "mintrel_crypto/public_individual.hpp"
#include "mintrel_crypto/share_key.hpp"
#include "mintrel_crypto/symmetric.hpp"

namespace {

using namespace norvex::mintrel_crypto;
using norvex::base::codec::decode_hex_pairs;
using norvex::base::codec::encode_hex;

// Copies exactly 32 bytes, so the hex must decode to at least that many.
std::array<std::uint8_t, 32> arr(const std::string& hex) {
    auto v = decode_hex_pairs(hex);
    std::array<std::uint8_t, 32> a{};
    std::copy_n(v.begin(), 32, a.begin());
    return a;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ShareKeys, Rfc7748AgreementAndRatchet) {
    const auto a = ShareSecretKey::from_bytes(arr("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const auto b = ShareSecretKey::from_bytes(arr("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(a.share_key().to_hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(a.share_key().to_hex(true).substr(0, 4), "0x85");
    // The symmetric key is the key derivation of the RFC's shared secret under the label.
    const auto shared = arr("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Computed from the shared secret without ShareSecretKey, so the check does not depend on the
    // code under test agreeing with itself.
    const auto expected = norvex::base::crypto::blake3_derive_key(kPackageLabel, shared);
    const auto ab = a.derive_symmetric_key(b.share_key());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ab.bytes().begin()));
    EXPECT_TRUE(ab == b.derive_symmetric_key(a.share_key()));

    const auto k = ShareSecretKey::generate();
    EXPECT_TRUE(k.ratchet_n_forward(3) == k.ratchet_forward().ratchet_forward().ratchet_forward());
    // Zero steps must return the key unchanged.
    EXPECT_TRUE(k.ratchet_n_forward(0) == k);
    EXPECT_FALSE(k.ratchet_forward() == k);

    // Bits cleared by clamping do not change the public key but do change the ratchet,
    // which hashes the stored bytes.
    auto raw = arr("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    // X25519 clamping clears the low three bits of byte 0 and the top bit of byte 31. Here 0x77
    // becomes 0x70 and 0x2a becomes 0xaa, both undone by clamping.
    raw[0] ^= 0x07;
    raw[31] ^= 0x80;
    const auto a2 = ShareSecretKey::from_bytes(raw);
    EXPECT_EQ(a2.share_key(), a.share_key());
    EXPECT_FALSE(a2.ratchet_forward() == a.ratchet_forward());

    EXPECT_EQ(a.debug_string(), "ShareSecretKey(SECRET)");
}

TEST(Sealing, DeterministicSyntheticNoncesAndLabelBinding) {
    const SymmetricKey key(arr(std::string(64, '3')));
    const Identifier doc{arr(std::string(64, '4'))};
    const auto plain = bytes_of("node secret bytes");
    const Siv n1 = derive_siv(key, plain, doc);
    EXPECT_EQ(n1, derive_siv(key, plain, doc));

    // Any change of input gives an unrelated nonce.
    auto plain2 = plain;
    plain2[0] ^= 1;
    Identifier doc2 = doc;
    doc2.bytes[31] ^= 1;
    const SymmetricKey key2(arr(std::string(63, '3') + "2"));
    // A set drops duplicates, so a size of 4 proves that all the nonces differ from each other.
    std::set<Siv> nonces{n1, derive_siv(key, plain2, doc), derive_siv(key, plain, doc2), derive_siv(key2, plain, doc)};
    EXPECT_EQ(nonces.size(), 4u);

    auto c1 = plain, c2 = plain;
    // Encryption works in place and appends the 16-byte tag, so each call needs its own copy of
    // the plaintext.
    try_encrypt(key, n1, c1);
    try_encrypt(key, n1, c2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(c1.size(), plain.size() + 16);

    // Peers seal with the label as associated data; opening without it fails.
    auto no_label = c1;
    EXPECT_FALSE(norvex::base::crypto::xchacha20poly1305_open(key.bytes(), n1.bytes, {}, no_label));
    // The 17 plaintext bytes seal to 33, so index 0 hits the ciphertext and index 32 the tag; one
    // flipped bit in either must be refused.
    for (std::size_t i : {std::size_t{0}, c1.size() - 1}) {
        auto bad = c1;
        bad[i] ^= 0x20;
        EXPECT_THROW(try_decrypt(key, n1, bad), AeadError);
    }
    std::vector<std::uint8_t> empty;
    try_encrypt(key, derive_siv(key, empty, doc), empty);
    EXPECT_EQ(empty.size(), 16u);
    // The nonce comes from the empty plaintext, written as {} because the variable now holds the
    // 16-byte tag.
    try_decrypt(key, derive_siv(key, {}, doc), empty);
    EXPECT_TRUE(empty.empty());
    // One byte short of a tag, so there is nothing that could be authenticated.
    std::vector<std::uint8_t> too_short(15);
    EXPECT_THROW(try_decrypt(key, n1, too_short), AeadError);
    try {
        try_decrypt(key, n1, too_short);
    } catch (const AeadError& e) {
        EXPECT_STREQ(e.what(), "aead::Error");
    }
}

TEST(PublicIndividual, FixedKeysKnownToEveryPeer) {
    const auto& id = public_individual_id();
    // Equal addresses show that the id is one object kept for the process, not rebuilt per call.
    EXPECT_EQ(&id, &public_individual_id());
    EXPECT_EQ(id.bytes, norvex::base::crypto::ed25519_public_key_from_seed(public_signing_seed()));
    EXPECT_EQ(public_share_key(), public_share_secret().share_key());
    EXPECT_TRUE(norvex::base::crypto::ed25519_point_is_valid(id.bytes));
}

}  // namespace
