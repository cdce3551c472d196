/*
 * Checks the canonical and compact byte forms of membership records against bytes assembled by
 * hand, and checks that malformed compact input is refused with RecordError. The byte helpers
 * build expected values without the library's writers, so a change in an encoder shows up as a
 * mismatch instead of being mirrored. EventList supplies one encoded list of five events, which
 * the round-trip test decodes whole and the damage test cuts and corrupts. Canonical expectations
 * use fixed-width integers and compact ones use varints, so bytes from one form cannot be reused
 * in tests of the other.
 */
#include "mintrel/records.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"
#include "mintrel/events.hpp"
#include "mintrel/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;
using norvex::base::codec::decode_hex_pairs;
using norvex::base::codec::encode_hex;
using norvex::base::codec::RecordError;
using norvex::base::codec::RecordReader;
using norvex::base::codec::RecordWriter;
using norvex::mintrel_crypto::to_canonical_bytes;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts in argument order, so an expected record reads as its fields in wire order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes hex(std::string_view h) { return decode_hex_pairs(h); }
Bytes raw(const std::array<std::uint8_t, 32>& a) { return {a.begin(), a.end()}; }
Bytes raw64(const Signature& s) { return {s.begin(), s.end()}; }
// The canonical identifier: the length 32 as an eight-byte little-endian integer (20, then seven
// zero bytes) and the key bytes, 40 bytes in all. The compact form spends one byte on the length,
// so DecodeErrorTexts builds its own.
Bytes id_bytes(const Identifier& id) { return cat({hex("2000000000000000"), raw(id.bytes)}); }
// Byte i comes from shifting v right by 8 * i, so the result does not depend on the host's byte
// order: 258 (0x0102) gives 02 01 and six zero bytes.
Bytes u64le(std::uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

// The group key signs root delegations, so its id is the subject of the chains built on them;
// alice and bob appear as delegates and as signers further down.
struct Keys {
    Signer group = key_from_byte(1);
    Signer alice = key_from_byte(2);
    Person bob;
};

TEST(RecordBytes, DelegationsGoldenBytesAndWorkedSizes) {
    const Keys k;
    const auto root = delegate(k.group, Agent::individual(id_of(k.alice), nullptr), Access::Admin);
    // A root delegation: Admin, no proof, the delegate, no revocations, no content.
    const Bytes root_payload =
        cat({hex("03000000"), hex("00"), id_bytes(id_of(k.alice)), u64le(0), u64le(0)});
    EXPECT_EQ(to_canonical_bytes(root->payload()), root_payload);
    // 4 for the access level, 1 for the proof marker, 40 for the delegate and 8 for each of two
    // counts: 61. An empty list still costs its count.
    EXPECT_EQ(root_payload.size(), 61u);
    // Issuer and signature follow the payload, the signature without a length: 61 + 40 + 64 = 165.
    const Bytes root_signed = cat({root_payload, id_bytes(id_of(k.group)), raw64(root->signature())});
    EXPECT_EQ(root->to_bytes(), root_signed);
    EXPECT_EQ(root_signed.size(), 165u);
    // The digest covers issuer and signature too, so the same payload signed by another key is a
    // different record.
    EXPECT_EQ(root->digest().raw, norvex::base::crypto::blake3(root_signed));

    const auto rev = revoke(k.group, root);
    const DocumentId doc = id_of(key_from_byte(9));
    const ContentRef c1 = share_key_of_byte(0x11).bytes, c2 = share_key_of_byte(0x22).bytes;
    // Alice signs because root is the grant she received, which makes root the proof of her own
    // grant to bob.
    const auto child = sign_delegation(
        Delegation(k.bob.agent(), Access::Edit, root, {rev}, AfterContent{{doc, {c1, c2}}}), k.alice);
    // Linked records appear as bare 32-byte digests after a marker or count, whereas identifiers
    // carry a length.
    const Bytes child_payload = cat({hex("02000000"), hex("01"), raw(root->digest().raw), id_bytes(k.bob.id()),
                                     u64le(1), raw(rev->digest().raw), u64le(1), id_bytes(doc), u64le(2), raw(c1),
                                     raw(c2)});
    EXPECT_EQ(to_canonical_bytes(child->payload()), child_payload);
    // With a proof 93; each revocation it comes after +32; each document +48 and +32 per
    // content reference.
    EXPECT_EQ(child_payload.size(), 93u + 32u + 48u + 2 * 32u);

    // The static form has the same bytes and the same digest.
    const auto stat = to_static(*child);
    EXPECT_EQ(to_canonical_bytes(stat.payload()), child_payload);
    // Records name each other by digest, so a static form that hashed differently would no longer
    // match the links to its live record.
    EXPECT_EQ(delegation_digest(stat), child->digest());
    EXPECT_EQ(stat.payload().proof, root->digest());
    EXPECT_EQ(stat.payload().delegate, k.bob.id());

    // Relay is four zero bytes.
    const auto relay = delegate(k.group, k.bob.agent(), Access::Relay);
    // Five bytes are compared: four for the access level and a fifth that is the marker of the
    // absent proof.
    const Bytes relay_bytes = to_canonical_bytes(relay->payload());
    EXPECT_EQ(encode_hex(std::span(relay_bytes).first(5)), "0000000000");
}

TEST(RecordBytes, RevocationsAndPrekeyOperationsGoldenBytes) {
    const Keys k;
    const auto root = delegate(k.group, k.bob.agent(), Access::Read);
    const auto rev = revoke(k.alice, root, root);
    // Revoked digest, proof marker, proof digest and content count: 32 + 1 + 32 + 8 = 73 bytes.
    const Bytes rev_payload = cat({raw(root->digest().raw), hex("01"), raw(root->digest().raw), u64le(0)});
    EXPECT_EQ(to_canonical_bytes(rev->payload()), rev_payload);
    // Without a proof the digest goes but its marker stays: 73 - 32 = 41.
    EXPECT_EQ(to_canonical_bytes(revoke(k.group, root)->payload()).size(), 41u);
    EXPECT_EQ(revocation_digest(to_static(*rev)), rev->digest());

    const ShareKey s1 = share_key_of_byte(0x51), s2 = share_key_of_byte(0x52);
    const KeyOp add = add_op(k.alice, s1);
    const Bytes signed_add = cat({raw(s1.bytes), id_bytes(id_of(k.alice)), raw64(add.signature())});
    EXPECT_EQ(add.as_add()->to_bytes(), signed_add);
    EXPECT_EQ(signed_add.size(), 136u);
    // An add is index 0, written as a four-byte integer before the signed record: 4 + 136 = 140.
    const Bytes keyop_add = cat({hex("00000000"), signed_add});
    EXPECT_EQ(to_canonical_bytes(add), keyop_add);
    EXPECT_EQ(keyop_add.size(), 140u);
    // The operation's digest and the signed record's digest are different values.
    EXPECT_EQ(add.digest().raw, norvex::base::crypto::blake3(keyop_add));
    EXPECT_EQ(add.as_add()->digest().raw, norvex::base::crypto::blake3(signed_add));
    EXPECT_NE(add.digest().raw, add.as_add()->digest().raw);

    const KeyOp rot = rotate_op(k.alice, s1, s2);
    // The old key comes before the new one. Swapping them would leave the size at 172, so only the
    // byte comparison catches it.
    const Bytes keyop_rot = cat({hex("01000000"), raw(s1.bytes), raw(s2.bytes), id_bytes(id_of(k.alice)),
                                 raw64(rot.signature())});
    EXPECT_EQ(to_canonical_bytes(rot), keyop_rot);
    EXPECT_EQ(keyop_rot.size(), 172u);
    EXPECT_EQ(rot.as_rotate()->to_bytes().size(), 168u);

    // An event is its variant index and the signed record; a prekey event has the digest of
    // its prekey operation.
    const StaticEvent added{*add.as_add()};
    EXPECT_EQ(to_canonical_bytes(added), keyop_add);
    EXPECT_EQ(added.digest().raw, add.digest().raw);
    const StaticEvent revoked{to_static(*rev)};
    EXPECT_EQ(to_canonical_bytes(revoked), cat({hex("04000000"), rev->to_bytes()}));
}

TEST(RecordBytes, TextForms) {
    const Keys k;
    EXPECT_EQ(id_text(id_of(k.alice)).substr(0, 2), "0x");
    // Two characters for the prefix and two hex digits for each of 32 bytes: 2 + 64.
    EXPECT_EQ(id_text(id_of(k.alice)).size(), 66u);
    EXPECT_EQ(digest_text(Bytes32{}), "Digest(" + std::string(64, '0') + ")");
    EXPECT_EQ(group_id_debug(id_of(k.group)), "GroupId(Identifier(" + id_text(id_of(k.group)) + "))");
    EXPECT_EQ(document_id_debug(id_of(k.group)), "DocumentId(" + id_text(id_of(k.group)) + ")");
    EXPECT_EQ(k.bob.agent().debug_string(), "Individual(IndividualId(Identifier(" + id_text(k.bob.id()) + ")))");
    const KeyOp add = add_op(k.alice, share_key_of_byte(0xab));
    const std::string dbg = add.debug_string();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dbg.rfind("Add(Signed { payload: AddKeyOp { share_key: 0xabab", 0), 0u);
    EXPECT_NE(dbg.find("issuer: " + id_of(k.alice).to_hex()), std::string::npos);
    // The numeric level goes into the signed bytes, so renumbering would invalidate existing
    // signatures. Admin is 3, hence 4 has no level.
    for (Access a : {Access::Relay, Access::Read, Access::Edit, Access::Admin}) {
        EXPECT_EQ(access_from_index(static_cast<std::uint32_t>(a)), a);
    }
    EXPECT_EQ(access_name(Access::Edit), "Edit");
    EXPECT_FALSE(access_from_index(4));
}

