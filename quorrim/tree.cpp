/*
 * Keeps the shared binary tree in which members sit at leaves and inner nodes hold secrets sealed
 * to the nodes below them, ending in one root secret. Adding or removing a leaf blanks its path to
 * the root; encrypt_path refills the path with fresh secrets and returns the change, and
 * apply_path_change merges such a change into another copy of the tree. decrypt_tree_secret then
 * climbs from a member's leaf to recover the root secret. The methods share the rule that
 * current_encrypter_ names the leaf whose path change left the root with a single version, and
 * blanking a path clears it. Positions are computed arithmetically, so the array sizes must match
 * tree_size_.
 */
#include "quorrim/tree.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "base/crypto/secret.hpp"
#include "mintrel_crypto/public_individual.hpp"
#include "quorrim/invariant.hpp"

namespace norvex::quorrim {
namespace {

using detail::invariant_failed;
using K = CgkaError::Kind;

// Node arithmetic on tree indices: leaves at even positions, inner nodes at odd ones, the
// level of a node being the number of trailing one bits.
unsigned level(std::uint32_t x) { return static_cast<unsigned>(std::countr_one(x)); }

// Sets the lowest zero bit and clears the bit above it. Leaf 1 is at 2 (binary 10) and goes to 1;
// Inner(2) is at 5 (binary 101) and goes to 3. It knows nothing of the tree's size, so callers
// have to stop at the root themselves.
std::uint32_t parent_of(std::uint32_t x) {
    const unsigned k = level(x);
    const std::uint32_t b = (x >> (k + 1)) & 1u;
    return (x | (1u << k)) ^ (b << (k + 1));
}

// Both child functions need an inner node: a leaf has level 0 and the shift count would wrap. For
// node 3, level 2, the children are 3 ^ 2 = 1 and 3 ^ 6 = 5.
std::uint32_t left_child(std::uint32_t x) { return x ^ (1u << (level(x) - 1)); }
std::uint32_t right_child(std::uint32_t x) { return x ^ (3u << (level(x) - 1)); }

// Must not be given the root, whose computed parent lies outside the tree.
std::uint32_t sibling_of(std::uint32_t x) {
    const std::uint32_t p = parent_of(x);
    return x < p ? right_child(p) : left_child(p);
}

TreeNodeIndex from_tree_index(std::uint32_t x) {
    return (x & 1u) == 0 ? TreeNodeIndex::leaf(x / 2) : TreeNodeIndex::inner((x - 1) / 2);
}

std::uint32_t tree_index_of(const TreeNodeIndex& n) { return static_cast<std::uint32_t>(n.tree_index()); }

// Inner index of the lowest common ancestor of two different leaves.
std::uint32_t lowest_common_ancestor(std::uint32_t a, std::uint32_t b) {
    // Shifts both positions right until they agree, then rebuilds the node in the middle of that
    // shared range. Leaves 2 and 3 go 4,6 then 2,3 then 1,1, so s is 2 and x is 4 + 2 - 1 = 5,
    // Inner(2). Equal leaves would leave s at 0 and make the shift by s - 1 invalid.
    std::uint32_t xa = 2 * a, xb = 2 * b;
    unsigned s = 0;
    while (xa != xb) {
        xa >>= 1;
        xb >>= 1;
        ++s;
    }
    const std::uint32_t x = (xa << s) + (1u << (s - 1)) - 1;
    return x / 2;
}

}  // namespace

// A parent is at an odd position, so the division is exact: Leaf(3) is at 6, its parent at 5,
// giving 2.
std::uint32_t parent_inner_index(bool is_inner, std::uint32_t index) {
    const std::uint32_t x = (is_inner ? 1u : 0u) + 2 * index;
    return (parent_of(x) - 1) / 2;
}

// The key is agreed between the encrypter's secret and the paired public key, so the holder of
// either secret can derive it. The nonce depends on the secret itself, which a reader does not
// have yet, so it travels with the ciphertext, as does the paired key that tells the reader which
// of its secrets to use.
EncryptedSecret seal_node_secret(const DocumentId& doc_id, std::span<const std::uint8_t, 32> secret,
                                 const ShareSecretKey& encrypter_secret, const ShareKey& paired_key) {
    const auto key = encrypter_secret.derive_symmetric_key(paired_key);
    const Siv nonce = mintrel_crypto::derive_siv(key, secret, doc_id);
    std::vector<std::uint8_t> buf(secret.begin(), secret.end());
    try {
        mintrel_crypto::try_encrypt(key, nonce, buf);
    } catch (const mintrel_crypto::AeadError&) {
        // The buffer may still hold the plaintext secret when encryption fails.
        base::crypto::secure_wipe(buf.data(), buf.size());
        throw CgkaError::encryption();
    }
    return EncryptedSecret{nonce, std::move(buf), paired_key};
}

// Two leaves under one inner node is the smallest shape whose root is an inner node.
CgkaTree::CgkaTree(const DocumentId& doc_id) : leaves_(2), inner_(1), doc_id_(doc_id) {}

void CgkaTree::check_leaf(std::uint32_t i) const {
    if (i >= leaves_.size()) invariant_failed("Leaf index should be in bounds");
}

void CgkaTree::check_inner(std::uint32_t j) const {
    if (j >= inner_.size()) invariant_failed("Inner node index should be in bounds");
}

const SecretStore* CgkaTree::store_at(std::uint32_t j) const {
    check_inner(j);
    return inner_[j] ? &*inner_[j] : nullptr;
}

// The root is at 2^p - 1, where p is the position of the highest set bit of the size. Size 7 gives
// p = 2, position 3 and inner index 1; a size below 2 gives p = 0 and is refused.
std::uint32_t CgkaTree::root_inner_index() const {
    const unsigned p = tree_size_ == 0 ? 0 : static_cast<unsigned>(std::bit_width(tree_size_) - 1);
    if (p == 0) invariant_failed("QuorRIM should always have a root at an inner node.");
    return ((1u << p) - 1) / 2;
}

// A size of 7 means 4 leaves and 3 inner nodes. Growing keeps existing nodes at their positions
// and leaves the added ones blank.
void CgkaTree::resize() {
    leaves_.resize(tree_size_ / 2 + 1);
    inner_.resize(tree_size_ / 2);
}

std::uint32_t CgkaTree::push_leaf(const MemberId& id, const NodeKey& key) {
    const std::uint32_t n = next_leaf_idx_;
    const unsigned w = n == 0 ? 1 : static_cast<unsigned>(std::bit_width(2 * n));
    // The new leaf's position 2n must fit the tree. For n = 2 it is 4, three bits wide, so a tree
    // of size 3 grows to 7 and the old root becomes the left child of the new one. This must
    // precede set_leaf and blank_path, which depend on the new bounds and root.
    if (tree_size_ < (1u << w) - 1) {
        tree_size_ = 2 * tree_size_ + 1;
        resize();
    }
    next_leaf_idx_ = n + 1;
    set_leaf(n, LeafNode{id, key});
    id_to_leaf_[id] = n;
    // Secrets above the new leaf were not sealed to it, so they are dropped until a later path
    // change replaces them.
    blank_path(parent_inner_index(false, n));
    return n;
}

// Returns the leaf's index and the public keys of the inner nodes above it; the leaf's own key is
// not in the list. Keys are gathered before blanking, which would erase them. The last-member
// check comes first, so with one member left an unknown id also gets RemoveLastMember.
std::pair<std::uint32_t, std::vector<ShareKey>> CgkaTree::remove_id(const MemberId& id) {
    if (id_to_leaf_.size() == 1) throw CgkaError(K::RemoveLastMember);
    const std::uint32_t i = leaf_index_for_id(id);
    std::vector<ShareKey> removed;
    for (std::uint32_t j : direct_path(TreeNodeIndex::leaf(i))) {
        if (const SecretStore* s = store_at(j)) {
            for (const auto& v : s->versions) removed.push_back(v.public_key);
        }
    }
    blank_leaf_and_path(i);
    id_to_leaf_.erase(id);
    // Gives back trailing blank leaves for reuse: if leaf 2 is already blank and leaf 3 is
    // removed, the next leaf becomes 2. A blank leaf in the middle stays a gap, and tree_size_
    // does not shrink.
    while (next_leaf_idx_ > 0 && !leaves_[next_leaf_idx_ - 1]) {
        blank_path(parent_inner_index(false, next_leaf_idx_ - 1));
        --next_leaf_idx_;
    }
    return {i, std::move(removed)};
}

void CgkaTree::blank_leaf_and_path(std::uint32_t leaf_index) {
    check_leaf(leaf_index);
    leaves_[leaf_index].reset();
    blank_path(parent_inner_index(false, leaf_index));
}

// Blanks the given inner node and its ancestors, root included.
void CgkaTree::blank_path(std::uint32_t inner_index) {
    const std::uint32_t root = 2 * root_inner_index() + 1;
    std::uint32_t x = 2 * inner_index + 1;
    for (;;) {
        blank_inner_node((x - 1) / 2);
        if (x == root) break;
        // A node right of the root at the root's level or higher would climb past it and not meet
        // the exit condition.
        if (x > root && level(x) >= level(root)) invariant_failed("Inner node index should be in bounds");
        x = parent_of(x);
    }
    // The root is blank now, so no leaf can count as the one that produced its key.
    current_encrypter_.reset();
}

void CgkaTree::set_leaf(std::uint32_t leaf_index, LeafNode leaf) {
    check_leaf(leaf_index);
    leaves_[leaf_index] = std::move(leaf);
}

void CgkaTree::set_inner_node(std::uint32_t inner_index, SecretStore store) {
    check_inner(inner_index);
    inner_[inner_index] = std::move(store);
}

void CgkaTree::blank_inner_node(std::uint32_t inner_index) {
    check_inner(inner_index);
    inner_[inner_index].reset();
}

// Lists the ancestors from the parent to the root, without the node itself, so the root's own path
// is empty. With 4 leaves, Leaf(2) yields inner indices 2 and 1. The length is also the number of
// ratchet steps from the node's secret to the root's.
std::vector<std::uint32_t> CgkaTree::direct_path(const TreeNodeIndex& node) const {
    std::uint32_t x = tree_index_of(node);
    if (x >= tree_size_) {
        invariant_failed(node.is_leaf() ? "Leaf index should be in bounds" : "Inner node index should be in bounds");
    }
    const std::uint32_t root = 2 * root_inner_index() + 1;
    std::vector<std::uint32_t> path;
    while (x != root) {
        x = parent_of(x);
        path.push_back((x - 1) / 2);
    }
    return path;
}

bool CgkaTree::is_blank(const TreeNodeIndex& node) const {
    if (node.is_leaf()) {
        check_leaf(node.index);
        return !leaves_[node.index];
    }
    return store_at(node.index) == nullptr;
}

// A leaf with several keys does not count as a conflict here, so resolution returns it and
// encrypt_path has to check for it separately.
bool CgkaTree::is_blank_or_conflict(const TreeNodeIndex& node) const {
    if (node.is_leaf()) return is_blank(node);
    const SecretStore* s = store_at(node.index);
    return s == nullptr || s->versions.size() >= 2;
}

// Finds the topmost usable nodes that together cover the occupied leaves below. With a blank root,
// a settled Inner(0) and a blank Inner(2) over two members, the result is Inner(0), Leaf(2),
// Leaf(3). A fully blank subtree gives an empty list.
std::vector<TreeNodeIndex> CgkaTree::resolution(const TreeNodeIndex& node) const {
    std::vector<TreeNodeIndex> out;
    // Depth-first, left before right, without recursion.
    std::vector<std::uint32_t> stack{tree_index_of(node)};
    while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        const TreeNodeIndex n = from_tree_index(x);
        if (!is_blank_or_conflict(n)) {
            out.push_back(n);
        } else if (!n.is_leaf()) {
            // The right child goes on the stack first so that the left one is taken first.
            stack.push_back(right_child(x));
            stack.push_back(left_child(x));
        }
    }
    return out;
}

