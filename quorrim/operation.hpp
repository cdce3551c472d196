#pragma once

// The records of the key-agreement tree and the three signed operations that change it,
// with their canonical bytes (signed and hashed) and their compact form (exchanged with
// peers and archived).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec/canonical.hpp"
#include "base/codec/record.hpp"
#include "mintrel_crypto/digest.hpp"
#include "mintrel_crypto/share_key.hpp"
#include "mintrel_crypto/signed.hpp"
#include "mintrel_crypto/symmetric.hpp"

namespace norvex::quorrim {

using mintrel_crypto::Digest;
using mintrel_crypto::Identifier;
using mintrel_crypto::ShareKey;
using mintrel_crypto::ShareSecretKey;
using mintrel_crypto::Signed;
using mintrel_crypto::Siv;
using MemberId = Identifier;
using DocumentId = Identifier;

// A node position: Leaf(i) sits at tree index 2i, Inner(j) at 2j + 1; positions order by
// tree index, so leaves and inner nodes interleave.
struct TreeNodeIndex {
    enum class Kind : std::uint32_t { Leaf = 0, Inner = 1 };
    Kind kind = Kind::Leaf;
    std::uint32_t index = 0;

    static TreeNodeIndex leaf(std::uint32_t i) { return {Kind::Leaf, i}; }
    static TreeNodeIndex inner(std::uint32_t j) { return {Kind::Inner, j}; }
    bool is_leaf() const noexcept { return kind == Kind::Leaf; }
    std::uint64_t tree_index() const noexcept {
        return 2 * std::uint64_t{index} + static_cast<std::uint32_t>(kind);
    }
    friend bool operator==(const TreeNodeIndex&, const TreeNodeIndex&) = default;
    friend auto operator<=>(const TreeNodeIndex& a, const TreeNodeIndex& b) noexcept {
        return a.tree_index() <=> b.tree_index();
    }
};

// The public key material of a node: one key, or the two or more keys that concurrent
// updates left behind (first, second, then the rest).
class NodeKey {
public:
    static NodeKey single(const ShareKey& k) { return NodeKey({k}); }
    // Keys in the order given: one makes a single key, more make conflict keys. Empty is a
    // programming error.
    static NodeKey from_keys(std::vector<ShareKey> keys);

    bool is_conflict() const noexcept { return keys_.size() > 1; }
    const std::vector<ShareKey>& keys() const noexcept { return keys_; }
    bool contains(const ShareKey& k) const;

    // The leaf-key merge: keeps every current key the update does not list as removed,
    // adds the update's keys and sorts them by their bytes (duplicates stay).
    static NodeKey merge(const NodeKey& current, const NodeKey& update,
                         const std::vector<ShareKey>& removed_keys);

    friend bool operator==(const NodeKey&, const NodeKey&) = default;

private:
    explicit NodeKey(std::vector<ShareKey> k) : keys_(std::move(k)) {}
    std::vector<ShareKey> keys_;
};

struct EncryptedSecret {
    Siv nonce;
    std::vector<std::uint8_t> ciphertext;  // the sealed 32-byte secret and the tag
    ShareKey paired_key;
    friend bool operator==(const EncryptedSecret&, const EncryptedSecret&) = default;
};

struct SecretStoreVersion {
    ShareKey public_key;
    std::map<TreeNodeIndex, EncryptedSecret> secrets;
    ShareKey encrypter_key;
    friend bool operator==(const SecretStoreVersion&, const SecretStoreVersion&) = default;
};

// The content of a non-blank inner node: one version when settled, more after concurrent
// updates (a conflict node). Never empty.
struct SecretStore {
    std::vector<SecretStoreVersion> versions;
    NodeKey node_key() const;
    friend bool operator==(const SecretStore&, const SecretStore&) = default;
};

struct PathChange {
    MemberId leaf_id;
    std::uint32_t leaf_index = 0;
    NodeKey leaf_key = NodeKey::single(ShareKey{});
    // New content of every inner node from the leaf's parent up to the root.
    std::vector<std::pair<std::uint32_t, SecretStore>> path;
    // Every public key the change supersedes.
    std::vector<ShareKey> removed_keys;
    friend bool operator==(const PathChange&, const PathChange&) = default;
};

struct CgkaOperation;
using OperationDigest = Digest<Signed<CgkaOperation>>;

struct CgkaAdd {
    MemberId member_id;
    ShareKey share_key;
    std::uint32_t leaf_index = 0;
    std::vector<OperationDigest> predecessors;
    std::vector<OperationDigest> add_predecessors;
    DocumentId doc_id;
    // Defined below, once the operation type is complete (comparing digests looks into it).
    friend bool operator==(const CgkaAdd&, const CgkaAdd&);
};

struct CgkaRemove {
    MemberId member_id;
    std::uint32_t leaf_index = 0;
    std::vector<ShareKey> removed_keys;
    std::vector<OperationDigest> predecessors;
    DocumentId doc_id;
    friend bool operator==(const CgkaRemove&, const CgkaRemove&);
};

struct CgkaUpdate {
    MemberId member_id;
    PathChange path_change;
    std::vector<OperationDigest> predecessors;
    DocumentId doc_id;
    friend bool operator==(const CgkaUpdate&, const CgkaUpdate&);
};

struct CgkaOperation {
    static constexpr const char* kRecordName = "CgkaOperation";
    std::variant<CgkaAdd, CgkaRemove, CgkaUpdate> op;

