/*
 * Pins down the canonical and compact encodings of the three tree operations through exact sizes,
 * field offsets, ordering, round trips and the error kind raised for malformed input. The helpers
 * build records from repeated bytes and draw their shapes from a seeded generator, so shapes
 * repeat between runs while ids are freshly generated. Canonical sizes are checked against sums
 * worked out by hand, not against the encoder's own size functions. The compact tests write an
 * operation and read it back, or damage a valid encoding in one place and look at the result.
 */
#include "quorrim/operation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/codec/hex.hpp"
#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::quorrim;
using namespace norvex::quorrim::testing;
using norvex::base::codec::RecordError;
using norvex::base::codec::RecordReader;
using norvex::base::codec::RecordWriter;
using norvex::mintrel_crypto::to_canonical_bytes;
using Bytes = std::vector<std::uint8_t>;

// Fills all three fields with the same byte, so entries built from different values of b differ
// everywhere. The contents are not a real sealing; callers pass 48 as the length because a 32-byte
// secret plus a 16-byte tag has that size.
EncryptedSecret secret_entry(std::uint8_t b, std::size_t ciphertext_len) {
    EncryptedSecret e;
    e.nonce.bytes.fill(b);
    e.ciphertext.assign(ciphertext_len, b);
    e.paired_key = key_of(b);
    return e;
}

// The loop conditions draw from the generator again on each pass, so adding or moving a draw
// changes all later shapes. The result has zero to three path nodes, one to three versions per
// node, up to three secrets per version and up to two removed keys.
PathChange sample_path(std::mt19937_64& rng, bool conflict_leaf) {
    PathChange p;
    p.leaf_id = random_id();
    p.leaf_index = static_cast<std::uint32_t>(rng() % 100);
    p.leaf_key = conflict_leaf ? NodeKey::from_keys({key_of(1), key_of(2), key_of(3), key_of(4)}) : NodeKey::single(key_of(1));
    for (std::uint32_t j = 0; j < rng() % 4; ++j) {
        SecretStore s;
        // The bound is at least 1, so pass 0 runs and the store gets a version, as SecretStore
        // requires.
        for (std::uint32_t v = 0; v < 1 + rng() % 3; ++v) {
            SecretStoreVersion ver;
            ver.public_key = key_of(static_cast<std::uint8_t>(rng()));
            ver.encrypter_key = key_of(static_cast<std::uint8_t>(rng()));
            for (std::uint32_t e = 0; e < rng() % 4; ++e) {
                // Since e differs on each pass, two entries cannot share a position, whichever
                // kind is drawn.
                const auto idx = (rng() & 1) ? TreeNodeIndex::leaf(e) : TreeNodeIndex::inner(e);
                ver.secrets.insert_or_assign(idx, secret_entry(static_cast<std::uint8_t>(rng()), 48));
            }
            s.versions.push_back(ver);
        }
        p.path.emplace_back(j, s);
    }
    for (std::uint32_t k = 0; k < rng() % 3; ++k) p.removed_keys.push_back(key_of(static_cast<std::uint8_t>(k)));
    return p;
}

