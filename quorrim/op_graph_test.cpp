/*
 * Tests how the operation graph forms epochs and keeps its heads. The fixture signs Remove
 * operations, stores them under short names and translates between names and digests, so expected
 * epochs can be written as lists of names. Operations have to be added after the ones they name. A
 * separate test without the fixture covers add heads, which Remove operations do not touch.
 */
#include "quorrim/op_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::quorrim;
using namespace norvex::quorrim::testing;

// Operations with chosen predecessors; their digests are whatever signing yields, so tests
// name them and read the order from the digests.
class GraphFixture : public ::testing::Test {
protected:
    Member m;
    DocumentId doc = random_id();
    CgkaOpGraph graph;
    std::map<std::string, SharedOperation> named;
    int counter = 0;

    // Unknown predecessor names throw from at(). With explicit_preds false the payload still
    // carries the named predecessors, but the graph links the operation to its current heads
    // instead.
    OperationDigest add(const std::string& name, const std::vector<std::string>& preds, bool explicit_preds = true) {
        std::vector<OperationDigest> p;
        for (const auto& n : preds) p.push_back(named.at(n)->digest());
        // A Remove with a distinct leaf index makes every operation distinct.
        CgkaOperation op{CgkaRemove{m.id, static_cast<std::uint32_t>(counter++), {}, p, doc}};
        auto shared = std::make_shared<const SignedOperation>(norvex::mintrel_crypto::sign_record(m.signer, op));
        named[name] = shared;
        if (explicit_preds) {
            graph.add_op(shared, DigestSet(p.begin(), p.end()));
        } else {
            graph.add_op(shared);
        }
        return shared->digest();
    }

    // Returns the epochs as names, keeping the order inside each epoch, so the tests check the
    // digest order as well as the grouping.
    std::vector<std::vector<std::string>> epochs(const std::vector<std::string>& heads) {
        DigestSet h;
        for (const auto& n : heads) h.insert(named.at(n)->digest());
        std::vector<std::vector<std::string>> out;
        for (const auto& e : graph.topsort_epochs(h)) {
            std::vector<std::string> names;
            for (const auto& op : e) {
                for (const auto& [n, o] : named) {
                    if (o->digest() == op->digest()) names.push_back(n);
                }
            }
            out.push_back(names);
        }
        return out;
    }

    // Two names in ascending digest order.
    std::vector<std::string> sorted(std::vector<std::string> names) {
        // Digests differ from run to run with the random ids, so the order of concurrent
        // operations has to be looked up, not written down.
        std::sort(names.begin(), names.end(),
                  [&](const auto& a, const auto& b) { return named.at(a)->digest() < named.at(b)->digest(); });
        return names;
    }
};

TEST_F(GraphFixture, ChainsForksJoinsAndConcurrentHeads) {
    add("o1", {});
    EXPECT_EQ(epochs({"o1"}), (std::vector<std::vector<std::string>>{{"o1"}}));
    add("o2", {"o1"});
    add("o3", {"o2"});
    EXPECT_EQ(epochs({"o3"}), (std::vector<std::vector<std::string>>{{"o1"}, {"o2"}, {"o3"}}));
    // From an intermediate operation only it and its ancestors come back.
    EXPECT_EQ(epochs({"o2"}), (std::vector<std::vector<std::string>>{{"o1"}, {"o2"}}));

    add("a", {"o1"});
    add("b", {"o1"});
    EXPECT_EQ(epochs({"a", "b"}), (std::vector<std::vector<std::string>>{{"o1"}, sorted({"a", "b"})}));
    // The join leaves one operation open, which closes {a, b} and puts j in an epoch of its own.
    add("j", {"a", "b"});
    EXPECT_EQ(epochs({"j"}), (std::vector<std::vector<std::string>>{{"o1"}, sorted({"a", "b"}), {"j"}}));
}

// b1 is a head and stays open to the end, so after o1 there are two open operations in each pass:
// b1 with a1, then with a2, then with a3. No epoch can close in between.
TEST_F(GraphFixture, BranchesThatNeverJoinShareOneEpochPassByPass) {
    add("o1", {});
    add("a1", {"o1"});
    add("a2", {"a1"});
    add("a3", {"a2"});
    add("b1", {"o1"});
    // Only a1 and b1 are placed in the same pass and sorted against each other; a2 and a3 follow
    // in later passes, whatever their digests.
    auto first = sorted({"a1", "b1"});
    first.push_back("a2");
    first.push_back("a3");
    EXPECT_EQ(epochs({"a3", "b1"}), (std::vector<std::vector<std::string>>{{"o1"}, first}));
}

TEST_F(GraphFixture, HeadsBookkeepingAndMissingOperations) {
    const auto o1 = add("o1", {}, false);
    EXPECT_EQ(graph.heads(), DigestSet{o1});
    // An explicit empty predecessor set leaves the existing heads in place.
    const auto x = add("x", {});
    EXPECT_EQ(graph.heads(), (DigestSet{o1, x}));
    // Without explicit predecessors the new operation follows everything.
    const auto y = add("y", {"o1", "x"}, false);
    EXPECT_EQ(graph.heads(), DigestSet{y});
    EXPECT_FALSE(graph.is_add(y));

    // A head whose predecessor is unknown cannot be ordered; nothing changes.
    CgkaOperation orphan{CgkaRemove{m.id, 99, {}, {digest_of_byte(0x42)}, doc}};
    const auto signed_orphan = norvex::mintrel_crypto::sign_record(m.signer, orphan);
    // Storing the orphan succeeds, since add_op() does not look up predecessors; the gap is found
    // when sorting.
    graph.add_op(signed_orphan, operation_predecessors(signed_orphan));
    try {
        graph.topsort_epochs(DigestSet{signed_orphan.digest()});
        ADD_FAILURE();
    } catch (const CgkaError& e) {
        EXPECT_EQ(e.kind(), CgkaError::Kind::OperationNotFound);
    }
    // Here the head itself is unknown, while above it was the head's predecessor.
    EXPECT_THROW(graph.topsort_epochs(DigestSet{digest_of_byte(7)}), CgkaError);
}

// Two concurrent Adds name the same first Add. Adding a removes d0 from both head sets; adding b
// finds d0 already gone and leaves a in place, so both sets end as {a, b}.
TEST(OpGraph, AddHeadsFollowAddPredecessors) {
    const Member m;
    const auto doc = random_id();
    CgkaOpGraph g;
    const auto first = init_add(m, doc);
    g.add_op(first);
    const auto d0 = first.digest();
    EXPECT_TRUE(g.is_add(d0));
    // The random member ids make the two payloads differ, and with them the digests.
    const auto a = norvex::mintrel_crypto::sign_record(
        m.signer, CgkaOperation{CgkaAdd{random_id(), ShareKey{}, 1, {d0}, {d0}, doc}});
    const auto b = norvex::mintrel_crypto::sign_record(
        m.signer, CgkaOperation{CgkaAdd{random_id(), ShareKey{}, 1, {d0}, {d0}, doc}});
    g.add_op(a, operation_predecessors(a));
    g.add_op(b, operation_predecessors(b));
    EXPECT_EQ(g.add_heads(), (DigestSet{a.digest(), b.digest()}));
    EXPECT_EQ(g.heads(), (DigestSet{a.digest(), b.digest()}));
}

}  // namespace