bool CgkaTree::has_root_key() const {
    const SecretStore* s = store_at(root_inner_index());
    return s != nullptr && s->versions.size() == 1;
}

std::uint32_t CgkaTree::leaf_index_for_id(const MemberId& id) const {
    auto it = id_to_leaf_.find(id);
    if (it == id_to_leaf_.end()) throw CgkaError(K::IdentifierNotFound);
    return it->second;
}

NodeKey CgkaTree::node_key(const TreeNodeIndex& node) const {
    if (node.is_leaf()) {
        check_leaf(node.index);
        if (!leaves_[node.index]) throw CgkaError(K::ShareKeyNotFound);
        return leaves_[node.index]->key;
    }
    const SecretStore* s = store_at(node.index);
    if (s == nullptr) throw CgkaError(K::ShareKeyNotFound);
    return s->node_key();
}

NodeKey CgkaTree::leaf_key_for_id(const MemberId& id) const {
    return node_key(TreeNodeIndex::leaf(leaf_index_for_id(id)));
}

// Merges a change that may be concurrent with others already applied. A change from someone who is
// no longer a member is ignored.
void CgkaTree::apply_path_change(const PathChange& change) {
    // Refuse malformed input before touching anything.
    for (const auto& [j, store] : change.path) {
        if (j >= inner_.size() || store.versions.empty()) throw CgkaError(K::InvalidOperation);
    }
    if (!is_member(change.leaf_id)) return;
    const std::uint32_t i = id_to_leaf_.at(change.leaf_id);
    if (i >= leaves_.size() || !leaves_[i]) invariant_failed("Leaf for present ID should not be None");
    LeafNode& leaf = *leaves_[i];

    const bool in_tree = change.leaf_index < leaves_.size();
    // The bounds test has to come first, because direct_path treats an out-of-range leaf as a
    // broken invariant. A tree that has grown since has a longer path, so the lengths differ.
    const bool same_shape = in_tree && i == change.leaf_index &&
                            change.path.size() == direct_path(TreeNodeIndex::leaf(change.leaf_index)).size();
    leaf.key = NodeKey::merge(leaf.key, change.leaf_key, change.removed_keys);
    if (!same_shape) {
        // The tree changed shape since the change was made: only the leaf key can be kept.
        blank_path(parent_inner_index(false, i));
        return;
    }
    const std::unordered_set<ShareKey> removed(change.removed_keys.begin(), change.removed_keys.end());
    for (const auto& [j, store] : change.path) {
        if (!inner_[j]) {
            inner_[j] = store;
            continue;
        }
        // Drops the versions the change replaces and keeps the ones it did not know of. If two
        // members concurrently replace A with B and C, the first change leaves B; the second
        // removes A, which is already gone, and leaves B and C, a conflict node.
        std::vector<SecretStoreVersion> kept;
        for (auto& v : inner_[j]->versions) {
            if (removed.count(v.public_key) == 0) kept.push_back(std::move(v));
        }
        for (const auto& v : store.versions) kept.push_back(v);
        inner_[j]->versions = std::move(kept);
    }
    // A conflict at the root means there is no agreed key, hence no encrypter to record.
    if (has_root_key()) {
        current_encrypter_ = i;
    } else {
        current_encrypter_.reset();
    }
}

