/*
 * Encodes membership records in two forms and moves them between their live and static shapes. The
 * canonical form gives a live record and its static twin the same bytes, so digests and signatures
 * hold for both; the compact form is written and read back field by field in a fixed order. Live
 * records point at their proofs and revocations, while static ones name them by digest, so the
 * chain walks work on live records only. A change to any canonical layout must be made in the
 * matching size function too.
 */
#include "mintrel/records.hpp"

#include <algorithm>

#include "base/codec/hex.hpp"
#include "base/crypto/blake3.hpp"

namespace norvex::mintrel {

using base::codec::CanonicalWriter;
using base::codec::RecordReader;
using base::codec::RecordWriter;

// ---- prekey operations ----

std::string AddKeyOp::debug_string() const { return "AddKeyOp { share_key: " + share_key.to_hex(true) + " }"; }
std::string RotateKeyOp::debug_string() const {
    return "RotateKeyOp { old: " + old_key.to_hex(true) + ", new: " + new_key.to_hex(true) + " }";
}

// Each canonical_size must equal the number of bytes its canonical_write produces: 32 for the one
// key here, 64 for the two keys of a rotation.
std::size_t canonical_size(const AddKeyOp&) { return 32; }
void canonical_write(CanonicalWriter& w, const AddKeyOp& op) { w.raw(op.share_key.bytes); }
std::size_t canonical_size(const RotateKeyOp&) { return 64; }
void canonical_write(CanonicalWriter& w, const RotateKeyOp& op) {
    w.raw(op.old_key.bytes);
    w.raw(op.new_key.bytes);
}

KeyOp KeyOp::add(SharedAddKeyOp op) { return KeyOp(std::move(op)); }
KeyOp KeyOp::rotate(SharedRotateKeyOp op) { return KeyOp(std::move(op)); }

const Identifier& KeyOp::issuer() const noexcept {
    return is_add() ? as_add()->issuer() : as_rotate()->issuer();
}
const Signature& KeyOp::signature() const noexcept {
    return is_add() ? as_add()->signature() : as_rotate()->signature();
}
// For a rotation this is the new key; the old one is reachable only through the payload.
const ShareKey& KeyOp::introduced_key() const noexcept {
    return is_add() ? as_add()->payload().share_key : as_rotate()->payload().new_key;
}
bool KeyOp::signature_is_valid() const {
    return is_add() ? as_add()->signature_is_valid() : as_rotate()->signature_is_valid();
}
void KeyOp::try_verify() const {
    if (is_add()) {
        as_add()->try_verify();
    } else {
        as_rotate()->try_verify();
    }
}
Digest<KeyOp> KeyOp::digest() const { return Digest<KeyOp>::hash(*this); }

std::string KeyOp::debug_string() const {
    return is_add() ? "Add(" + as_add()->debug_string() + ")" : "Rotate(" + as_rotate()->debug_string() + ")";
}

// The payloads are not compared: two operations are equal when their kind, issuer and signature
// agree.
bool operator==(const KeyOp& a, const KeyOp& b) noexcept {
    return a.op_.index() == b.op_.index() && a.issuer() == b.issuer() && a.signature() == b.signature();
}

// The 4 bytes are the tag that canonical_write puts before the signed record, 0 for an add and 1
// for a rotation.
std::size_t canonical_size(const KeyOp& op) {
    return 4 + (op.is_add() ? canonical_size(*op.as_add()) : canonical_size(*op.as_rotate()));
}
void canonical_write(CanonicalWriter& w, const KeyOp& op) {
    if (op.is_add()) {
        w.tag(0);
        canonical_write(w, *op.as_add());
    } else {
        w.tag(1);
        canonical_write(w, *op.as_rotate());
    }
}

// ---- delegations and revocations ----

namespace {

// Eight bytes hold the number of documents; each document adds its identifier, an 8-byte count and
// 32 bytes per reference. One document with three references takes 8 + 8 + 96 = 112 bytes plus
// kCanonicalIdSize.
std::size_t after_content_size(const AfterContent& m) {
    std::size_t n = 8;
    for (const auto& [doc, refs] : m) n += base::codec::kCanonicalIdSize + 8 + 32 * refs.size();
    return n;
}

// The terms follow the write order: access tag, proof, delegate, revocation count and digests,
// content. A proof takes a marker byte plus 32, its absence just the marker. With a proof, two
// revocations and no content that is 4 + 33 + 8 + 64 + 8 = 117 bytes plus kCanonicalIdSize.
std::size_t static_delegation_size(bool has_proof, std::size_t revocations, const AfterContent& content) {
    return 4 + (has_proof ? 33 : 1) + base::codec::kCanonicalIdSize + 8 + 32 * revocations + after_content_size(content);
}

// The live and static forms both end up here, which keeps their bytes identical. A null proof
// pointer means that there is none.
void write_static_delegation(CanonicalWriter& w, Access can, const Bytes32* proof, const Identifier& delegate,
                             const std::vector<Bytes32>& revocations, const AfterContent& content) {
    w.tag(static_cast<std::uint32_t>(can));
    if (proof != nullptr) {
        w.present();
        w.raw(*proof);
    } else {
        w.absent();
    }
    w.ed25519_id(delegate.bytes);
    w.count(revocations.size());
    for (const auto& r : revocations) w.raw(r);
    canonical_write(w, content);
}

// The revoked digest comes first and has no marker, because a revocation must name its target;
// only the proof is optional.
void write_static_revocation(CanonicalWriter& w, const Bytes32& revoke, const Bytes32* proof,
                             const AfterContent& content) {
    w.raw(revoke);
    if (proof != nullptr) {
        w.present();
        w.raw(*proof);
    } else {
        w.absent();
    }
    canonical_write(w, content);
}

}  // namespace

std::size_t canonical_size(const AfterContent& m) { return after_content_size(m); }
// Entries are written in the map's own iteration order, which therefore becomes part of what is
// signed.
void canonical_write(CanonicalWriter& w, const AfterContent& m) {
    w.count(m.size());
    for (const auto& [doc, refs] : m) {
        w.ed25519_id(doc.bytes);
        w.count(refs.size());
        for (const auto& r : refs) w.raw(r);
    }
}

std::size_t canonical_size(const StaticDelegation& d) {
    return static_delegation_size(d.proof.has_value(), d.after_revocations.size(), d.after_content);
}
void canonical_write(CanonicalWriter& w, const StaticDelegation& d) {
    std::vector<Bytes32> revs;
    revs.reserve(d.after_revocations.size());
    for (const auto& r : d.after_revocations) revs.push_back(r.raw);
    write_static_delegation(w, d.can, d.proof ? &d.proof->raw : nullptr, d.delegate, revs, d.after_content);
}

std::size_t canonical_size(const StaticRevocation& r) { return 32 + (r.proof ? 33 : 1) + after_content_size(r.after_content); }
void canonical_write(CanonicalWriter& w, const StaticRevocation& r) {
    write_static_revocation(w, r.revoke.raw, r.proof ? &r.proof->raw : nullptr, r.after_content);
}

std::size_t canonical_size(const Delegation& d) {
    return static_delegation_size(d.proof != nullptr, d.after_revocations.size(), d.after_content);
}
void canonical_write(CanonicalWriter& w, const Delegation& d) {
    std::vector<Bytes32> revs;
    revs.reserve(d.after_revocations.size());
    for (const auto& r : d.after_revocations) revs.push_back(r->digest().raw);
    // The digest is copied into a local so that its address stays valid for the call below.
    // Absence is told by the null pointer, not by the value of this array.
    Bytes32 proof{};
    if (d.proof) proof = d.proof->digest().raw;
    // Only the delegate's identifier is written. Its kind is left out, so the bytes survive a
    // promotion from individual to group.
    write_static_delegation(w, d.can, d.proof ? &proof : nullptr, d.delegate.id(), revs, d.after_content);
}

std::size_t canonical_size(const Revocation& r) { return 32 + (r.proof ? 33 : 1) + after_content_size(r.after_content); }
void canonical_write(CanonicalWriter& w, const Revocation& r) {
    Bytes32 proof{};
    if (r.proof) proof = r.proof->digest().raw;
    write_static_revocation(w, r.revoke->digest().raw, r.proof ? &proof : nullptr, r.after_content);
}

StaticDelegation Delegation::to_static() const {
    StaticDelegation s;
    s.can = can;
    if (proof) s.proof = proof->digest();
    s.delegate = delegate.id();
    s.after_revocations.reserve(after_revocations.size());
    for (const auto& r : after_revocations) s.after_revocations.push_back(r->digest());
    s.after_content = after_content;
    return s;
}

// Computed on first use and kept. The kind byte is hashed after the canonical bytes because those
// do not show it: a delegation to an individual and its rebuilt copy to a group share a digest but
// get different keys here.
const Bytes32& Delegation::payload_key() const {
    return payload_key_.get([this] {
        const auto bytes = mintrel_crypto::to_canonical_bytes(*this);
        const std::uint8_t kind = static_cast<std::uint8_t>(delegate.kind());
        return base::crypto::Blake3().update(bytes).update(std::span<const std::uint8_t>(&kind, 1)).finalize();
    });
}

// The revoke pointer is followed without a test, so it must be set before this is called; the
// proof may be null.
StaticRevocation Revocation::to_static() const {
    StaticRevocation s;
    s.revoke = revoke->digest();
    if (proof) s.proof = proof->digest();
    s.after_content = after_content;
    return s;
}

// Issuer and signature are copied as they are, which works because both shapes have the same
// canonical bytes.
Signed<StaticDelegation> to_static(const SignedDelegation& d) {
    return {d.payload().to_static(), d.issuer(), d.signature()};
}
Signed<StaticRevocation> to_static(const SignedRevocation& r) {
    return {r.payload().to_static(), r.issuer(), r.signature()};
}
// Retypes the raw digest so that a static record can be looked up in the stores of live ones.
DelegationDigest delegation_digest(const Signed<StaticDelegation>& d) { return DelegationDigest::from_raw(d.digest().raw); }
RevocationDigest revocation_digest(const Signed<StaticRevocation>& r) { return RevocationDigest::from_raw(r.digest().raw); }

// Lists the nearest proof first and the root last, leaving out the record itself. For a chain A,
// B, C with A as root, C gives B then A, and A gives an empty list.
std::vector<SharedDelegation> proof_lineage(const SignedDelegation& d) {
    std::vector<SharedDelegation> out;
    for (SharedDelegation p = d.payload().proof; p; p = p->payload().proof) out.push_back(p);
    return out;
}

// Returns a reference into the chain, or to the argument itself when it has no proof. The argument
// keeps its ancestors alive, so the reference must not outlive it.
const SignedDelegation& chain_root(const SignedDelegation& d) {
    const SignedDelegation* at = &d;
    while (at->payload().proof) at = at->payload().proof.get();
    return *at;
}

const Identifier& subject_of(const SignedDelegation& d) { return chain_root(d).issuer(); }

// Two null pointers count as the same record and one null does not. Different objects are compared
// by content, so separately built copies can match.
bool same_record(const SharedDelegation& a, const SharedDelegation& b) noexcept {
    if (a == b) return true;
    return a && b && *a == *b;
}
bool same_record(const SharedRevocation& a, const SharedRevocation& b) noexcept {
    if (a == b) return true;
    return a && b && *a == *b;
}

SharedDelegation sign_delegation(Delegation payload, const Signer& signer) {
    auto s = std::make_shared<const SignedDelegation>(mintrel_crypto::sign_record(signer, std::move(payload)));
    (void)s->digest();
    return s;
}

SharedRevocation sign_revocation(Revocation payload, const Signer& signer) {
    auto s = std::make_shared<const SignedRevocation>(mintrel_crypto::sign_record(signer, std::move(payload)));
    (void)s->digest();
    return s;
}

SignedAddKeyOp sign_prekey_op(const AddKeyOp& op, const Signer& signer) {
    SignedAddKeyOp s = mintrel_crypto::sign_record(signer, op);
    (void)s.digest();
    return s;
}

// ---- compact form ----

namespace {

void write_id(RecordWriter& w, const Identifier& id) { w.bytes(id.bytes); }

// The order is payload, issuer, signature. read_signed_tail relies on it, since it expects the
// payload to have been read already.
template <typename T>
void write_signed(RecordWriter& w, const Signed<T>& s) {
    write_compact(w, s.payload());
    write_id(w, s.issuer());
    w.raw(s.signature());
}

void write_after_content(RecordWriter& w, const AfterContent& m) {
    w.varint(m.size());
    for (const auto& [doc, refs] : m) {
        write_id(w, doc);
        w.varint(refs.size());
        for (const auto& r : refs) w.raw(r);
    }
}

void write_optional_digest(RecordWriter& w, const std::optional<DelegationDigest>& d) {
    w.option(d.has_value());
    if (d) w.raw(d->raw);
}

std::optional<DelegationDigest> read_optional_digest(RecordReader& r) {
    if (!r.option()) return std::nullopt;
    return DelegationDigest::from_raw(r.raw_array<32>());
}

// The count comes from the input, so the space set aside up front goes through reservation with
// kMaxReservedDigests. The loop still reads all n entries, and the vector grows if it has to.
std::vector<Bytes32> read_raw32_list(RecordReader& r) {
    const std::uint64_t n = r.count();
    std::vector<Bytes32> out;
    out.reserve(r.reservation(n, kMaxReservedDigests));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.raw_array<32>());
    return out;
}

template <typename T>
Signed<T> read_signed_tail(RecordReader& r, T payload) {
    const Identifier issuer = read_id(r);
    const auto sig = r.raw_array<64>();
    return Signed<T>(std::move(payload), issuer, sig);
}

}  // namespace