// One event of each kind, encoded as a list.
struct EventList {
    Keys k;
    std::vector<StaticEvent> events;
    Bytes bytes;

    // Builds a chain in which the group grants bob Edit and bob grants alice Read. The child
    // therefore has a proof, a revocation and a content entry, so none of its variable parts is
    // empty when encoded.
    EventList() {
        const auto root = delegate(k.group, k.bob.agent(), Access::Edit);
        const auto child = sign_delegation(
            Delegation(Agent::individual(id_of(k.alice), nullptr), Access::Read, root, {revoke(k.group, root)},
                       AfterContent{{id_of(k.group), {share_key_of_byte(3).bytes}}}),
            k.bob.key);
        const DocumentId doc = id_of(key_from_byte(7));
        const auto cgka = norvex::mintrel_crypto::sign_record(
            k.alice, norvex::quorrim::CgkaOperation{norvex::quorrim::CgkaAdd{doc, share_key_of_byte(4), 0, {}, {}, doc}});
        // The order matters: RoundTripsAndCardSizes expects the delegation at index 3.
        events.emplace_back(*add_op(k.alice, share_key_of_byte(1)).as_add());
        events.emplace_back(*rotate_op(k.alice, share_key_of_byte(1), share_key_of_byte(2)).as_rotate());
        events.emplace_back(cgka);
        events.emplace_back(to_static(*child));
        events.emplace_back(to_static(*revoke(k.bob.key, child, root)));
        RecordWriter w;
        write_static_events(w, events);
        bytes = w.take();
    }
};

