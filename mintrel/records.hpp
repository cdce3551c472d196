#pragma once

// The signed membership records: prekey operations, delegations and revocations, in their
// live form (links are shared handles to other records and to agents) and their static form
// (links are digests and identifiers).
//
// Two byte forms. The fixed-width canonical form (base/codec/canonical) is what is signed,
// verified and hashed; a live record writes its static form there, so a live record and its
// static form have the same bytes and the same digest. The compact form (base/codec/record)
// is what peers exchange and the archive stores; its readers throw base::codec::RecordError,
// reserve memory only for what the input can hold, and never check signatures.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec/canonical.hpp"
#include "base/codec/record.hpp"
#include "mintrel/access.hpp"
#include "mintrel/agent.hpp"
#include "mintrel/ids.hpp"

namespace norvex::mintrel {

// ---- prekey operations ----

// Publishes a new X25519 prekey.
struct AddKeyOp {
    static constexpr const char* kRecordName = "AddKeyOp";
    ShareKey share_key;
    friend bool operator==(const AddKeyOp&, const AddKeyOp&) = default;
    std::string debug_string() const;
};

// Replaces prekey `old_key` by `new_key`.
struct RotateKeyOp {
    static constexpr const char* kRecordName = "RotateKeyOp";
    ShareKey old_key;
    ShareKey new_key;
    friend bool operator==(const RotateKeyOp&, const RotateKeyOp&) = default;
    std::string debug_string() const;
};

std::size_t canonical_size(const AddKeyOp&);
void canonical_write(base::codec::CanonicalWriter&, const AddKeyOp&);
std::size_t canonical_size(const RotateKeyOp&);
void canonical_write(base::codec::CanonicalWriter&, const RotateKeyOp&);

using SignedAddKeyOp = Signed<AddKeyOp>;
using SignedRotateKeyOp = Signed<RotateKeyOp>;
using SharedAddKeyOp = std::shared_ptr<const SignedAddKeyOp>;
using SharedRotateKeyOp = std::shared_ptr<const SignedRotateKeyOp>;

// A signed prekey operation as an individual keeps it. Its digest (the variant index, then
// the signed operation) identifies it; it differs from the digest of the signed op alone.
class KeyOp {
public:
    static constexpr const char* kRecordName = "KeyOp";

    static KeyOp add(SharedAddKeyOp op);
    static KeyOp rotate(SharedRotateKeyOp op);

    bool is_add() const noexcept { return op_.index() == 0; }
    const SharedAddKeyOp& as_add() const { return std::get<0>(op_); }
    const SharedRotateKeyOp& as_rotate() const { return std::get<1>(op_); }

    const Identifier& issuer() const noexcept;
    const Signature& signature() const noexcept;
    // The key this operation brings in: the added key, or the rotation's new key.
    const ShareKey& introduced_key() const noexcept;
    bool signature_is_valid() const;
    void try_verify() const;  // throws VerificationError

    Digest<KeyOp> digest() const;
    // "Add(Signed { … })" or "Rotate(Signed { … })".
    std::string debug_string() const;

    friend bool operator==(const KeyOp& a, const KeyOp& b) noexcept;

private:
    explicit KeyOp(std::variant<SharedAddKeyOp, SharedRotateKeyOp> op) : op_(std::move(op)) {}
    std::variant<SharedAddKeyOp, SharedRotateKeyOp> op_;
};

using KeyOpDigest = Digest<KeyOp>;

std::size_t canonical_size(const KeyOp&);
void canonical_write(base::codec::CanonicalWriter&, const KeyOp&);

// ---- delegations and revocations ----

struct Delegation;
struct Revocation;
struct StaticDelegation;
struct StaticRevocation;
using SignedDelegation = Signed<Delegation>;
using SignedRevocation = Signed<Revocation>;
using SharedDelegation = std::shared_ptr<const SignedDelegation>;
using SharedRevocation = std::shared_ptr<const SignedRevocation>;
using DelegationDigest = Digest<SignedDelegation>;
using RevocationDigest = Digest<SignedRevocation>;

// The withdrawal of `revoke`, authorised by `proof`.
struct Revocation {
    static constexpr const char* kRecordName = "Revocation";

    SharedDelegation revoke;
    SharedDelegation proof;
    AfterContent after_content;

    StaticRevocation to_static() const;
};

// A grant of `can` to `delegate`, authorised by `proof` (the delegation that gave the issuer
// its own access; absent only for a root delegation signed by the group's own key).
struct Delegation {
    static constexpr const char* kRecordName = "Delegation";

    Delegation(Agent delegate_, Access can_, SharedDelegation proof_ = nullptr,
               std::vector<SharedRevocation> after_revocations_ = {}, AfterContent after_content_ = {})
        : delegate(std::move(delegate_)),
          can(can_),
          proof(std::move(proof_)),
          after_revocations(std::move(after_revocations_)),
          after_content(std::move(after_content_)) {}

