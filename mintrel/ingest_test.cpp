/*
 * Checks how an engine takes in signed events that arrive before their proof, broken, in excess or
 * in shuffled order. The first four cases build a Chain, where A's engine makes the records and
 * the test hands e only chosen ones, so each batch decides which proofs e can find. Events without
 * their proof are expected in stuck and in pending_events, ones that cannot be taken in rejected,
 * and a later batch with the proof completes what waits. The last case syncs three engines until
 * members, graph heads and replayed trees agree.
 */
#include <gtest/gtest.h>

#include "mintrel/engine_harness.hpp"
#include "mintrel/test_helpers.hpp"
#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::harness;
using norvex::mintrel::testing::delegate;
using norvex::mintrel::testing::delegated;
using norvex::mintrel::testing::member_digests;

// A document of A's with B as an editor and the two delegations that say so; `e` knows both
// devices' cards but none of the document.
struct Chain {
    Node a, b, e;
    std::shared_ptr<Document> doc;
    SharedDelegation root, to_b;

    Chain() {
        doc = a.engine.generate_doc({}, {content_ref(1)});
        auto b_ind = a.engine.receive_contact_card(decode_card(b.card()));
        to_b = a.engine.add_member(Agent::individual(b.id(), b_ind), Membered::document(doc->id(), doc), Access::Edit)
                   .delegation;
        // A granted B access on the strength of its own delegation on the document, so that one is
        // the proof: e cannot place to_b without root.
        root = to_b->payload().proof;
        // With both cards known, the proof is the only thing the batches below can leave out.
        e.engine.receive_contact_card(decode_card(a.card()));
        e.engine.receive_contact_card(decode_card(b.card()));
    }
    // Also false while e does not know the document at all, which is its state until root is
    // applied.
    bool b_is_member_at_e() const {
        auto d = e.engine.get_document(doc->id());
        return d && d->group().members().count(b.id()) == 1;
    }
};

TEST(Ingest, AChildBeforeItsProofConverges) {
    Chain c;
    const auto result = c.e.engine.ingest_unsorted_static_events({delegated(c.to_b), delegated(c.root)});
    EXPECT_TRUE(result.stuck.empty());
    EXPECT_TRUE(result.rejected.empty());
    EXPECT_TRUE(c.e.engine.pending_events().empty());
    EXPECT_TRUE(c.b_is_member_at_e());
}

TEST(Ingest, AMissingProofWaitsForALaterBatch) {
    Chain c;
    // The same event twice in one batch counts once, both in the result and in the pending list.
    auto first = c.e.engine.ingest_unsorted_static_events({delegated(c.to_b), delegated(c.to_b)});
    ASSERT_EQ(first.stuck.size(), 1u);
    EXPECT_EQ(first.stuck.front().digest(), delegated(c.to_b).digest());
    ASSERT_EQ(c.e.engine.pending_events().size(), 1u);
    EXPECT_FALSE(c.b_is_member_at_e());

    // Only the root is sent here; B's delegation has to come from the pending list.
    auto second = c.e.engine.ingest_unsorted_static_events({delegated(c.root)});
    EXPECT_TRUE(second.stuck.empty());
    EXPECT_TRUE(c.e.engine.pending_events().empty());
    EXPECT_TRUE(c.b_is_member_at_e());
}

TEST(Ingest, AnInvalidEventIsDroppedAndDoesNotFailTheNextBatch) {
    Chain c;
    // B's delegation with its signature broken, and a delegation whose chain gives its
    // issuer no right to grant: neither can ever apply.
    auto forged = to_static(*c.to_b);
    // Payload and issuer stay as they were and one bit of a copied signature flips, so only the
    // signature check can refuse this event.
    Signed<StaticDelegation> broken(forged.payload(), forged.issuer(), [&] {
        auto sig = forged.signature();
        sig[0] ^= 1;
        return sig;
    }());
    Node stranger;
    // e must know the stranger, or get_agent below would have no agent to give as the delegate.
    c.e.engine.receive_contact_card(decode_card(stranger.card()));
    const auto grab = delegate(stranger.key, *c.e.engine.get_agent(stranger.id()), Access::Admin, c.root);

    // The root travels in the same batch so that grab's proof is present and grab is judged on its
    // rights; without it, it could only wait.
    auto first = c.e.engine.ingest_unsorted_static_events(
        {StaticEvent(broken), delegated(grab), delegated(c.root)});
    EXPECT_EQ(first.rejected.size(), 2u);
    EXPECT_TRUE(first.stuck.empty());
    EXPECT_TRUE(c.e.engine.pending_events().empty());

    // Applies at once because the root was kept from the first batch, although two other events of
    // that batch were refused.
    auto second = c.e.engine.ingest_unsorted_static_events({delegated(c.to_b)});
    EXPECT_TRUE(second.rejected.empty());
    EXPECT_TRUE(second.stuck.empty());
    EXPECT_TRUE(c.b_is_member_at_e());
    EXPECT_EQ(c.e.engine.get_document(c.doc->id())->group().members().count(stranger.id()), 0u);
}