TEST(RecordCompact, RoundTripsAndCardSizes) {
    const EventList list;
    RecordReader r(list.bytes);
    const auto back = read_static_events(r);
    // The reader must consume exactly what the writer produced; leftover bytes would mean the two
    // disagree on a field.
    EXPECT_TRUE(r.empty());
    ASSERT_EQ(back.size(), list.events.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].kind(), list.events[i].kind());
        // Same canonical bytes, so same digest and a signature that still verifies.
        EXPECT_EQ(to_canonical_bytes(back[i]), to_canonical_bytes(list.events[i]));
    }
    const auto& d = std::get<Signed<StaticDelegation>>(back[3].value());
    // Signatures cover the canonical bytes, so one that verifies after a compact round trip shows
    // that the signed fields were rebuilt exactly.
    EXPECT_TRUE(d.signature_is_valid());
    EXPECT_EQ(d.payload().can, Access::Read);

    // Contact cards: a variant index and a signed prekey operation, 130 or 162 bytes.
    for (const KeyOp& op : {add_op(list.k.alice, share_key_of_byte(1)),
                            rotate_op(list.k.alice, share_key_of_byte(1), share_key_of_byte(2))}) {
        RecordWriter w;
        write_compact(w, op);
        // Index 1, prekey 32, issuer 33, signature 64: 130. A rotation carries a second prekey:
        // 162.
        EXPECT_EQ(w.buffer().size(), op.is_add() ? 130u : 162u);
        RecordReader cr(w.buffer());
        const KeyOp read = read_key_op(cr);
        EXPECT_EQ(read, op);
        EXPECT_EQ(read.digest(), op.digest());
    }
    // An empty list is just its count, a single zero byte.
    EXPECT_EQ(hex("00"), [] {
        RecordWriter w;
        write_static_events(w, {});
        return w.take();
    }());
}

