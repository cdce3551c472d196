#include "mintrel/reachability.hpp"

#include <gtest/gtest.h>

#include "mintrel/events.hpp"
#include "mintrel/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;

// This device, a group H whose member is Ivy, and two documents of this device; H reads the
// first one.
struct World {
    Device me;
    Principals p;
    Person ivy, stranger;
    TestGroup h{p.stores, {ivy.agent()}};
    std::shared_ptr<Document> doc1, doc2;

    World() {
        p.active = me.active;
        p.individuals.emplace(me.id(), me.active->individual());
        p.individuals.emplace(public_id(), std::make_shared<Individual>(public_individual()));
        p.individuals.emplace(ivy.id(), ivy.individual);
        p.groups.emplace(h.id(), h.group);
        doc1 = std::make_shared<Document>(Document::generate({me.self()}, {ref(1)}, p.stores, me.signer()));
        doc2 = std::make_shared<Document>(Document::generate({me.self()}, {ref(2)}, p.stores, me.signer()));
        p.docs.emplace(doc1->id(), doc1);
        p.docs.emplace(doc2->id(), doc2);
        doc1->add_member(h.agent(), Access::Read, me.signer(), {});
    }
};

TEST(Reachability, DocumentsAndGroupsAnAgentReaches) {
    World w;
    const auto by_ivy = docs_reachable_by_agent(w.p, w.ivy.agent());
    ASSERT_EQ(by_ivy.size(), 1u);
    // Admin in H, but H only reads the document.
    EXPECT_EQ(by_ivy.at(w.doc1->id()).access, Access::Read);
    const auto membered = membered_reachable_by_agent(w.p, w.ivy.agent());
    EXPECT_EQ(membered.size(), 2u);
    EXPECT_EQ(membered.at(MemberedId{Membered::Kind::Group, w.h.id()}).access, Access::Admin);
    EXPECT_EQ(membered.at(MemberedId{Membered::Kind::Document, w.doc1->id()}).access, Access::Read);

    const auto mine = reachable_docs(w.p);
    EXPECT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine.size(), docs_reachable_by_agent(w.p, w.p.active_agent()).size());
    for (const auto& [id, r] : mine) EXPECT_EQ(r.access, Access::Admin);

    // Key-agreement operations: documents in identifier order, each in causal order.
    const auto ops = cgka_ops_reachable_by_agent(w.p, w.p.active_agent());
    const auto first = std::min(w.doc1->id(), w.doc2->id());
    const auto n_first = w.p.docs.at(first)->cgka()->ops_graph.ops().size();
    ASSERT_EQ(ops.size(), w.doc1->cgka()->ops_graph.ops().size() + w.doc2->cgka()->ops_graph.ops().size());
    EXPECT_EQ(ops.front()->payload().doc_id(), first);
    EXPECT_TRUE(ops.front()->payload().predecessors().empty());
    EXPECT_NE(ops[n_first]->payload().doc_id(), first);
    EXPECT_TRUE(ops[n_first]->payload().predecessors().empty());

    // A document known only from a delegation has no key agreement yet: reachable, no ops.
    auto learnt = std::make_shared<Document>(
        Document::from_group(Group::from_head(w.doc1->group().members().at(w.h.id()).front(), Stores{}), {ref(1)}));
    Principals other;
    other.active = w.me.active;
    other.docs.emplace(learnt->id(), learnt);
    EXPECT_EQ(docs_reachable_by_agent(other, w.ivy.agent()).size(), 1u);
    EXPECT_TRUE(cgka_ops_reachable_by_agent(other, w.ivy.agent()).empty());
}

TEST(Reachability, AnAgentThatIsAMemberOfNothing) {
    World w;
    EXPECT_TRUE(docs_reachable_by_agent(w.p, w.stranger.agent()).empty());
    EXPECT_TRUE(membered_reachable_by_agent(w.p, w.stranger.agent()).empty());
    EXPECT_TRUE(cgka_ops_reachable_by_agent(w.p, w.stranger.agent()).empty());
    const auto prekeys = reachable_prekey_ops_for_agent(w.p, w.stranger.agent());
    EXPECT_EQ(prekeys.size(), 2u);
    EXPECT_EQ(prekeys.at(w.me.id()).size(), 7u);
    EXPECT_EQ(prekeys.at(w.stranger.id()).size(), 1u);
    EXPECT_TRUE(membership_ops_for_agent(w.p, w.stranger.agent()).empty());
}