    Agent delegate;
    Access can = Access::Relay;
    SharedDelegation proof;
    std::vector<SharedRevocation> after_revocations;
    AfterContent after_content;

    StaticDelegation to_static() const;

    // A hash of everything two payloads are compared on (the static bytes and the delegate's
    // kind): equal payloads have equal keys. Computed once.
    const Bytes32& payload_key() const;

private:
    mintrel_crypto::detail::DigestCell payload_key_;
};


// The static forms name the records they refer to by digest. They follow the live records so
// that comparing those digests never meets an incomplete record type.
struct StaticDelegation {
    static constexpr const char* kRecordName = "StaticDelegation";
    Access can = Access::Relay;
    std::optional<DelegationDigest> proof;
    Identifier delegate;
    std::vector<RevocationDigest> after_revocations;
    AfterContent after_content;
    friend bool operator==(const StaticDelegation&, const StaticDelegation&) = default;
};

struct StaticRevocation {
    static constexpr const char* kRecordName = "StaticRevocation";
    DelegationDigest revoke;
    std::optional<DelegationDigest> proof;
    AfterContent after_content;
    friend bool operator==(const StaticRevocation&, const StaticRevocation&) = default;
};

std::size_t canonical_size(const AfterContent&);
void canonical_write(base::codec::CanonicalWriter&, const AfterContent&);
std::size_t canonical_size(const StaticDelegation&);
void canonical_write(base::codec::CanonicalWriter&, const StaticDelegation&);
std::size_t canonical_size(const StaticRevocation&);
void canonical_write(base::codec::CanonicalWriter&, const StaticRevocation&);
std::size_t canonical_size(const Delegation&);
void canonical_write(base::codec::CanonicalWriter&, const Delegation&);
std::size_t canonical_size(const Revocation&);
void canonical_write(base::codec::CanonicalWriter&, const Revocation&);

// The signed static form of a live record: the same issuer, signature and digest.
Signed<StaticDelegation> to_static(const SignedDelegation& d);
Signed<StaticRevocation> to_static(const SignedRevocation& r);
// The digest a signed static record is stored and referenced under.
DelegationDigest delegation_digest(const Signed<StaticDelegation>& d);
RevocationDigest revocation_digest(const Signed<StaticRevocation>& r);

// The proof chain above a delegation: its proof, that proof's proof, … up to the root
// (empty for a root delegation).
std::vector<SharedDelegation> proof_lineage(const SignedDelegation& d);
// The delegation at the end of the chain (d itself when it has no proof).
const SignedDelegation& chain_root(const SignedDelegation& d);
// Whose membership a delegation changes: the issuer of the root of its chain.
const Identifier& subject_of(const SignedDelegation& d);
// Same handle, or equal records (issuer and signature).
bool same_record(const SharedDelegation& a, const SharedDelegation& b) noexcept;
bool same_record(const SharedRevocation& a, const SharedRevocation& b) noexcept;

// Signs the payload's canonical bytes with `signer` and wraps it in a shared handle; the
// digest is computed at once.
SharedDelegation sign_delegation(Delegation payload, const Signer& signer);
SharedRevocation sign_revocation(Revocation payload, const Signer& signer);
SignedAddKeyOp sign_prekey_op(const AddKeyOp& op, const Signer& signer);

// ---- compact form ----

void write_compact(base::codec::RecordWriter&, const AddKeyOp&);
void write_compact(base::codec::RecordWriter&, const RotateKeyOp&);
void write_compact(base::codec::RecordWriter&, const StaticDelegation&);
void write_compact(base::codec::RecordWriter&, const StaticRevocation&);
void write_compact(base::codec::RecordWriter&, const SignedAddKeyOp&);
void write_compact(base::codec::RecordWriter&, const SignedRotateKeyOp&);
void write_compact(base::codec::RecordWriter&, const Signed<StaticDelegation>&);
void write_compact(base::codec::RecordWriter&, const Signed<StaticRevocation>&);
// The variant index, then the signed operation: a contact card, and an individual's
// operations in the archive.
void write_compact(base::codec::RecordWriter&, const KeyOp&);

// An identifier: length 32, then 32 bytes that decode to a curve point.
Identifier read_id(base::codec::RecordReader&);
AfterContent read_after_content(base::codec::RecordReader&);
SignedAddKeyOp read_signed_add_key_op(base::codec::RecordReader&);
SignedRotateKeyOp read_signed_rotate_key_op(base::codec::RecordReader&);
Signed<StaticDelegation> read_signed_static_delegation(base::codec::RecordReader&);
Signed<StaticRevocation> read_signed_static_revocation(base::codec::RecordReader&);
KeyOp read_key_op(base::codec::RecordReader&);

// Up-front reservation bounds: about 1 MiB of decoded elements per list.
inline constexpr std::size_t kMaxReservedDigests = 32768;

}  // namespace norvex::mintrel