// Each parent secret is the child secret ratcheted one step, so the member can reach the root from
// its leaf secret alone. At each level the new secret is sealed to the resolution of the sibling
// subtree. owner_keys must already hold the secret of new_leaf_key. Returns the root secret and
// the change for the other members.
std::pair<ShareSecretKey, PathChange> CgkaTree::encrypt_path(const MemberId& member, const ShareKey& new_leaf_key,
                                                             const SecretKeyMap& owner_keys) {
    const std::uint32_t i = leaf_index_for_id(member);
    const NodeKey old = leaf_key_for_id(member);
    const std::uint32_t root = 2 * root_inner_index() + 1;

    // A leaf left with several keys by concurrent updates cannot be sealed to; refuse before
    // changing anything (the siblings' subtrees are off the path, so nothing below alters them).
    for (std::uint32_t x = 2 * i; x != root; x = parent_of(x)) {
        for (const auto& n : resolution(from_tree_index(sibling_of(x)))) {
            if (node_key(n).is_conflict()) throw CgkaError(K::UnexpectedKeyConflict);
        }
    }

    // The old leaf keys, several after a conflict, and later the old versions along the path are
    // listed as superseded, so that apply_path_change can discard them elsewhere.
    std::vector<ShareKey> removed = old.keys();
    leaves_[i] = LeafNode{member, NodeKey::single(new_leaf_key)};
    auto found = owner_keys.find(new_leaf_key);
    if (found == owner_keys.end()) throw CgkaError(K::SecretKeyNotFound);
    ShareSecretKey child_secret = found->second;
    ShareKey child_public = new_leaf_key;
    std::uint32_t child = 2 * i;

    std::vector<std::pair<std::uint32_t, SecretStore>> path;
    while (child != root) {
        const std::uint32_t px = parent_of(child);
        const std::uint32_t p = (px - 1) / 2;
        if (const SecretStore* s = store_at(p)) {
            for (const auto& v : s->versions) removed.push_back(v.public_key);
        }
        ShareSecretKey secret = child_secret.ratchet_forward();
        const ShareKey public_key = secret.share_key();
        const auto r = resolution(from_tree_index(sibling_of(child)));
        std::map<TreeNodeIndex, EncryptedSecret> secrets;
        if (r.empty()) {
            // Nobody else is below: seal to a throw-away key so that only this side can read it.
            const ShareSecretKey throwaway = ShareSecretKey::generate();
            secrets.emplace(from_tree_index(child),
                            seal_node_secret(doc_id_, secret.bytes(), child_secret, throwaway.share_key()));
        } else {
            for (std::size_t k = 0; k < r.size(); ++k) {
                const NodeKey nk = node_key(r[k]);
                EncryptedSecret e = seal_node_secret(doc_id_, secret.bytes(), child_secret, nk.keys()[0]);
                // The same sealed entry is also filed under the path's own child. Someone below
                // that child holds the encrypter's secret and can combine it with the paired
                // public key.
                if (k == 0) secrets.emplace(from_tree_index(child), e);
                secrets.emplace(r[k], std::move(e));
            }
        }
        SecretStore store{{SecretStoreVersion{public_key, std::move(secrets), child_public}}};
        // Copied into the tree before the original is moved into the returned path.
        inner_[p] = store;
        path.emplace_back(p, std::move(store));
        // Moves up only after sealing, since this level's entries and its encrypter key needed the
        // child's pair.
        child_secret = std::move(secret);
        child_public = public_key;
        child = px;
    }
    current_encrypter_ = i;
    PathChange change{member, i, NodeKey::single(new_leaf_key), std::move(path), std::move(removed)};
    return {std::move(child_secret), std::move(change)};
}