    bool is_add() const noexcept { return op.index() == 0; }
    bool is_remove() const noexcept { return op.index() == 1; }
    bool is_update() const noexcept { return op.index() == 2; }
    const std::vector<OperationDigest>& predecessors() const noexcept;
    const MemberId& member_id() const noexcept;
    const DocumentId& doc_id() const noexcept;
    friend bool operator==(const CgkaOperation&, const CgkaOperation&) = default;
};

inline bool operator==(const CgkaAdd&, const CgkaAdd&) = default;
inline bool operator==(const CgkaRemove&, const CgkaRemove&) = default;
inline bool operator==(const CgkaUpdate&, const CgkaUpdate&) = default;

using SignedOperation = Signed<CgkaOperation>;
using SharedOperation = std::shared_ptr<const SignedOperation>;

// Canonical fixed-layout bytes (what is signed and hashed).
std::size_t canonical_size(const TreeNodeIndex&);
void canonical_write(base::codec::CanonicalWriter&, const TreeNodeIndex&);
std::size_t canonical_size(const NodeKey&);
void canonical_write(base::codec::CanonicalWriter&, const NodeKey&);
std::size_t canonical_size(const SecretStore&);
void canonical_write(base::codec::CanonicalWriter&, const SecretStore&);
std::size_t canonical_size(const PathChange&);
void canonical_write(base::codec::CanonicalWriter&, const PathChange&);
std::size_t canonical_size(const CgkaOperation&);
void canonical_write(base::codec::CanonicalWriter&, const CgkaOperation&);

// Compact form. Writers write every varint in its shortest form; readers throw
// base::codec::RecordError, allocate only for what the input holds, and reject unknown tags
// and ids that are not 32-byte curve points.
void write_compact(base::codec::RecordWriter&, const TreeNodeIndex&);
void write_compact(base::codec::RecordWriter&, const NodeKey&);
void write_compact(base::codec::RecordWriter&, const EncryptedSecret&);
void write_compact(base::codec::RecordWriter&, const SecretStore&);
void write_compact(base::codec::RecordWriter&, const PathChange&);
void write_compact(base::codec::RecordWriter&, const CgkaOperation&);
// Payload, issuer (as an id), the 64 signature bytes.
void write_compact(base::codec::RecordWriter&, const SignedOperation&);

TreeNodeIndex read_tree_node_index(base::codec::RecordReader&);
NodeKey read_node_key(base::codec::RecordReader&);
EncryptedSecret read_encrypted_secret(base::codec::RecordReader&);
SecretStore read_secret_store(base::codec::RecordReader&);
PathChange read_path_change(base::codec::RecordReader&);
CgkaOperation read_cgka_operation(base::codec::RecordReader&);
// The decoded envelope starts with an empty digest cache; its signature is not checked here.
SignedOperation read_signed_operation(base::codec::RecordReader&);

}  // namespace norvex::quorrim
