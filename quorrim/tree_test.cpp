#include "quorrim/tree.hpp"

#include <gtest/gtest.h>

#include "mintrel_crypto/public_individual.hpp"
#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::quorrim;
using namespace norvex::quorrim::testing;
using K = CgkaError::Kind;

SecretStore store_of(std::initializer_list<std::uint8_t> public_keys) {
    SecretStore s;
    for (auto b : public_keys) s.versions.push_back(SecretStoreVersion{key_of(b), {}, key_of(0)});
    return s;
}

TEST(Tree, GrowthPositionsAndBlankPaths) {
    CgkaTree t(random_id());
    EXPECT_EQ(t.tree_size(), 3u);
    EXPECT_EQ(t.push_leaf(random_id(), NodeKey::single(key_of(1))), 0u);
    EXPECT_EQ(t.push_leaf(random_id(), NodeKey::single(key_of(2))), 1u);
    EXPECT_EQ(t.tree_size(), 3u);
    t.set_inner_node(0, store_of({9}));
    EXPECT_TRUE(t.has_root_key());
    EXPECT_EQ(t.push_leaf(random_id(), NodeKey::single(key_of(3))), 2u);
    EXPECT_EQ(t.tree_size(), 7u);
    EXPECT_EQ(t.leaves().size(), 4u);
    EXPECT_EQ(t.inner_nodes().size(), 3u);
    EXPECT_FALSE(t.has_root_key());
    EXPECT_EQ(t.root_inner_index(), 1u);
    EXPECT_EQ(t.direct_path(TreeNodeIndex::leaf(2)), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_TRUE(t.direct_path(TreeNodeIndex::inner(1)).empty());
    for (int i = 0; i < 2; ++i) t.push_leaf(random_id(), NodeKey::single(key_of(4)));
    EXPECT_EQ(t.tree_size(), 15u);
    EXPECT_EQ(parent_inner_index(false, 5), 4u);  // leaf 5 (index 10) under inner 4 (index 9)
    EXPECT_EQ(parent_inner_index(true, 4), 5u);   // index 9 under 11
}

TEST(Tree, RemovalTrimsAndReportsTheKeysThatLeft) {
    CgkaTree t(random_id());
    std::vector<MemberId> ids;
    for (std::uint8_t i = 0; i < 4; ++i) {
        ids.push_back(random_id());
        t.push_leaf(ids.back(), NodeKey::single(key_of(i)));
    }
    // Inner 2 holds a conflict, inner 1 (the root) one version; the leaf key never counts.
    t.set_inner_node(2, store_of({20, 21}));
    t.set_inner_node(1, store_of({10}));
    auto [leaf, keys] = t.remove_id(ids[3]);
    EXPECT_EQ(leaf, 3u);
    EXPECT_EQ(keys, (std::vector<ShareKey>{key_of(20), key_of(21), key_of(10)}));
    EXPECT_EQ(t.next_leaf_idx(), 3u);
    // Removing a middle member then the top one trims past every blank leaf below it.
    t.remove_id(ids[1]);
    t.remove_id(ids[2]);
    EXPECT_EQ(t.next_leaf_idx(), 1u);
    EXPECT_EQ(t.push_leaf(random_id(), NodeKey::single(key_of(7))), 1u);
    EXPECT_EQ(error_kind([&] { t.remove_id(random_id()); }), K::IdentifierNotFound);

    CgkaTree one(random_id());
    one.push_leaf(random_id(), NodeKey::single(key_of(1)));
    EXPECT_EQ(error_kind([&] { one.remove_id(random_id()); }), K::RemoveLastMember);
    EXPECT_EQ(one.member_count(), 1u);
}

TEST(Tree, ResolutionAndLookups) {
    CgkaTree t(random_id());
    for (std::uint8_t i = 0; i < 4; ++i) t.push_leaf(random_id(), NodeKey::single(key_of(i)));
    // Left subtree empty, right child a leaf: the blank inner node resolves to that leaf.
    t.blank_leaf_and_path(0);
    t.blank_leaf_and_path(1);
    EXPECT_TRUE(t.resolution(TreeNodeIndex::inner(0)).empty());
    t.blank_leaf_and_path(3);
    EXPECT_EQ(t.resolution(TreeNodeIndex::inner(2)), (std::vector<TreeNodeIndex>{TreeNodeIndex::leaf(2)}));
    // A conflict node resolves to its children, left first.
    CgkaTree u(random_id());
    for (std::uint8_t i = 0; i < 4; ++i) u.push_leaf(random_id(), NodeKey::single(key_of(i)));
    u.set_inner_node(2, store_of({1, 2}));
    u.set_inner_node(0, store_of({3}));
    EXPECT_EQ(u.resolution(TreeNodeIndex::inner(1)),
              (std::vector<TreeNodeIndex>{TreeNodeIndex::inner(0), TreeNodeIndex::leaf(2), TreeNodeIndex::leaf(3)}));
    EXPECT_TRUE(u.is_blank_or_conflict(TreeNodeIndex::inner(2)));
    EXPECT_EQ(u.node_key(TreeNodeIndex::inner(2)).keys(), (std::vector<ShareKey>{key_of(1), key_of(2)}));
    EXPECT_EQ(error_kind([&] { u.node_key(TreeNodeIndex::inner(1)); }), K::ShareKeyNotFound);
    EXPECT_EQ(error_kind([&] { u.leaf_key_for_id(random_id()); }), K::IdentifierNotFound);
}

TEST(NodeKeyMerge, KeepsWhatTheUpdateDidNotSupersede) {
    const auto k = key_of(5), k2 = key_of(3), a = key_of(1), b = key_of(9), c = key_of(4);
    EXPECT_EQ(NodeKey::merge(NodeKey::single(k), NodeKey::single(k2), {k}), NodeKey::single(k2));
    EXPECT_EQ(NodeKey::merge(NodeKey::single(k), NodeKey::single(k2), {}).keys(), (std::vector<ShareKey>{k2, k}));
    EXPECT_EQ(NodeKey::merge(NodeKey::from_keys({a, b}), NodeKey::single(c), {a}).keys(),
              (std::vector<ShareKey>{c, b}));
    EXPECT_EQ(NodeKey::merge(NodeKey::from_keys({a, b}), NodeKey::single(c), {}).keys(),
              (std::vector<ShareKey>{a, c, b}));
}

class PathFixture : public ::testing::Test {
protected:
    DocumentId doc = random_id();
    std::vector<Member> members;
    CgkaTree tree{doc};

    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            members.emplace_back();
            tree.push_leaf(members.back().id, NodeKey::single(members.back().share_key));
        }
    }
    SecretKeyMap keys_of(const Member& m) { return SecretKeyMap{{m.share_key, m.prekey}}; }

    // Member `m` makes a fresh path; returns the root secret and the change.
    std::pair<ShareSecretKey, PathChange> update(CgkaTree& t, Member& m) {
        m.prekey = ShareSecretKey::generate();
        m.share_key = m.prekey.share_key();
        return t.encrypt_path(m.id, m.share_key, keys_of(m));
    }
};