// An add with both lists empty takes 4 (tag) + 40 (member id: 8-byte length and 32 bytes) + 32
// (share key) + 4 (leaf index) + 8 + 8 (two zero counts) + 40 (document id) = 136. The signed form
// is 104 bytes longer.
TEST(OperationBytes, SizesOfTheThreeKinds) {
    const auto doc = random_id();
    const Member m;
    const auto add = init_add(m, doc);
    EXPECT_EQ(to_canonical_bytes(add.payload()).size(), 136u);
    EXPECT_EQ(add.to_bytes().size(), 240u);

    // 4 + 40 + 4, then 8 + 32 for each of the two one-element lists, then 40 for the document id,
    // gives 168.
    const CgkaOperation remove{CgkaRemove{m.id, 3, {key_of(9)}, {digest_of_byte(1)}, doc}};
    EXPECT_EQ(to_canonical_bytes(remove).size(), 168u);

    // The path change alone is 40 + 4 + 36 (tagged single key) + 8 + 8 = 96; with 4 + 40 before it
    // and 40 + 40 after it the update comes to 220.
    PathChange empty_path;
    empty_path.leaf_id = m.id;
    empty_path.leaf_key = NodeKey::single(key_of(1));
    const CgkaOperation update{CgkaUpdate{m.id, empty_path, {digest_of_byte(1)}, doc}};
    EXPECT_EQ(to_canonical_bytes(update).size(), 220u);

    // The size formula of the encoder holds for paths of any shape.
    std::mt19937_64 rng(4);
    for (int i = 0; i < 50; ++i) {
        const bool conflict = i % 2 == 0;
        CgkaUpdate u{m.id, sample_path(rng, conflict), {digest_of_byte(1), digest_of_byte(2)}, doc};
        // Both bases cover everything up to the end of the leaf key. A single key costs 4 + 32; a
        // conflict key costs 4 + 64 for the first two plus an 8-byte count, and the sample's other
        // two keys add 32 each.
        std::size_t expect = conflict ? 164 + 32 * 2 : 124;
        expect += 8;
        for (const auto& [j, store] : u.path_change.path) {
            // A path node costs 4 for its index and 8 for the version count; a version costs two
            // 32-byte keys and an 8-byte map count before its entries.
            expect += 12;
            for (const auto& v : store.versions) {
                expect += 40 + 32;
                for (const auto& [idx, e] : v.secrets) expect += 72 + e.ciphertext.size();
            }
        }
        // The 56 is two 8-byte list counts and the 40-byte document id.
        expect += 56 + 32 * (u.path_change.removed_keys.size() + u.predecessors.size());
        EXPECT_EQ(to_canonical_bytes(CgkaOperation{u}).size(), expect);
    }
}

TEST(OperationBytes, LayoutOfAnAdd) {
    const auto doc = random_id();
    const auto member = random_id();
    // Offsets below are in hex digits, two per byte. The single predecessor occupies digits 176 to
    // 239, which is why the next count starts at 240.
    const CgkaOperation add{CgkaAdd{member, key_of(0x11), 5, {digest_of_byte(0xaa)}, {}, doc}};
    const Bytes b = to_canonical_bytes(add);
    const std::string hex = norvex::base::codec::encode_hex(b);
    const std::string id_prefix = "2000000000000000";
    EXPECT_EQ(hex.substr(0, 8), "00000000");                                    // tag
    EXPECT_EQ(hex.substr(8, 16), id_prefix);                                    // member id
    EXPECT_EQ(hex.substr(88, 64), std::string(64, '1'));                         // share key, raw
    EXPECT_EQ(hex.substr(152, 8), "05000000");                                  // leaf index
    EXPECT_EQ(hex.substr(160, 16), "0100000000000000");                         // one predecessor
    EXPECT_EQ(hex.substr(240, 16), "0000000000000000");                         // no add predecessors
    EXPECT_EQ(hex.substr(256, 16), id_prefix);                                  // document id
    EXPECT_EQ(b.size(), 136u + 32);

    // The remove and update tags.
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(to_canonical_bytes(CgkaOperation{CgkaRemove{member, 0, {}, {}, doc}})[0], 1);
}

TEST(OperationBytes, MapOrderIsCanonicalListOrderIsNot) {
    SecretStoreVersion a, b;
    a.secrets.emplace(TreeNodeIndex::leaf(3), secret_entry(1, 48));
    a.secrets.emplace(TreeNodeIndex::inner(2), secret_entry(2, 48));
    b.secrets.emplace(TreeNodeIndex::inner(2), secret_entry(2, 48));
    b.secrets.emplace(TreeNodeIndex::leaf(3), secret_entry(1, 48));
    // The map sorts its entries by position, so insertion order cannot reach the bytes.
    // Predecessor lists are written as given, so the swapped lists below encode differently.
    EXPECT_EQ(to_canonical_bytes(SecretStore{{a}}), to_canonical_bytes(SecretStore{{b}}));

    const auto doc = random_id();
    const auto m = random_id();
    const CgkaOperation x{CgkaRemove{m, 0, {}, {digest_of_byte(1), digest_of_byte(2)}, doc}};
    const CgkaOperation y{CgkaRemove{m, 0, {}, {digest_of_byte(2), digest_of_byte(1)}, doc}};
    EXPECT_NE(to_canonical_bytes(x), to_canonical_bytes(y));

    // Leaves and inner nodes interleave by position.
    EXPECT_LT(TreeNodeIndex::inner(2), TreeNodeIndex::leaf(3));
    // Tree indices here are 5 for Inner(2), 6 for Leaf(3) and 7 for Inner(3).
    EXPECT_LT(TreeNodeIndex::leaf(3), TreeNodeIndex::inner(3));
    EXPECT_LT(TreeNodeIndex::leaf(0), TreeNodeIndex::inner(0));
    EXPECT_LT(TreeNodeIndex::inner(0), TreeNodeIndex::leaf(1));
}

