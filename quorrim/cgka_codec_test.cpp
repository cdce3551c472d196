#include "quorrim/cgka_codec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::quorrim;
using namespace norvex::quorrim::testing;
using norvex::base::codec::RecordError;
using norvex::base::codec::RecordReader;
using norvex::base::codec::RecordWriter;
using Bytes = std::vector<std::uint8_t>;

Bytes encode(const Cgka& c) {
    RecordWriter w;
    write_compact(w, c);
    return w.take();
}

Cgka decode(const Bytes& b) {
    RecordReader r(b);
    return read_cgka(r);
}

// A state with every part filled: three members, a removal, concurrent updates left in
// conflict with a replay pending, and PCS keys from two epochs.
struct Busy {
    Member a, b, c;
    DocumentId doc = random_id();
    Cgka state = creator_state(a, doc);
    std::vector<PcsKey> keys;
    // The state after the last update, before the conflict: its root holds a secret.
    std::optional<Cgka> settled;

    Busy() {
        state.add(b.id, b.share_key, a.signer);
        state.add(c.id, c.share_key, a.signer);
        keys.push_back(state.update(a.share_key, a.prekey, a.signer).first);
        state.remove(c.id, a.signer);
        keys.push_back(state.update(a.share_key, a.prekey, a.signer).first);
        settled = state;
        // B adds a member while A adds another: A's state ends with two heads and a replay
        // pending.
        Cgka other = state.with_new_owner(b.id, {{b.share_key, b.prekey}});
        const auto concurrent = other.add(random_id(), ShareSecretKey::generate().share_key(), b.signer);
        state.add(random_id(), ShareSecretKey::generate().share_key(), a.signer);
        std::optional<Cgka> slot = std::move(state);
        merge_concurrent_operation(slot, doc, *concurrent);
        state = std::move(*slot);
    }
};

TEST(CgkaCodec, RoundTripKeepsEveryPartAndTheSameBytes) {
    Busy s;
    ASSERT_GT(s.state.ops_graph.heads().size(), 1u);
    ASSERT_TRUE(s.state.pending_rebuild);
    const Bytes bytes = encode(s.state);
    Cgka back = decode(bytes);
    EXPECT_EQ(encode(back), bytes);

    EXPECT_EQ(back.doc_id, s.state.doc_id);
    EXPECT_EQ(back.owner_id, s.state.owner_id);
    EXPECT_EQ(back.owner_secret_keys, s.state.owner_secret_keys);
    EXPECT_EQ(tree_bytes(back.tree), tree_bytes(s.state.tree));
    EXPECT_EQ(back.ops_graph.heads(), s.state.ops_graph.heads());
    EXPECT_EQ(back.ops_graph.add_heads(), s.state.ops_graph.add_heads());
    EXPECT_EQ(back.ops_graph.predecessor_map(), s.state.ops_graph.predecessor_map());
    EXPECT_EQ(back.ops_graph.ops().size(), s.state.ops_graph.ops().size());
    EXPECT_EQ(back.pending_rebuild, s.state.pending_rebuild);
    EXPECT_EQ(back.pcs_key_ops, s.state.pcs_key_ops);
    EXPECT_EQ(back.init_member_id, s.state.init_member_id);
    EXPECT_EQ(back.init_share_key, s.state.init_share_key);
    EXPECT_EQ(back.init_add_op->digest(), s.state.init_add_op->digest());
    for (const auto& k : s.keys) {
        ASSERT_EQ(back.pcs_keys.count(k.digest()), 1u);
        EXPECT_EQ(*back.pcs_keys.at(k.digest()), k);
    }

    // The restored state goes on as the original does: the same replay.
    Cgka original = s.state;
    original.rebuild_cgka();
    back.rebuild_cgka();
    EXPECT_EQ(tree_bytes(back.tree), tree_bytes(original.tree));
    // And a state whose root holds a secret derives the same one after the round trip.
    Cgka settled_back = decode(encode(*s.settled));
    EXPECT_TRUE(settled_back.tree_secret() == s.settled->tree_secret());
}

TEST(CgkaCodec, DamagedStatesAreRefused) {
    Busy s;
    const Bytes bytes = encode(s.state);
    // Every truncation fails cleanly.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(decode(cut), RecordError) << "cut at " << n;
    }
    // Random damage either decodes or fails with the record error, never anything else.
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        Bytes b = bytes;
        for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        try {
            (void)decode(b);
        } catch (const RecordError&) {
        }
    }

    // A graph that names an operation the state does not hold, and an initial operation that
    // is not an Add.
    Cgka dangling = s.state;
    auto heads = dangling.ops_graph.heads();
    heads.insert(digest_of_byte(9));
    dangling.ops_graph = CgkaOpGraph::from_parts(dangling.ops_graph.ops(), dangling.ops_graph.predecessor_map(), heads,
                                                 dangling.ops_graph.add_heads());
    Cgka not_add = s.state;
    for (const auto& [d, op] : s.state.ops_graph.ops()) {
        if (op->payload().is_update()) not_add.init_add_op = op;
    }
    for (const Cgka* bad : {&dangling, &not_add}) {
        try {
            (void)decode(encode(*bad));
            ADD_FAILURE() << "decoded";
        } catch (const RecordError& e) {
            EXPECT_EQ(e.kind(), RecordError::Kind::InvalidValue);
        }
    }
}

}  // namespace