TEST_F(PathFixture, EveryMemberRecoversTheRootSecret) {
    auto [root, change] = update(tree, members[0]);
    EXPECT_TRUE(tree.has_root_key());
    EXPECT_EQ(tree.current_encrypter_leaf_idx(), 0u);
    EXPECT_EQ(change.path.size(), 2u);
    for (auto& m : members) {
        auto keys = keys_of(m);
        EXPECT_TRUE(tree.decrypt_tree_secret(m.id, keys) == root);
    }
    // Leaf 2's common ancestor with the encrypter is the root: one decryption, cached.
    auto keys = keys_of(members[2]);
    tree.decrypt_tree_secret(members[2].id, keys);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys.count(tree.node_key(TreeNodeIndex::inner(1)).keys()[0]));
    // Leaf 1 shares inner 0 with the encrypter; the root follows by ratcheting.
    auto keys1 = keys_of(members[1]);
    tree.decrypt_tree_secret(members[1].id, keys1);
    EXPECT_EQ(keys1.size(), 2u);
    EXPECT_TRUE(keys1.count(tree.node_key(TreeNodeIndex::inner(0)).keys()[0]));

    // An outsider with no leaf (and no public individual in the tree) gets nothing.
    Member outsider;
    auto ok = keys_of(outsider);
    EXPECT_EQ(error_kind([&] { tree.decrypt_tree_secret(outsider.id, ok); }), K::IdentifierNotFound);
    // A member without the right secret cannot open its entry.
    SecretKeyMap wrong{{members[3].share_key, ShareSecretKey::generate()}};
    EXPECT_EQ(error_kind([&] { tree.decrypt_tree_secret(members[3].id, wrong); }), K::Decryption);
}

TEST_F(PathFixture, EmptySiblingSealsToAThrowAwayKey) {
    tree.remove_id(members[3].id);
    tree.remove_id(members[2].id);
    tree.remove_id(members[1].id);
    auto [root, change] = update(tree, members[0]);
    // Inner 0's sibling side (leaf 1) is blank: a single entry under the encrypter's own leaf.
    const auto& v0 = tree.inner_nodes()[0]->versions[0];
    ASSERT_EQ(v0.secrets.size(), 1u);
    EXPECT_EQ(v0.secrets.begin()->first, TreeNodeIndex::leaf(0));
    auto keys = keys_of(members[0]);
    EXPECT_TRUE(tree.decrypt_tree_secret(members[0].id, keys) == root);
    EXPECT_EQ(tree.node_key(TreeNodeIndex::leaf(0)), NodeKey::single(members[0].share_key));
    EXPECT_EQ(change.removed_keys.size(), 1u);  // just the old leaf key: the path was blank
}