TEST(Ingest, ThePendingListIsCapped) {
    Chain c;
    // More children of the unsent root than the pending list holds, each distinct.
    std::vector<StaticEvent> waiting;
    const Agent b = *c.a.engine.get_agent(c.b.id());
    for (std::size_t i = 0; i < Mintrel::kMaxPendingEvents + 5; ++i) {
        AfterContent after;
        ContentRef r{};
        // The index is spread over two bytes to keep the references distinct beyond 255: i = 300
        // gives r[0] = 44 and r[1] = 1.
        r[0] = static_cast<std::uint8_t>(i);
        r[1] = static_cast<std::uint8_t>(i >> 8);
        after[c.doc->id()] = {r};
        waiting.push_back(delegated(sign_delegation(Delegation(b, Access::Read, c.root, {}, after), c.a.key)));
    }
    const auto result = c.e.engine.ingest_unsorted_static_events(waiting);
    // The list fills to its cap, and the five events beyond it are reported as rejected instead of
    // stuck.
    EXPECT_EQ(result.stuck.size(), Mintrel::kMaxPendingEvents);
    EXPECT_EQ(result.rejected.size(), 5u);
    EXPECT_EQ(c.e.engine.pending_events().size(), Mintrel::kMaxPendingEvents);

    // A new batch's waiting events take precedence over older ones.
    const auto fresh = c.e.engine.ingest_unsorted_static_events({delegated(c.to_b)});
    // The result reports the waiting events of this batch only, while the pending list also holds
    // older ones. Its size stays at the cap, so one older event made room.
    EXPECT_EQ(fresh.stuck.size(), 1u);
    EXPECT_EQ(c.e.engine.pending_events().size(), Mintrel::kMaxPendingEvents);
    EXPECT_EQ(c.e.engine.pending_events().front().digest(), delegated(c.to_b).digest());

    // The proof completes everything still held.
    const auto done = c.e.engine.ingest_unsorted_static_events({delegated(c.root)});
    EXPECT_TRUE(done.stuck.empty());
    EXPECT_TRUE(c.e.engine.pending_events().empty());
    // Holds only if B's Edit delegation stayed in the list, since it was not sent again with the
    // root.
    EXPECT_TRUE(c.b_is_member_at_e());
}

// ---- convergence ----

// The tree each engine would reach with every operation it holds replayed.
std::vector<std::uint8_t> replayed_tree(const Document& d) {
    // Rebuilding changes the object, so it runs on a copy and the document keeps its own state.
    // The document must already have a key agreement to copy.
    norvex::quorrim::Cgka copy = *d.cgka();
    copy.rebuild_cgka();
    return norvex::quorrim::testing::tree_bytes(copy.tree);
}

TEST(Ingest, ShuffledHistoriesOfThreeEnginesConverge) {
    // Fixed seeds make each shuffle repeatable, and the trace names the seed of a failing run.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        Node a, b, c;
        auto doc = a.engine.generate_doc({}, {content_ref(1)});
        const Membered in_doc = Membered::document(doc->id(), doc);
        for (Node* n : {&b, &c}) {
            auto ind = a.engine.receive_contact_card(decode_card(n->card()));
            a.engine.add_member(Agent::individual(n->id(), ind), in_doc, Access::Edit);
        }
        std::vector<Node*> nodes{&a, &b, &c};
        // Each round visits the 6 ordered pairs of three nodes, so one mesh makes 18 sync calls.
        // Later rounds let a node pass on what it received after its turn as a source.
        auto mesh = [&] {
            for (int round = 0; round < 3; ++round) {
                for (Node* to : nodes) {
                    for (Node* from : nodes) {
                        if (to != from) sync(*to, *from, &rng);
                    }
                }
            }
        };
        // B and C get the document here; the updates below need it in their engines.
        mesh();
        // Concurrent changes: B and C each update their leaf and add content, A adds a
        // reader, all before the next exchange.
        auto doc_of = [&](Node& n) { return n.engine.get_document(doc->id()); };
        b.engine.force_pcs_update(doc_of(b));
        c.engine.try_encrypt_content(doc_of(c), content_ref(2), text_bytes("c"), {content_ref(1)});
        // D stays out of nodes and is never synced. Only A receives its card, so B and C have to
        // learn of it from A's history.
        Node d;
        auto d_ind = a.engine.receive_contact_card(decode_card(d.card()));
        a.engine.add_member(Agent::individual(d.id(), d_ind), in_doc, Access::Read);
        // A changes its leaf too, so the three histories diverge in the key agreement as well as
        // in the membership.
        a.engine.force_pcs_update(doc);
        mesh();

        for (Node* n : nodes) {
            auto mine = doc_of(*n);
            ASSERT_TRUE(mine && mine->cgka());
            EXPECT_TRUE(n->engine.pending_events().empty());
            EXPECT_EQ(member_digests(mine->group()), member_digests(doc->group()));
            EXPECT_EQ(mine->cgka()->ops_graph.heads(), doc->cgka()->ops_graph.heads());
            EXPECT_EQ(replayed_tree(*mine), replayed_tree(*doc));
            // D is looked up in a replayed copy, as in the tree comparison, so the answer covers
            // the merged operations. The next check asks the group, since membership is recorded
            // in both places.
            norvex::quorrim::Cgka replayed = *mine->cgka();
            replayed.rebuild_cgka();
            EXPECT_TRUE(replayed.tree.is_member(d.id()));
            EXPECT_EQ(mine->group().members().count(d.id()), 1u);
        }
    }
}

}  // namespace