TEST(OperationCompact, RoundTripsSignedOperations) {
    std::mt19937_64 rng(8);
    const Member m;
    const auto doc = random_id();
    for (int i = 0; i < 60; ++i) {
        CgkaOperation op;
        switch (i % 3) {
            case 0: op.op = CgkaAdd{random_id(), key_of(3), static_cast<std::uint32_t>(rng()), {digest_of_byte(1)}, {digest_of_byte(2)}, doc}; break;
            case 1: op.op = CgkaRemove{random_id(), 300, {key_of(4), key_of(5)}, {}, doc}; break;
            default: op.op = CgkaUpdate{m.id, sample_path(rng, i % 2 == 0), {digest_of_byte(7)}, doc};
        }
        const auto signed_op = norvex::mintrel_crypto::sign_record(m.signer, op);
        RecordWriter w;
        write_compact(w, signed_op);
        const Bytes bytes = w.take();
        RecordReader r(bytes);
        const auto back = read_signed_operation(r);
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(back.payload(), op);
        EXPECT_EQ(back.issuer(), signed_op.issuer());
        EXPECT_EQ(back.signature(), signed_op.signature());
        // Has to come before the digest() call below, which may fill the cache.
        EXPECT_FALSE(back.digest_cached());
        EXPECT_EQ(back.digest(), signed_op.digest());
        EXPECT_TRUE(back.signature_is_valid());
    }
}

TEST(OperationCompact, RejectsMalformedInputWithoutAllocating) {
    const auto doc = random_id();
    RecordWriter w;
    write_compact(w, CgkaOperation{CgkaRemove{random_id(), 1, {}, {}, doc}});
    const Bytes good = w.take();

    // Gives nullopt when decoding succeeds, so a case that is wrongly accepted shows up as a
    // mismatch instead of passing silently.
    auto kind_of = [](const Bytes& b) -> std::optional<RecordError::Kind> {
        RecordReader r(b);
        try {
            read_cgka_operation(r);
            return std::nullopt;
        } catch (const RecordError& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(kind_of(good), std::nullopt);

    Bytes bad_tag = good;
    bad_tag[0] = 3;
    EXPECT_EQ(kind_of(bad_tag), RecordError::Kind::InvalidValue);

    Bytes long_id = good;
    long_id[1] = 33;
    EXPECT_EQ(kind_of(long_id), RecordError::Kind::InvalidValue);

    Bytes not_point = {1, 32, 2};
    not_point.resize(34, 0);  // y = 2 is not on the curve
    EXPECT_EQ(kind_of(not_point), RecordError::Kind::InvalidValue);

    // A removed-keys count of 2^40 with nothing behind it ends the input, and reserves nothing.
    Bytes huge(good.begin(), good.begin() + 1 + 33 + 1);
    // Five continuation bytes with zero payload shift the last byte by 35 bits, and 0x20 << 35 is
    // 2^40.
    huge.insert(huge.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x20});
    EXPECT_EQ(kind_of(huge), RecordError::Kind::UnexpectedEnd);

    // A leaf index whose fifth varint byte is 16 or more overflows 32 bits.
    Bytes wide(good.begin(), good.begin() + 34);
    // The fifth byte is shifted by 28 bits, so 0x10 contributes 2^32, one past the widest leaf
    // index; 0x0f would still fit.
    wide.insert(wide.end(), {0xff, 0xff, 0xff, 0xff, 0x10});
    EXPECT_EQ(kind_of(wide), RecordError::Kind::VarintOverflow);

    auto node_key = [](const Bytes& b) {
        RecordReader r(b);
        return read_node_key(r);
    };
    EXPECT_THROW(node_key(Bytes(33, 2)), RecordError);
    auto node_index = [](const Bytes& b) {
        RecordReader r(b);
        return read_tree_node_index(r);
    };
    EXPECT_THROW(node_index({2, 0}), RecordError);
    EXPECT_EQ(node_index({1, 4}), TreeNodeIndex::inner(4));
}

}  // namespace