void write_compact(RecordWriter& w, const AddKeyOp& op) { w.raw(op.share_key.bytes); }
void write_compact(RecordWriter& w, const RotateKeyOp& op) {
    w.raw(op.old_key.bytes);
    w.raw(op.new_key.bytes);
}
// Field order must match read_signed_static_delegation. Unlike the canonical form, the level and
// the counts are varints, so these bytes are not the ones that get signed.
void write_compact(RecordWriter& w, const StaticDelegation& d) {
    w.varint(static_cast<std::uint32_t>(d.can));
    write_optional_digest(w, d.proof);
    write_id(w, d.delegate);
    w.varint(d.after_revocations.size());
    for (const auto& x : d.after_revocations) w.raw(x.raw);
    write_after_content(w, d.after_content);
}
void write_compact(RecordWriter& w, const StaticRevocation& rv) {
    w.raw(rv.revoke.raw);
    write_optional_digest(w, rv.proof);
    write_after_content(w, rv.after_content);
}
void write_compact(RecordWriter& w, const SignedAddKeyOp& s) { write_signed(w, s); }
void write_compact(RecordWriter& w, const SignedRotateKeyOp& s) { write_signed(w, s); }
void write_compact(RecordWriter& w, const Signed<StaticDelegation>& s) { write_signed(w, s); }
void write_compact(RecordWriter& w, const Signed<StaticRevocation>& s) { write_signed(w, s); }
// The leading 0 or 1 is what read_key_op switches on, so the two must change together.
void write_compact(RecordWriter& w, const KeyOp& op) {
    if (op.is_add()) {
        w.varint(0);
        write_compact(w, *op.as_add());
    } else {
        w.varint(1);
        write_compact(w, *op.as_rotate());
    }
}