// Climbs from the leaf, opening the settled nodes on the way, until it reaches the ancestor shared
// with the last encrypter; from there ratcheting alone gives the root secret. If that ancestor is
// blank or in conflict, the climb continues and the root is opened directly. Opened secrets are
// added to owner_keys, so later calls can start from them.
ShareSecretKey CgkaTree::decrypt_tree_secret(const MemberId& member, SecretKeyMap& owner_keys) const {
    std::uint32_t i;
    if (auto it = id_to_leaf_.find(member); it != id_to_leaf_.end()) {
        i = it->second;
    } else if (auto pub = id_to_leaf_.find(mintrel_crypto::public_individual_id()); pub != id_to_leaf_.end()) {
        i = pub->second;
    } else {
        throw CgkaError(K::IdentifierNotFound);
    }
    if (!has_root_key()) throw CgkaError(K::NoRootKey);
    if (i >= leaves_.size()) invariant_failed("Leaf index should be in bounds");
    if (!leaves_[i]) invariant_failed("Leaf should not be blank");
    if (!current_encrypter_) invariant_failed("A tree with a root key should have a current encrypter");
    const std::uint32_t e = *current_encrypter_;

    // The encrypter derived the path from its own leaf secret, so no decryption is needed: with 4
    // leaves, two ratchet steps give the root secret.
    if (i == e) {
        const NodeKey& own = leaves_[i]->key;
        if (own.is_conflict()) throw CgkaError(K::ShareKeyNotFound);
        auto it = owner_keys.find(own.keys()[0]);
        if (it == owner_keys.end()) throw CgkaError(K::ShareKeyNotFound);
        return it->second.ratchet_n_forward(direct_path(TreeNodeIndex::leaf(i)).size());
    }

    const std::uint32_t a = lowest_common_ancestor(i, e);
    const std::uint32_t root = 2 * root_inner_index() + 1;
    std::vector<TreeNodeIndex> seen{TreeNodeIndex::leaf(i)};
    NodeKey own_key = leaves_[i]->key;
    std::uint32_t node = 2 * i;
    std::optional<ShareSecretKey> last;
    for (;;) {
        if (node == root) {
            if (!last) throw CgkaError(K::NoRootKey);
            return *last;
        }
        // Blank and conflicted ancestors have no single secret to open, so they are skipped.
        std::uint32_t tx = parent_of(node);
        while (is_blank_or_conflict(from_tree_index(tx))) {
            if (tx == root) throw CgkaError(K::NoRootKey);
            tx = parent_of(tx);
        }
        const std::uint32_t t = (tx - 1) / 2;
        const SecretStore& store = *inner_[t];
        const ShareKey k = store.node_key().keys()[0];
        std::optional<ShareSecretKey> secret;
        if (auto cached = owner_keys.find(k); cached != owner_keys.end()) {
            secret = cached->second;
        } else {
            if (store.versions.size() != 1) throw CgkaError(K::UnexpectedKeyConflict);
            const SecretStoreVersion& v = store.versions[0];
            const EncryptedSecret* entry = nullptr;
            // Searches from the highest node opened so far down to the leaf, as entries are filed
            // by node position and a resolution may name any of them.
            for (auto it = seen.rbegin(); it != seen.rend() && entry == nullptr; ++it) {
                if (auto f = v.secrets.find(*it); f != v.secrets.end()) entry = &f->second;
            }
            if (entry == nullptr) throw CgkaError(K::EncryptedSecretNotFound);
            std::optional<mintrel_crypto::SymmetricKey> sym;
            // If the last opened node's key made this entry, the reader is on the encrypter's side
            // and pairs that secret with the public paired key. Otherwise it holds the paired
            // secret and uses the encrypter's public key. Both routes give the same symmetric key.
            if (own_key.contains(v.encrypter_key)) {
                auto s = owner_keys.find(v.encrypter_key);
                if (s == owner_keys.end()) throw CgkaError(K::SecretKeyNotFound);
                sym = s->second.derive_symmetric_key(entry->paired_key);
            } else {
                auto s = owner_keys.find(entry->paired_key);
                if (s == owner_keys.end()) throw CgkaError(K::SecretKeyNotFound);
                sym = s->second.derive_symmetric_key(v.encrypter_key);
            }
            std::vector<std::uint8_t> buf(entry->ciphertext);
            try {
                mintrel_crypto::try_decrypt(*sym, entry->nonce, buf);
            } catch (const mintrel_crypto::AeadError&) {
                throw CgkaError::decryption("aead::Error");
            }
            // The fixed-size span below requires exactly 32 bytes; the plaintext is wiped on this
            // exit as well.
            if (buf.size() != 32) {
                base::crypto::secure_wipe(buf.data(), buf.size());
                throw CgkaError(K::Conversion);
            }
            secret = ShareSecretKey::from_bytes(std::span<const std::uint8_t, 32>(buf.data(), 32));
            base::crypto::secure_wipe(buf.data(), buf.size());
            // The next level up may be sealed to this node's key, and its secret is looked up in
            // owner_keys.
            owner_keys.insert_or_assign(k, *secret);
        }
        // From the shared ancestor upward the nodes lie on the encrypter's path, where each secret
        // is one ratchet step from the one below.
        if (t == a) return secret->ratchet_n_forward(direct_path(TreeNodeIndex::inner(a)).size());
        last = std::move(secret);
        seen.push_back(TreeNodeIndex::inner(t));
        own_key = node_key(TreeNodeIndex::inner(t));
        node = tx;
    }
}

