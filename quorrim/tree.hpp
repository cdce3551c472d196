#pragma once

// The key-agreement tree: a complete binary tree whose leaves are the document's members
// (each with an X25519 public key) and whose inner nodes hold path secrets sealed so that
// exactly the members below a node can read them. The root secret is the document's current
// tree secret.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec/record.hpp"
#include "mintrel_crypto/share_key.hpp"
#include "quorrim/error.hpp"
#include "quorrim/operation.hpp"

namespace norvex::quorrim {

struct LeafNode {
    MemberId id;
    NodeKey key;
    friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

// ShareKey -> ShareSecretKey: a member's leaf secrets, and every node secret decrypted so far.
using SecretKeyMap = std::map<ShareKey, ShareSecretKey>;

class CgkaTree {
public:
    // A tree of size 3 with two blank leaves, one blank inner node and no members.
    explicit CgkaTree(const DocumentId& doc_id);

    const DocumentId& doc_id() const noexcept { return doc_id_; }
    std::uint32_t tree_size() const noexcept { return tree_size_; }
    std::uint32_t next_leaf_idx() const noexcept { return next_leaf_idx_; }
    std::optional<std::uint32_t> current_encrypter_leaf_idx() const noexcept { return current_encrypter_; }
    const std::vector<std::optional<LeafNode>>& leaves() const noexcept { return leaves_; }
    const std::vector<std::optional<SecretStore>>& inner_nodes() const noexcept { return inner_; }
    const std::map<MemberId, std::uint32_t>& id_to_leaf_idx() const noexcept { return id_to_leaf_; }
    std::size_t member_count() const noexcept { return id_to_leaf_.size(); }
    bool is_member(const MemberId& id) const { return id_to_leaf_.count(id) != 0; }

    // Adds a member at the next free position, growing the tree when needed, and blanks the
    // new leaf's path.
    std::uint32_t push_leaf(const MemberId& id, const NodeKey& key);
    // The member's former leaf index and the public keys that left the tree with it
    // (every non-blank ancestor's keys, lowest first). Throws RemoveLastMember or
    // IdentifierNotFound without changing anything.
    std::pair<std::uint32_t, std::vector<ShareKey>> remove_id(const MemberId& id);
    void blank_leaf_and_path(std::uint32_t leaf_index);
    // Blanks the inner node and every ancestor up to the root; clears the current encrypter.
    void blank_path(std::uint32_t inner_index);
    void set_leaf(std::uint32_t leaf_index, LeafNode leaf);
    void set_inner_node(std::uint32_t inner_index, SecretStore store);
    void blank_inner_node(std::uint32_t inner_index);
    // Concurrent adds are re-sorted by lowering the next position and pushing again.
    void set_next_leaf_idx(std::uint32_t n) { next_leaf_idx_ = n; }

    // Every ancestor's inner index, from the parent up to and including the root.
    std::vector<std::uint32_t> direct_path(const TreeNodeIndex& node) const;
    // The nodes whose keys together cover every member below `node`, left to right.
    std::vector<TreeNodeIndex> resolution(const TreeNodeIndex& node) const;
    bool is_blank(const TreeNodeIndex& node) const;
    bool is_blank_or_conflict(const TreeNodeIndex& node) const;
    // The root is not blank and holds exactly one version.
    bool has_root_key() const;
    std::uint32_t root_inner_index() const;

    // Throws IdentifierNotFound.
    std::uint32_t leaf_index_for_id(const MemberId& id) const;
    // Throws ShareKeyNotFound for a blank node.
    NodeKey node_key(const TreeNodeIndex& node) const;
    NodeKey leaf_key_for_id(const MemberId& id) const;

    // Applies a received path update (see apply_path_change in the implementation notes).
    // A change for a member no longer in the tree changes nothing; malformed input (a path
    // entry outside the tree, a store without versions) throws InvalidOperation before
    // anything changes.
    void apply_path_change(const PathChange& change);

    // Makes a fresh path for `member` from its new leaf key, whose secret must already be in
    // `owner_keys`. Returns the root secret and the change to publish.
    std::pair<ShareSecretKey, PathChange> encrypt_path(const MemberId& member, const ShareKey& new_leaf_key,
                                                       const SecretKeyMap& owner_keys);

    // Recovers the root secret as `member` (falling back to the public individual when
    // `member` has no leaf). Decrypted node secrets are cached in `owner_keys`, even when the
    // walk later fails.
    ShareSecretKey decrypt_tree_secret(const MemberId& member, SecretKeyMap& owner_keys) const;

    // The compact form: document id, tree size, leaves, inner nodes, next leaf index, the
    // member map and the current encrypter.
    void write_compact(base::codec::RecordWriter& w) const;
    static CgkaTree read_compact(base::codec::RecordReader& r);

    friend bool operator==(const CgkaTree&, const CgkaTree&) = default;

private:
    void resize();
    void check_leaf(std::uint32_t i) const;
    void check_inner(std::uint32_t j) const;
    const SecretStore* store_at(std::uint32_t j) const;

    std::vector<std::optional<LeafNode>> leaves_;
    std::vector<std::optional<SecretStore>> inner_;
    std::optional<std::uint32_t> current_encrypter_;
    DocumentId doc_id_;
    std::map<MemberId, std::uint32_t> id_to_leaf_;
    std::uint32_t next_leaf_idx_ = 0;
    std::uint32_t tree_size_ = 3;
};

// The parent's inner index of a node given as (is_inner, index); knows nothing of the tree's
// size, so callers stop at the root.
std::uint32_t parent_inner_index(bool is_inner, std::uint32_t index);

// Seals a 32-byte node secret for the holder of `paired_key` (and the encrypter).
EncryptedSecret seal_node_secret(const DocumentId& doc_id, std::span<const std::uint8_t, 32> secret,
                                 const ShareSecretKey& encrypter_secret, const ShareKey& paired_key);

}  // namespace norvex::quorrim