TEST(Reachability, PrekeyOperationsInApplicableOrderEachOnce) {
    const Signer me = key_from_byte(5);
    const ShareKey a = share_key_of_byte(1), b = share_key_of_byte(2), c = share_key_of_byte(3), x = share_key_of_byte(9);
    auto ops_of = [](std::initializer_list<KeyOp> list) {
        PrekeyOps ops;
        for (const auto& op : list) ops.emplace(op.digest(), op);
        return ops;
    };
    auto keys_in_order = [](const std::vector<KeyOp>& list) {
        std::vector<std::pair<ShareKey, ShareKey>> out;
        for (const auto& op : list) {
            out.emplace_back(op.is_add() ? ShareKey{} : op.as_rotate()->payload().old_key, op.introduced_key());
        }
        return out;
    };
    const auto chain = order_prekey_ops(ops_of({rotate_op(me, b, c), add_op(me, a), rotate_op(me, a, b)}));
    EXPECT_EQ(keys_in_order(chain), (std::vector<std::pair<ShareKey, ShareKey>>{{ShareKey{}, a}, {a, b}, {b, c}}));
    // Rotations back and forth (A to B, B to A) are each listed once, and the list ends.
    const auto cycle = order_prekey_ops(ops_of({add_op(me, a), rotate_op(me, a, b), rotate_op(me, b, a)}));
    EXPECT_EQ(cycle.size(), 3u);
    // A rotation of a key nothing brought in is not listed.
    EXPECT_EQ(order_prekey_ops(ops_of({add_op(me, a), rotate_op(me, x, c)})).size(), 1u);
}

TEST(Reachability, MembershipRecordsAndEventsForAnAgent) {
    World w;
    // Ivy reaches H (her own root delegation) and doc1 through H; a grant to a document does
    // not bring the document's history, a grant to a group brings the group's.
    const auto ops = membership_ops_for_agent(w.p, w.ivy.agent());
    const auto ivy_root = w.h.group->members().at(w.ivy.id()).front();
    const auto doc_to_h = w.doc1->group().members().at(w.h.id()).front();
    EXPECT_EQ(ops.count(ivy_root->digest().raw), 1u);
    EXPECT_EQ(ops.count(doc_to_h->digest().raw), 1u);
    EXPECT_EQ(ops.count(doc_to_h->payload().proof->digest().raw), 1u);
    EXPECT_EQ(ops.count(w.doc2->group().members().at(w.me.id()).front()->digest().raw), 0u);
    // Reached as a head and as a proof: listed once.
    EXPECT_EQ(ops.size(), 3u);

    const auto events = events_for_agent(w.p, w.ivy.agent());
    const auto statics = static_events_for_agent(w.p, w.ivy.agent());
    ASSERT_EQ(events.size(), statics.size());
    std::size_t cgka = 0, prekey = 0, membership = 0;
    for (const auto& [key, e] : events) {
        const auto s = statics.at(key);
        EXPECT_EQ(s.kind(), e.kind());
        switch (e.kind()) {
            case StaticEvent::Kind::Delegated:
            case StaticEvent::Kind::Revoked:
                ++membership;
                // Under the record's own digest, not the event's.
                EXPECT_NE(s.digest(), key);
                break;
            case StaticEvent::Kind::CgkaOp: ++cgka; [[fallthrough]];
            default:
                if (e.kind() != StaticEvent::Kind::CgkaOp) ++prekey;
                EXPECT_EQ(s.digest(), key);
        }
    }
    EXPECT_EQ(membership, 3u);
    EXPECT_EQ(cgka, w.doc1->cgka()->ops_graph.ops().size());
    // This device's seven prekeys and Ivy's one, each once though reachable twice.
    EXPECT_EQ(prekey, 8u);
    const auto delegated = std::get<Signed<StaticDelegation>>(statics.at(Digest<StaticEvent>::from_raw(doc_to_h->digest().raw)).value());
    EXPECT_EQ(delegation_digest(delegated), doc_to_h->digest());
}

}  // namespace