// ---- compact form ----

void CgkaTree::write_compact(base::codec::RecordWriter& w) const {
    w.bytes(doc_id_.bytes);
    w.varint(next_leaf_idx_);
    w.varint(leaves_.size());
    for (const auto& l : leaves_) {
        w.option(l.has_value());
        if (l) {
            w.bytes(l->id.bytes);
            quorrim::write_compact(w, l->key);
        }
    }
    w.varint(inner_.size());
    for (const auto& s : inner_) {
        w.option(s.has_value());
        if (s) quorrim::write_compact(w, *s);
    }
    w.varint(tree_size_);
    w.varint(id_to_leaf_.size());
    for (const auto& [id, idx] : id_to_leaf_) {
        w.bytes(id.bytes);
        w.varint(idx);
    }
    w.option(current_encrypter_.has_value());
    if (current_encrypter_) w.varint(*current_encrypter_);
}

CgkaTree CgkaTree::read_compact(base::codec::RecordReader& r) {
    using base::codec::RecordReader;
    CgkaTree t(Identifier{r.ed25519_id()});
    t.next_leaf_idx_ = r.varint_u32();
    const std::uint64_t nl = r.count();
    // The constructor already made two blank leaves and one blank inner node; without clearing,
    // they would come before the decoded ones.
    t.leaves_.clear();
    t.leaves_.reserve(r.reservation(nl, 4096));
    for (std::uint64_t i = 0; i < nl; ++i) {
        if (r.option()) {
            Identifier id{r.ed25519_id()};
            t.leaves_.push_back(LeafNode{id, read_node_key(r)});
        } else {
            t.leaves_.emplace_back();
        }
    }
    const std::uint64_t ni = r.count();
    t.inner_.clear();
    t.inner_.reserve(r.reservation(ni, 4096));
    for (std::uint64_t i = 0; i < ni; ++i) {
        if (r.option()) {
            SecretStore s = read_secret_store(r);
            // An empty store would look occupied yet have no key, so it is refused.
            if (s.versions.empty()) RecordReader::invalid();
            t.inner_.push_back(std::move(s));
        } else {
            t.inner_.emplace_back();
        }
    }
    t.tree_size_ = r.varint_u32();
    const std::uint64_t nm = r.count();
    for (std::uint64_t i = 0; i < nm; ++i) {
        Identifier id{r.ed25519_id()};
        // A repeated id keeps its last index; the check at the end then compares that index with
        // the leaf.
        t.id_to_leaf_.insert_or_assign(id, r.varint_u32());
    }
    if (r.option()) t.current_encrypter_ = r.varint_u32();

    // The node arithmetic trusts these; a stored tree that breaks them is refused.
    const bool size_ok = t.tree_size_ >= 3 && ((t.tree_size_ + 1) & t.tree_size_) == 0 &&
                         t.leaves_.size() == t.tree_size_ / 2 + 1 && t.inner_.size() == t.tree_size_ / 2;
    // Accepted sizes are 3, 7, 15 and so on, with matching array lengths. next_leaf_idx_ may equal
    // the number of leaves, which means the tree is full and the next push grows it.
    if (!size_ok || t.next_leaf_idx_ > t.leaves_.size() ||
        (t.current_encrypter_ && *t.current_encrypter_ >= t.leaves_.size())) {
        RecordReader::invalid();
    }
    // Lookups by id go straight to the stored index, so it must name an occupied leaf with that
    // same id.
    for (const auto& [id, idx] : t.id_to_leaf_) {
        if (idx >= t.leaves_.size() || !t.leaves_[idx] || t.leaves_[idx]->id != id) RecordReader::invalid();
    }
    return t;
}

}  // namespace norvex::quorrim
