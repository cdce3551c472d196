/*
 * Merges the public keys of tree nodes and turns key-agreement operations, with the parts they are
 * built from, into bytes and back. The canonical form uses fixed-width tags, indexes and counts,
 * and pairs its writers with functions that compute the size. The compact form uses varints, and
 * its readers take the fields in the order its writers put them. Nested values are handled by the
 * function for their own type, so a new field has to be added to the size, both writers and the
 * reader together. No state is kept between calls.
 */
#include "quorrim/operation.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quorrim/invariant.hpp"

namespace norvex::quorrim {

namespace detail {
// The flush comes before abort(), which need not write out buffered streams. Being noexcept and
// not returning, it can be called where no error can be passed on.
void invariant_failed(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

using base::codec::CanonicalWriter;
using base::codec::RecordReader;
using base::codec::RecordWriter;

// ---- NodeKey and SecretStore ----

NodeKey NodeKey::from_keys(std::vector<ShareKey> keys) {
    if (keys.empty()) detail::invariant_failed("internal error: entered unreachable code: No keys to merge");
    return NodeKey(std::move(keys));
}

bool NodeKey::contains(const ShareKey& k) const {
    return std::find(keys_.begin(), keys_.end(), k) != keys_.end();
}

// Combines two views of a node's key: the update's keys all stay, and the current ones stay unless
// listed in removed_keys. With update {C}, current {A, B} and removed {B}, the result is {A, C}.
// The list starts from the update's keys, so it cannot become empty even if all current keys were
// removed.
NodeKey NodeKey::merge(const NodeKey& current, const NodeKey& update,
                       const std::vector<ShareKey>& removed_keys) {
    auto removed = [&](const ShareKey& k) {
        return std::find(removed_keys.begin(), removed_keys.end(), k) != removed_keys.end();
    };
    std::vector<ShareKey> keys = update.keys_;
    if (!current.is_conflict()) {
        // The update is returned as it stands here, in its own order.
        if (removed(current.keys_[0])) return update;
        keys.push_back(current.keys_[0]);
    } else {
        for (const auto& k : current.keys_) {
            if (!removed(k)) keys.push_back(k);
        }
    }
    // Sorting makes the result independent of which side was current: merging A into B and B into
    // A gives the same list when nothing is removed.
    std::stable_sort(keys.begin(), keys.end());
    return from_keys(std::move(keys));
}

// Takes one public key per version, in version order, so a store with several versions yields a
// key with several entries. A store without versions stops the process.
NodeKey SecretStore::node_key() const {
    if (versions.empty()) {
        detail::invariant_failed("internal error: entered unreachable code: There will always be at least one key");
    }
    std::vector<ShareKey> keys;
    keys.reserve(versions.size());
    for (const auto& v : versions) keys.push_back(v.public_key);
    return NodeKey::from_keys(std::move(keys));
}

const std::vector<OperationDigest>& CgkaOperation::predecessors() const noexcept {
    // The spelled-out return type matters in this and the next two accessors: without it the
    // lambda would return a copy, and the reference handed out would dangle.
    return std::visit([](const auto& o) -> const std::vector<OperationDigest>& { return o.predecessors; }, op);
}

const MemberId& CgkaOperation::member_id() const noexcept {
    return std::visit([](const auto& o) -> const MemberId& { return o.member_id; }, op);
}

const DocumentId& CgkaOperation::doc_id() const noexcept {
    return std::visit([](const auto& o) -> const DocumentId& { return o.doc_id; }, op);
}

// ---- canonical bytes ----

namespace {

// Taken from the codec because its ed25519_id() writes the ids; the sizes below have to follow
// that form.
constexpr std::size_t kId = base::codec::kCanonicalIdSize;

// An 8-byte count and 32 bytes per entry: three keys take 8 + 96 = 104 bytes.
std::size_t list32_size(std::size_t n) { return 8 + 32 * n; }

void write_keys(CanonicalWriter& w, const std::vector<ShareKey>& keys) {
    w.count(keys.size());
    for (const auto& k : keys) w.raw(k.bytes);
}

void write_digests(CanonicalWriter& w, const std::vector<OperationDigest>& ds) {
    w.count(ds.size());
    for (const auto& d : ds) w.raw(d.raw);
}

}  // namespace

std::size_t canonical_size(const TreeNodeIndex&) { return 8; }

void canonical_write(CanonicalWriter& w, const TreeNodeIndex& i) {
    w.tag(static_cast<std::uint32_t>(i.kind));
    w.u32(i.index);
}

// A conflict key has two keys at fixed places and a counted list for the rest, hence the size
// minus 2. Three keys take 4 + 64 + 8 + 32 = 108 bytes, a single key 36.
std::size_t canonical_size(const NodeKey& k) {
    return k.is_conflict() ? 4 + 64 + list32_size(k.keys().size() - 2) : 4 + 32;
}

void canonical_write(CanonicalWriter& w, const NodeKey& k) {
    const auto& keys = k.keys();
    if (!k.is_conflict()) {
        w.tag(0);
        w.raw(keys[0].bytes);
        return;
    }
    w.tag(1);
    w.raw(keys[0].bytes);
    w.raw(keys[1].bytes);
    w.count(keys.size() - 2);
    for (std::size_t i = 2; i < keys.size(); ++i) w.raw(keys[i].bytes);
}

// A version costs 72 bytes and a secret 72 plus its ciphertext. One version with one secret of 48
// ciphertext bytes gives 8 + 72 + 72 + 48 = 200.
std::size_t canonical_size(const SecretStore& s) {
    std::size_t n = 8;
    for (const auto& v : s.versions) {
        n += 32 + 8 + 32;
        for (const auto& [idx, e] : v.secrets) n += 8 + 24 + 8 + e.ciphertext.size() + 32;
    }
    return n;
}

// The encrypter key comes after the secrets, not beside the public key; read_secret_store() relies
// on the same order in the compact form.
void canonical_write(CanonicalWriter& w, const SecretStore& s) {
    w.count(s.versions.size());
    for (const auto& v : s.versions) {
        w.raw(v.public_key.bytes);
        w.count(v.secrets.size());
        for (const auto& [idx, e] : v.secrets) {
            canonical_write(w, idx);
            w.raw(e.nonce.bytes);
            w.bytes(e.ciphertext);
            w.raw(e.paired_key.bytes);
        }
        w.raw(v.encrypter_key.bytes);
    }
}

// The 8 is the path's count; a path entry adds 4 bytes for its index and the size of its store.
std::size_t canonical_size(const PathChange& p) {
    std::size_t n = kId + 4 + canonical_size(p.leaf_key) + 8;
    for (const auto& [j, store] : p.path) n += 4 + canonical_size(store);
    return n + list32_size(p.removed_keys.size());
}

void canonical_write(CanonicalWriter& w, const PathChange& p) {
    w.ed25519_id(p.leaf_id.bytes);
    w.u32(p.leaf_index);
    canonical_write(w, p.leaf_key);
    w.count(p.path.size());
    for (const auto& [j, store] : p.path) {
        w.u32(j);
        canonical_write(w, store);
    }
    write_keys(w, p.removed_keys);
}

// Sums what canonical_write() puts out for the same alternative, starting with the 4-byte tag. An
// Add with one predecessor and one add predecessor takes 4 + 32 + 4 + 40 + 40 = 120 bytes plus two
// ids. An alternative without an overload here does not compile.
std::size_t canonical_size(const CgkaOperation& op) {
    struct {
        std::size_t operator()(const CgkaAdd& a) const {
            return 4 + kId + 32 + 4 + list32_size(a.predecessors.size()) +
                   list32_size(a.add_predecessors.size()) + kId;
        }
        std::size_t operator()(const CgkaRemove& r) const {
            return 4 + kId + 4 + list32_size(r.removed_keys.size()) + list32_size(r.predecessors.size()) + kId;
        }
        std::size_t operator()(const CgkaUpdate& u) const {
            return 4 + kId + canonical_size(u.path_change) + list32_size(u.predecessors.size()) + kId;
        }
    } size;
    return std::visit(size, op.op);
}

void canonical_write(CanonicalWriter& w, const CgkaOperation& op) {
    // The tag is the position in the variant, so reordering the alternatives would change the
    // bytes of existing operations.
    w.tag(static_cast<std::uint32_t>(op.op.index()));
    if (const auto* a = std::get_if<CgkaAdd>(&op.op)) {
        w.ed25519_id(a->member_id.bytes);
        w.raw(a->share_key.bytes);
        w.u32(a->leaf_index);
        write_digests(w, a->predecessors);
        write_digests(w, a->add_predecessors);
        w.ed25519_id(a->doc_id.bytes);
    } else if (const auto* r = std::get_if<CgkaRemove>(&op.op)) {
        w.ed25519_id(r->member_id.bytes);
        w.u32(r->leaf_index);
        write_keys(w, r->removed_keys);
        write_digests(w, r->predecessors);
        w.ed25519_id(r->doc_id.bytes);
    } else {
        // Reached for whatever is neither Add nor Remove; a fourth alternative would make this
        // std::get throw std::bad_variant_access.
        const auto& u = std::get<CgkaUpdate>(op.op);
        w.ed25519_id(u.member_id.bytes);
        canonical_write(w, u.path_change);
        write_digests(w, u.predecessors);
        w.ed25519_id(u.doc_id.bytes);
    }
}

// ---- compact form ----

namespace {

// At most 1 MiB reserved up front for any list, whatever count the input claims.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// Turns the byte limit into a number of elements: a 32-byte type gives 1048576 / 32 = 32768. This
// bounds the first allocation, not the list, which can still grow as elements are really read.
template <typename T>
std::size_t reserve_cap() {
    return kReserveBytes / sizeof(T);
}

void write_keys(RecordWriter& w, const std::vector<ShareKey>& keys) {
    w.varint(keys.size());
    for (const auto& k : keys) w.raw(k.bytes);
}

void write_digests(RecordWriter& w, const std::vector<OperationDigest>& ds) {
    w.varint(ds.size());
    for (const auto& d : ds) w.raw(d.raw);
}

// The count is only a claim by the input, so it goes through reservation() with the cap before
// memory is set aside.
std::vector<ShareKey> read_keys(RecordReader& r) {
    const std::uint64_t n = r.count();
    std::vector<ShareKey> out;
    out.reserve(r.reservation(n, reserve_cap<ShareKey>()));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(ShareKey{r.raw_array<32>()});
    return out;
}

std::vector<OperationDigest> read_digests(RecordReader& r) {
    const std::uint64_t n = r.count();
    std::vector<OperationDigest> out;
    out.reserve(r.reservation(n, reserve_cap<OperationDigest>()));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(OperationDigest::from_raw(r.raw_array<32>()));
    return out;
}

Identifier read_id(RecordReader& r) { return Identifier{r.ed25519_id()}; }

void write_id(RecordWriter& w, const Identifier& id) { w.bytes(id.bytes); }

}  // namespace

void write_compact(RecordWriter& w, const TreeNodeIndex& i) {
    w.varint(static_cast<std::uint32_t>(i.kind));
    w.varint(i.index);
}

// Same layout as the canonical form, with varints for the tag and the count of further keys. Tag 0
// means one key, tag 1 at least two.
void write_compact(RecordWriter& w, const NodeKey& k) {
    const auto& keys = k.keys();
    if (!k.is_conflict()) {
        w.varint(0);
        w.raw(keys[0].bytes);
        return;
    }
    w.varint(1);
    w.raw(keys[0].bytes);
    w.raw(keys[1].bytes);
    w.varint(keys.size() - 2);
    for (std::size_t i = 2; i < keys.size(); ++i) w.raw(keys[i].bytes);
}

void write_compact(RecordWriter& w, const EncryptedSecret& e) {
    w.raw(e.nonce.bytes);
    w.bytes(e.ciphertext);
    w.raw(e.paired_key.bytes);
}

void write_compact(RecordWriter& w, const SecretStore& s) {
    w.varint(s.versions.size());
    for (const auto& v : s.versions) {
        w.raw(v.public_key.bytes);
        w.varint(v.secrets.size());
        for (const auto& [idx, e] : v.secrets) {
            write_compact(w, idx);
            write_compact(w, e);
        }
        w.raw(v.encrypter_key.bytes);
    }
}

void write_compact(RecordWriter& w, const PathChange& p) {
    write_id(w, p.leaf_id);
    w.varint(p.leaf_index);
    write_compact(w, p.leaf_key);
    w.varint(p.path.size());
    for (const auto& [j, store] : p.path) {
        w.varint(j);
        write_compact(w, store);
    }
    write_keys(w, p.removed_keys);
}

// The field order of each branch must match the case with the same tag in read_cgka_operation(),
// since the bytes carry no field names.
void write_compact(RecordWriter& w, const CgkaOperation& op) {
    w.varint(op.op.index());
    if (const auto* a = std::get_if<CgkaAdd>(&op.op)) {
        write_id(w, a->member_id);
        w.raw(a->share_key.bytes);
        w.varint(a->leaf_index);
        write_digests(w, a->predecessors);
        write_digests(w, a->add_predecessors);
        write_id(w, a->doc_id);
    } else if (const auto* r = std::get_if<CgkaRemove>(&op.op)) {
        write_id(w, r->member_id);
        w.varint(r->leaf_index);
        write_keys(w, r->removed_keys);
        write_digests(w, r->predecessors);
        write_id(w, r->doc_id);
    } else {
        const auto& u = std::get<CgkaUpdate>(op.op);
        write_id(w, u.member_id);
        write_compact(w, u.path_change);
        write_digests(w, u.predecessors);
        write_id(w, u.doc_id);
    }
}

// Payload first, then issuer and signature, with nothing in between: the payload's end is found by
// reading it.
void write_compact(RecordWriter& w, const SignedOperation& s) {
    write_compact(w, s.payload());
    write_id(w, s.issuer());
    w.raw(s.signature());
}

TreeNodeIndex read_tree_node_index(RecordReader& r) {
    const std::uint32_t tag = r.varint_u32();
    // Checked before the cast, so that no value other than 0 or 1 becomes a Kind.
    if (tag > 1) RecordReader::invalid();
    return {static_cast<TreeNodeIndex::Kind>(tag), r.varint_u32()};
}

// Tag 1 reads two keys before the counted rest, so a conflict key always has two or more, even
// when that count is 0. The keys keep their stored order and are not sorted again.
NodeKey read_node_key(RecordReader& r) {
    const std::uint32_t tag = r.varint_u32();
    if (tag == 0) return NodeKey::single(ShareKey{r.raw_array<32>()});
    if (tag != 1) RecordReader::invalid();
    std::vector<ShareKey> keys;
    keys.push_back(ShareKey{r.raw_array<32>()});
    keys.push_back(ShareKey{r.raw_array<32>()});
    auto more = read_keys(r);
    keys.insert(keys.end(), more.begin(), more.end());
    return NodeKey::from_keys(std::move(keys));
}

EncryptedSecret read_encrypted_secret(RecordReader& r) {
    EncryptedSecret e;
    e.nonce.bytes = r.raw_array<24>();
    e.ciphertext = r.bytes();
    e.paired_key = ShareKey{r.raw_array<32>()};
    return e;
}

SecretStore read_secret_store(RecordReader& r) {
    SecretStore s;
    const std::uint64_t n = r.count();
    s.versions.reserve(r.reservation(n, reserve_cap<SecretStoreVersion>()));
    // An entry's secrets go into a map, which has nothing to reserve; the cap above applies to the
    // versions alone.
    for (std::uint64_t i = 0; i < n; ++i) {
        SecretStoreVersion v;
        v.public_key = ShareKey{r.raw_array<32>()};
        const std::uint64_t entries = r.count();
        for (std::uint64_t k = 0; k < entries; ++k) {
            // Read in a statement of its own: as two arguments of one call, the index and the
            // secret could be read in either order.
            const TreeNodeIndex idx = read_tree_node_index(r);
            // A repeated key replaces the earlier entry, as in any ordered map.
            v.secrets.insert_or_assign(idx, read_encrypted_secret(r));
        }
        v.encrypter_key = ShareKey{r.raw_array<32>()};
        s.versions.push_back(std::move(v));
    }
    return s;
}

PathChange read_path_change(RecordReader& r) {
    PathChange p;
    p.leaf_id = read_id(r);
    p.leaf_index = r.varint_u32();
    p.leaf_key = read_node_key(r);
    const std::uint64_t n = r.count();
    p.path.reserve(r.reservation(n, reserve_cap<std::pair<std::uint32_t, SecretStore>>()));
    for (std::uint64_t i = 0; i < n; ++i) {
        // As with the secrets, the index has to be read before the store. Unlike there, a repeated
        // index is kept as a second entry, because the path is a list.
        const std::uint32_t j = r.varint_u32();
        p.path.emplace_back(j, read_secret_store(r));
    }
    p.removed_keys = read_keys(r);
    return p;
}

// The cases 0, 1 and 2 are the variant positions the writer uses as tags. The fields are read one
// statement at a time, which fixes their order.
CgkaOperation read_cgka_operation(RecordReader& r) {
    const std::uint32_t tag = r.varint_u32();
    switch (tag) {
        case 0: {
            CgkaAdd a;
            a.member_id = read_id(r);
            a.share_key = ShareKey{r.raw_array<32>()};
            a.leaf_index = r.varint_u32();
            a.predecessors = read_digests(r);
            a.add_predecessors = read_digests(r);
            a.doc_id = read_id(r);
            return CgkaOperation{std::move(a)};
        }
        case 1: {
            CgkaRemove m;
            m.member_id = read_id(r);
            m.leaf_index = r.varint_u32();
            m.removed_keys = read_keys(r);
            m.predecessors = read_digests(r);
            m.doc_id = read_id(r);
            return CgkaOperation{std::move(m)};
        }
        case 2: {
            CgkaUpdate u;
            u.member_id = read_id(r);
            u.path_change = read_path_change(r);
            u.predecessors = read_digests(r);
            u.doc_id = read_id(r);
            return CgkaOperation{std::move(u)};
        }
        default:
            // invalid() does not come back, which is why no return follows it.
            RecordReader::invalid();
    }
}

// The payload is read into a local before the issuer and the signature, in the order they were
// written, and then moved into the result.
SignedOperation read_signed_operation(RecordReader& r) {
    CgkaOperation payload = read_cgka_operation(r);
    const Identifier issuer = read_id(r);
    const auto sig = r.raw_array<64>();
    return SignedOperation(std::move(payload), issuer, sig);
}

}  // namespace norvex::quorrim