Identifier read_id(RecordReader& r) { return Identifier{r.ed25519_id()}; }

AfterContent read_after_content(RecordReader& r) {
    const std::uint64_t n = r.count();
    AfterContent m;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Identifier doc = read_id(r);
        // A repeated document keeps the later list.
        m.insert_or_assign(doc, read_raw32_list(r));
    }
    return m;
}

SignedAddKeyOp read_signed_add_key_op(RecordReader& r) {
    AddKeyOp op{ShareKey{r.raw_array<32>()}};
    return read_signed_tail(r, op);
}

SignedRotateKeyOp read_signed_rotate_key_op(RecordReader& r) {
    RotateKeyOp op;
    // The two keys are indistinguishable 32-byte runs, so only the reading order, old before new,
    // keeps them from being swapped.
    op.old_key = ShareKey{r.raw_array<32>()};
    op.new_key = ShareKey{r.raw_array<32>()};
    return read_signed_tail(r, op);
}

Signed<StaticDelegation> read_signed_static_delegation(RecordReader& r) {
    StaticDelegation d;
    // The level is checked before anything else is read.
    const auto can = access_from_index(r.varint_u32());
    // An unknown level ends the reading here. invalid() must not return, because the next line
    // dereferences the empty result.
    if (!can) RecordReader::invalid();
    d.can = *can;
    d.proof = read_optional_digest(r);
    d.delegate = read_id(r);
    for (const auto& raw : read_raw32_list(r)) d.after_revocations.push_back(RevocationDigest::from_raw(raw));
    d.after_content = read_after_content(r);
    // The signature is carried along as read; apply_delegation checks it later, unless its caller
    // says that this has been done.
    return read_signed_tail(r, std::move(d));
}

Signed<StaticRevocation> read_signed_static_revocation(RecordReader& r) {
    StaticRevocation rv;
    rv.revoke = DelegationDigest::from_raw(r.raw_array<32>());
    rv.proof = read_optional_digest(r);
    rv.after_content = read_after_content(r);
    return read_signed_tail(r, std::move(rv));
}

// A tag other than 0 or 1 is rejected, as there is no operation to build from it.
KeyOp read_key_op(RecordReader& r) {
    switch (r.varint_u32()) {
        case 0: return KeyOp::add(std::make_shared<const SignedAddKeyOp>(read_signed_add_key_op(r)));
        case 1: return KeyOp::rotate(std::make_shared<const SignedRotateKeyOp>(read_signed_rotate_key_op(r)));
        default: RecordReader::invalid();
    }
}

}  // namespace norvex::mintrel