TEST_F(PathFixture, ReceivedChangesMergeOrFallBackToTheLeafKey) {
    CgkaTree copy = tree;
    auto [root, change] = update(tree, members[1]);
    copy.apply_path_change(change);
    EXPECT_EQ(copy, tree);  // a change made on the same tree replays exactly

    // Two concurrent updates that did not see each other leave two versions at the root.
    CgkaTree a = copy, b = copy;
    auto [ra, ca] = update(a, members[0]);
    auto [rb, cb] = update(b, members[3]);
    a.apply_path_change(cb);
    b.apply_path_change(ca);
    EXPECT_FALSE(a.has_root_key());
    EXPECT_EQ(a.inner_nodes()[1]->versions.size(), 2u);
    EXPECT_EQ(a.node_key(TreeNodeIndex::inner(1)).keys().size(), 2u);
    // Which keys survive does not depend on the order; the version order may.
    auto sorted_keys = [](const CgkaTree& t) {
        auto k = t.node_key(TreeNodeIndex::inner(1)).keys();
        std::sort(k.begin(), k.end());
        return k;
    };
    EXPECT_EQ(sorted_keys(a), sorted_keys(b));

    // A change made before the tree grew: only the leaf key is taken, the path is blanked.
    CgkaTree grown = copy;
    auto [r2, old_change] = update(copy, members[2]);
    grown.push_leaf(random_id(), NodeKey::single(key_of(1)));
    grown.push_leaf(random_id(), NodeKey::single(key_of(2)));
    grown.set_inner_node(3, store_of({8}));
    grown.apply_path_change(old_change);
    EXPECT_EQ(grown.leaves()[2]->key, NodeKey::single(members[2].share_key));
    EXPECT_FALSE(grown.inner_nodes()[3].has_value());
    EXPECT_FALSE(grown.current_encrypter_leaf_idx().has_value());

    // A leaf index beyond the tree is handled the same way.
    PathChange far = old_change;
    far.leaf_index = 1000;
    CgkaTree t2 = tree;
    t2.apply_path_change(far);
    EXPECT_FALSE(t2.has_root_key());

    // An inner node [A, B] and an update that lists A: [B, update].
    CgkaTree t3 = tree;
    t3.set_inner_node(1, store_of({0xa, 0xb}));
    PathChange sup = change;
    sup.removed_keys.push_back(key_of(0xa));
    t3.apply_path_change(sup);
    const auto& vs = t3.inner_nodes()[1]->versions;
    ASSERT_EQ(vs.size(), 2u);
    EXPECT_EQ(vs[0].public_key, key_of(0xb));
    EXPECT_EQ(vs[1], change.path.back().second.versions[0]);

    // Malformed changes are refused before anything changes; changes of non-members ignored.
    CgkaTree t4 = tree;
    PathChange bad = change;
    bad.path.back().first = 50;
    EXPECT_EQ(error_kind([&] { t4.apply_path_change(bad); }), K::InvalidOperation);
    bad = change;
    bad.path[0].second.versions.clear();
    EXPECT_EQ(error_kind([&] { t4.apply_path_change(bad); }), K::InvalidOperation);
    PathChange stranger = change;
    stranger.leaf_id = random_id();
    t4.apply_path_change(stranger);
    EXPECT_EQ(t4, tree);
}

TEST_F(PathFixture, PublicIndividualStandsInForRemovedMembers) {
    const auto pub = norvex::mintrel_crypto::public_individual_id();
    const auto pub_key = norvex::mintrel_crypto::public_share_key();
    tree.push_leaf(pub, NodeKey::single(pub_key));
    auto [root, change] = update(tree, members[0]);
    // Someone not in the tree who holds the well-known secret reads as the public individual.
    SecretKeyMap keys{{pub_key, norvex::mintrel_crypto::public_share_secret()}};
    EXPECT_TRUE(tree.decrypt_tree_secret(random_id(), keys) == root);
}

TEST_F(PathFixture, CompactFormRoundTripsAndRefusesBrokenTrees) {
    update(tree, members[2]);
    norvex::base::codec::RecordWriter w;
    tree.write_compact(w);
    const auto bytes = w.take();
    norvex::base::codec::RecordReader r(bytes);
    EXPECT_EQ(CgkaTree::read_compact(r), tree);
    EXPECT_TRUE(r.empty());
    // Truncated input fails cleanly at every length.
    for (std::size_t n = 0; n < bytes.size(); n += 7) {
        norvex::base::codec::RecordReader cut{std::span<const std::uint8_t>(bytes).first(n)};
        EXPECT_THROW(CgkaTree::read_compact(cut), norvex::base::codec::RecordError) << n;
    }
}

TEST(TreeDeathTest, OutOfBoundsPositionsStop) {
    CgkaTree t(random_id());
    EXPECT_DEATH(t.blank_leaf_and_path(5), "Leaf index should be in bounds");
    EXPECT_DEATH(t.blank_inner_node(5), "Inner node index should be in bounds");
}

}  // namespace