// Reports the text of the RecordError raised while reading a list. Other exception types are not
// caught and so fail the calling test. Bytes left after the list are not examined.
std::string decode_error(const Bytes& bytes) {
    try {
        RecordReader r(bytes);
        read_static_events(r);
    } catch (const RecordError& e) {
        return e.what();
    }
    return "";
}

TEST(RecordCompact, DecodeErrorTexts) {
    const Keys k;
    const auto id = k.bob.id();
    const std::string end = "Hit the end of buffer, expected more data";
    const std::string varint = "Varint did not terminate within the bytes its type allows";
    const std::string option = "Found an option marker that wasn't 0 or 1";
    const std::string invalid = "Found a value the record type does not accept";
    // Zeros do as a signature because the readers never verify one; each case then fails on the
    // field it is about.
    const Bytes sig(64, 0);
    // In the compact form an identifier is a one-byte length and its 32 bytes.
    const Bytes compact_id = cat({hex("20"), raw(id.bytes)});
    // Builds one event (count 1, tag 3) with the access level, proof and delegate supplied by the
    // case, then two empty counts, issuer and signature. The rest stays well formed, so the error
    // comes from the varied field.
    auto delegation_event = [&](Bytes can, Bytes proof, Bytes delegate) {
        return cat({hex("0103"), can, proof, delegate, hex("00"), hex("00"), compact_id, sig});
    };
    Bytes not_a_point(32, 0xff);
    // Varint limits: four bytes of a u32 carry 28 bits, leaving 4 for the fifth, so 0x10 there is
    // too large. Nine bytes of a u64 carry 63, so the tenth may be only 0 or 1 and 02 fails. The
    // length 33 case supplies 33 bytes, so the length itself is refused rather than the input
    // running out.
    const struct {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"empty input", {}, end},
        {"count without events", hex("02"), end},
        {"tag 5", hex("0105"), invalid},
        {"tag as an overlong u32", hex("01ffffffff10"), varint},
        {"count as an overlong u64", hex("ffffffffffffffffff02"), varint},
        {"can 4", delegation_event(hex("04"), hex("00"), cat({hex("20"), raw(id.bytes)})), invalid},
        {"proof marker 2", delegation_event(hex("03"), hex("02"), cat({hex("20"), raw(id.bytes)})), option},
        {"delegate length 33", delegation_event(hex("03"), hex("00"), cat({hex("21"), raw(id.bytes), hex("00")})), invalid},
        {"delegate not a point", delegation_event(hex("03"), hex("00"), cat({hex("20"), not_a_point})), invalid},
        {"delegate cut short", cat({hex("0103"), hex("03"), hex("00"), hex("20"), Bytes(5, 1)}), end},
        {"signature cut short", cat({hex("0100"), Bytes(32, 1), compact_id, Bytes(10, 0)}), end},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
    // can 3 reads Admin, and a u32 in five bytes whose last is below 16 is accepted.
    const Bytes long_admin = delegation_event(hex("8380808000"), hex("00"), cat({hex("20"), raw(id.bytes)}));
    // The shortest encoding is not required: 83 80 80 80 00 carries 3 in its first group and zeros
    // in the other four.
    RecordReader ok(long_admin);
    EXPECT_EQ(std::get<Signed<StaticDelegation>>(read_static_events(ok)[0].value()).payload().can, Access::Admin);
}

TEST(RecordCompact, EveryTruncationAndRandomDamageFailsCleanly) {
    const EventList list;
    // The leading count promises five events, so no proper prefix can pass for a shorter list,
    // even when cut between two events.
    for (std::size_t n = 0; n < list.bytes.size(); ++n) {
        const Bytes cut(list.bytes.begin(), list.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(decode_error(cut).empty()) << "prefix " << n;
    }
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937_64 rng(29);
    for (int i = 0; i < 3000; ++i) {
        Bytes damaged = list.bytes;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // A write may hit the same position twice or put back the old value, and a changed key
            // byte may still decode. The loop therefore accepts success as well as RecordError.
            damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
        }
        try {
            RecordReader r(damaged);
            // Hashing re-encodes each decoded event, so a bad value that got past the reader would
            // surface here.
            for (const auto& e : read_static_events(r)) (void)e.digest();
        } catch (const RecordError&) {
        }
    }
}

}  // namespace
