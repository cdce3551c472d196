#include "mintrel/engine.hpp"

#include <gtest/gtest.h>

#include "mintrel/engine_harness.hpp"
#include "mintrel/test_helpers.hpp"
#include "mintrel_crypto/public_individual.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::harness;
using norvex::mintrel::testing::delegate;
using norvex::mintrel::testing::delegated;
using norvex::mintrel::testing::error_of;
using norvex::quorrim::CgkaAdd;

StaticEvent revoked(const SharedRevocation& r) { return StaticEvent(to_static(*r)); }

// A makes a document and adds B as an editor; B has not synced yet.
struct Shared {
    Node a, b;
    std::shared_ptr<Document> doc;

    Shared() {
        doc = a.engine.generate_doc({}, {content_ref(1)});
        auto b_ind = a.engine.receive_contact_card(decode_card(b.card()));
        a.engine.add_member(Agent::individual(b.id(), b_ind), Membered::document(doc->id(), doc), Access::Edit);
    }
    std::shared_ptr<Document> doc_at_b() const { return b.engine.get_document(doc->id()); }
};

std::vector<std::uint8_t> decrypt(const std::shared_ptr<Document>& d, const norvex::quorrim::EncryptedContent& c) {
    return d->try_decrypt_content(c);
}

TEST(Engine, FreshEngineKnowsOnlyItselfAndThePublicIndividual) {
    Node n;
    EXPECT_TRUE(n.engine.get_individual(public_id()));
    EXPECT_TRUE(n.engine.get_individual(n.id()));
    EXPECT_EQ(n.engine.principals().individuals.size(), 2u);
    EXPECT_EQ(n.engine.get_agent(n.id())->kind(), Agent::Kind::Active);
    EXPECT_EQ(n.engine.get_peer(n.id())->kind(), Agent::Kind::Individual);
    EXPECT_EQ(n.engine.active_agent().as_active()->prekey_pairs()->size(), 7u);
}

TEST(Engine, ContactCards) {
    Node a, b;
    // A good card registers its device once.
    auto ind = a.engine.receive_contact_card(decode_card(b.card()));
    ASSERT_TRUE(ind);
    EXPECT_EQ(ind->id(), b.id());
    EXPECT_EQ(a.engine.receive_contact_card(decode_card(b.card())), ind);
    EXPECT_EQ(a.engine.principals().individuals.size(), 3u);

    // A card whose signature does not check out registers nothing.
    Node c;
    Bytes forged = c.card();
    forged[forged.size() - 1] ^= 1;
    EXPECT_THROW(a.engine.receive_contact_card(decode_card(forged)), ReceivePrekeyOpError);
    EXPECT_FALSE(a.engine.get_individual(c.id()));

    // A card for the public individual changes nothing.
    const auto pub_before = a.engine.get_individual(public_id())->prekey_ops().size();
    const auto pub_card = norvex::mintrel::testing::add_op(norvex::mintrel_crypto::public_signing_key(), ShareSecretKey::generate().share_key());
    a.engine.receive_contact_card(pub_card);
    EXPECT_EQ(a.engine.get_individual(public_id())->prekey_ops().size(), pub_before);
}

TEST(Engine, PrekeyOperations) {
    Node e;
    const Signer stranger = Signer::generate();
    const IndividualId stranger_id{stranger.public_key()};
    const auto op = norvex::mintrel::testing::add_op(stranger, ShareSecretKey::generate().share_key());

    // An unknown issuer becomes an individual; a second key of it is added to the same one.
    e.engine.receive_prekey_op(op);
    ASSERT_TRUE(e.engine.get_individual(stranger_id));
    e.engine.receive_prekey_op(norvex::mintrel::testing::add_op(stranger, ShareSecretKey::generate().share_key()));
    EXPECT_EQ(e.engine.get_individual(stranger_id)->prekeys().size(), 2u);

    // A group learnt from its delegations takes the prekeys its own key publishes; a forged
    // operation under its identifier changes nothing.
    const Signer g_key = Signer::generate();
    const GroupId g_id{g_key.public_key()};
    e.engine.receive_static_event(StaticEvent(to_static(*delegate(g_key, e.engine.active_agent(), Access::Admin))));
    auto g = e.engine.get_group(g_id);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->individual(), nullptr);
    e.engine.receive_prekey_op(norvex::mintrel::testing::add_op(g_key, ShareSecretKey::generate().share_key()));
    ASSERT_NE(g->individual(), nullptr);
    EXPECT_EQ(g->individual()->prekeys().size(), 1u);
    const auto honest = sign_prekey_op(AddKeyOp{ShareSecretKey::generate().share_key()}, Signer::generate());
    const KeyOp forged = KeyOp::add(
        std::make_shared<const SignedAddKeyOp>(SignedAddKeyOp(honest.payload(), g_id, honest.signature())));
    EXPECT_THROW(e.engine.receive_prekey_op(forged), ReceivePrekeyOpError);
    EXPECT_EQ(g->individual()->prekeys().size(), 1u);
    EXPECT_FALSE(e.engine.get_individual(g_id));
}

TEST(Engine, TwoEnginesShareADocument) {
    Shared s;
    std::mt19937_64 rng(1);
    const auto stuck = sync(s.b, s.a, &rng);
    EXPECT_TRUE(stuck.stuck.empty());
    EXPECT_TRUE(stuck.rejected.empty());
    EXPECT_TRUE(s.b.engine.pending_events().empty());
    auto doc_b = s.doc_at_b();
    ASSERT_TRUE(doc_b);
    ASSERT_TRUE(doc_b->cgka());
    EXPECT_EQ(doc_b->cgka()->owner_id, s.b.id());

    const auto from_a = s.a.engine.try_encrypt_content(s.doc, content_ref(2), text_bytes("from A"), {content_ref(1)});
    sync(s.b, s.a, &rng);
    EXPECT_EQ(decrypt(doc_b, from_a.encrypted), text_bytes("from A"));

    const auto from_b = s.b.engine.try_encrypt_content(doc_b, content_ref(3), text_bytes("from B"), {content_ref(2)});
    EXPECT_TRUE(sync(s.a, s.b, &rng).rejected.empty());
    EXPECT_EQ(decrypt(s.doc, from_b.encrypted), text_bytes("from B"));
}

// ---- receipt ----

// The kind of missing dependency a receipt failed with, or nothing.
std::optional<MissingDependency::Kind> missing_kind(Mintrel& m, const StaticEvent& e) {
    try {
        m.receive_static_event(e);
    } catch (const ReceiveStaticEventError& err) {
        const auto* membership = std::get_if<ReceiveMembershipError>(&err.error());
        if (membership != nullptr && membership->missing()) return membership->missing()->kind();
        throw;
    }
    return std::nullopt;
}

TEST(Receipt, AnyDecodeFaultRejectsTheWholeList) {
    Shared s;
    const auto events = events_for(s.a.engine, s.b.id(), nullptr);
    ASSERT_GT(events.size(), 3u);
    const Bytes good = encode_events(events);
    EXPECT_EQ(decode_events(good).size(), events.size());
    // The second event's tag made unknown, and the list cut short: nothing decodes, so
    // nothing reaches the engine.
    Bytes bad_tag = good;
    const Bytes first_only = encode_events({events.front()});
    bad_tag[first_only.size()] = 9;
    EXPECT_THROW(decode_events(bad_tag), norvex::base::codec::RecordError);
    const Bytes cut(good.begin(), good.end() - 1);
    EXPECT_THROW(decode_events(cut), norvex::base::codec::RecordError);
}

TEST(Receipt, DuplicateIsANoOpAndAMissingProofWaits) {
    Shared s;
    Node e;
    const auto& b_delegation = s.doc->group().members().at(s.b.id()).front();
    const auto root = b_delegation->payload().proof;
    ASSERT_TRUE(root);

    EXPECT_EQ(missing_kind(e.engine, delegated(b_delegation)), MissingDependency::Kind::MissingDelegation);
    EXPECT_TRUE(e.engine.principals().stores.delegations->empty());
    EXPECT_FALSE(e.engine.get_document(s.doc->id()));
    // The root names A as its delegate: unknown until A's card arrives.
    EXPECT_EQ(missing_kind(e.engine, delegated(root)), MissingDependency::Kind::MissingAgent);
    e.engine.receive_contact_card(decode_card(s.a.card()));
    e.engine.receive_contact_card(decode_card(s.b.card()));

    EXPECT_EQ(missing_kind(e.engine, delegated(root)), std::nullopt);
    EXPECT_EQ(missing_kind(e.engine, delegated(b_delegation)), std::nullopt);
    const auto stored = e.engine.principals().stores.delegations->size();
    const auto members = norvex::mintrel::testing::member_digests(e.engine.get_document(s.doc->id())->group());
    EXPECT_EQ(missing_kind(e.engine, delegated(b_delegation)), std::nullopt);
    EXPECT_EQ(e.engine.principals().stores.delegations->size(), stored);
    EXPECT_EQ(norvex::mintrel::testing::member_digests(e.engine.get_document(s.doc->id())->group()), members);
}

TEST(Receipt, ANewSubjectBecomesADocumentOrAGroup) {
    Node a, e;
    auto doc = a.engine.generate_doc({}, {content_ref(1)});
    auto group = a.engine.generate_group({});
    e.engine.receive_contact_card(decode_card(a.card()));
    for (const auto& [id, d] : doc->group().state().delegation_heads()) e.engine.receive_static_event(delegated(d));
    for (const auto& [id, d] : group->state().delegation_heads()) e.engine.receive_static_event(delegated(d));
    ASSERT_TRUE(e.engine.get_document(doc->id()));
    EXPECT_FALSE(e.engine.get_group(doc->id()));
    EXPECT_EQ(e.engine.get_document(doc->id())->content_heads(), doc->content_heads());
    ASSERT_TRUE(e.engine.get_group(group->id()));
    EXPECT_FALSE(e.engine.get_document(group->id()));
}

TEST(Receipt, ARevocationOfAnUnknownSubjectWaits) {
    Shared s;
    Node e;
    auto result = s.a.engine.revoke_member(s.b.id(), false, Membered::document(s.doc->id(), s.doc));
    ASSERT_EQ(result.revocations.size(), 1u);
    // The revoked delegation is known (it came as a proof elsewhere) but not its subject: a
    // revocation alone makes no principal.
    EXPECT_EQ(missing_kind(e.engine, revoked(result.revocations.front())), MissingDependency::Kind::MissingDelegation);
    EXPECT_TRUE(e.engine.principals().groups.empty());
    EXPECT_TRUE(e.engine.principals().docs.empty());
}

TEST(Receipt, PromotionOnADelegation) {
    // X is known as an individual, and A's group names it as one; then X turns out to be a
    // group.
    Node a, e;
    const Signer x = Signer::generate();
    const auto x_card = norvex::mintrel::testing::add_op(x, ShareSecretKey::generate().share_key());
    e.engine.receive_contact_card(x_card);
    a.engine.receive_contact_card(x_card);
    auto g = a.engine.generate_group({});
    const auto to_x = a.engine.add_member(*a.engine.get_agent(IndividualId{x.public_key()}), Membered::group(g->id(), g),
                                          Access::Read);
    e.engine.receive_contact_card(decode_card(a.card()));
    ASSERT_TRUE(e.engine.ingest_unsorted_static_events(events_for(a.engine, a.id(), nullptr)).stuck.empty());
    ASSERT_EQ(e.engine.principals().stores.delegations->at(to_x.delegation->digest())->payload().delegate.kind(),
              Agent::Kind::Individual);

    const auto head = delegate(x, e.engine.active_agent(), Access::Admin);
    e.engine.receive_static_event(delegated(head));
    const IndividualId x_id{x.public_key()};
    EXPECT_FALSE(e.engine.get_individual(x_id));
    auto promoted = e.engine.get_group(x_id);
    ASSERT_TRUE(promoted);
    ASSERT_NE(promoted->individual(), nullptr);
    EXPECT_EQ(promoted->individual()->prekeys().size(), 1u);
    EXPECT_EQ(promoted->members().count(e.id()), 1u);
    // The record that named X as an individual now names the group, under the same digest,
    // as a restart would resolve it.
    const auto& stored = e.engine.principals().stores.delegations->at(to_x.delegation->digest());
    EXPECT_EQ(stored->payload().delegate.kind(), Agent::Kind::Group);
    EXPECT_EQ(stored->payload().delegate.as_group(), promoted);
    EXPECT_EQ(e.engine.get_group(g->id())->members().at(x_id).front()->payload().delegate.kind(), Agent::Kind::Group);
}

TEST(Receipt, PromotionOnARevocation) {
    // A state in which X's delegation is stored while X is known only as an individual: the
    // archive of an engine that took X's card but never X's delegation as a subject.
    Node e;
    const Signer x = Signer::generate();
    const IndividualId x_id{x.public_key()};
    e.engine.receive_contact_card(norvex::mintrel::testing::add_op(x, ShareSecretKey::generate().share_key()));
    const auto head = delegate(x, e.engine.active_agent(), Access::Admin);
    Archive archive = e.engine.into_archive();
    archive.topsorted_ops.emplace_back(head->digest().raw, to_static(*head));
    e.engine = Mintrel::try_from_archive(archive, e.key);
    ASSERT_TRUE(e.engine.get_individual(x_id));

    const auto r = norvex::mintrel::testing::revoke(x, head);
    e.engine.receive_static_event(revoked(r));
    EXPECT_FALSE(e.engine.get_individual(x_id));
    auto promoted = e.engine.get_group(x_id);
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->members().count(e.id()), 0u);
    EXPECT_TRUE(e.engine.principals().stores.revocations->contains(r->digest()));
}

TEST(Receipt, AnAddFromANonMemberIsRefused) {
    Shared s;
    sync(s.b, s.a);
    Node stranger;
    // The stranger holds a copy of the tree (say, from an old backup) and signs an Add.
    norvex::quorrim::Cgka copy = *s.doc->cgka();
    const auto op = copy.add(stranger.id(), ShareSecretKey::generate().share_key(), stranger.key);
    ASSERT_TRUE(op);
    try {
        s.a.engine.receive_cgka_op(*op);
        ADD_FAILURE() << "merged";
    } catch (const ReceiveCgkaOpError& e) {
        EXPECT_EQ(e.kind(), ReceiveCgkaOpError::Kind::NotAuthorized);
    }
    EXPECT_FALSE(s.doc->cgka()->ops_graph.contains((*op)->digest()));
    EXPECT_FALSE(s.doc->cgka()->tree.is_member(stranger.id()));
}

TEST(Receipt, AnInvitationWithoutItsSecretIsRefused) {
    Shared s;
    // B's invitation names a prekey B no longer holds.
    std::vector<StaticEvent> events = events_for(s.a.engine, s.b.id(), nullptr);
    s.b.engine.active_agent().as_active()->prekey_pairs()->clear();
    s.b.engine.receive_contact_card(decode_card(s.a.card()));
    const auto result = s.b.engine.ingest_unsorted_static_events(events);
    ASSERT_FALSE(result.rejected.empty());
    bool invite_refused = false;
    for (const auto& r : result.rejected) invite_refused = invite_refused || r.event.kind() == StaticEvent::Kind::CgkaOp;
    EXPECT_TRUE(invite_refused);
    ASSERT_TRUE(s.doc_at_b());
    EXPECT_FALSE(s.doc_at_b()->cgka() && s.doc_at_b()->cgka()->owner_id == s.b.id());
}

// ---- revocation across documents ----

TEST(Revocation, AMakerLeavingItsDocumentTakesTheDocumentsOwnLeafAlong) {
    // B makes a document with A as a coparent, then leaves it. The document's own leaf was
    // made on B's device, so it goes with B, or B could still derive the tree's secrets.
    // B's removals reach A after B's revocation, and A takes them: B held Edit when it made
    // them.
    Node a, b;
    std::mt19937_64 rng(3);
    auto a_at_b = b.engine.receive_contact_card(decode_card(a.card()));
    auto doc_b = b.engine.generate_doc({Agent::individual(a.id(), a_at_b)}, {content_ref(1)});
    const auto old = b.engine.try_encrypt_content(doc_b, content_ref(2), text_bytes("old"), {content_ref(1)});
    ASSERT_TRUE(sync(a, b, &rng).rejected.empty());
    auto doc_a = a.engine.get_document(doc_b->id());
    ASSERT_TRUE(doc_a && doc_a->cgka());
    ASSERT_EQ(doc_a->cgka()->owner_id, a.id());
    ASSERT_EQ(decrypt(doc_a, old.encrypted), text_bytes("old"));

    const auto result = b.engine.revoke_member(b.id(), false, Membered::document(doc_b->id(), doc_b));
    EXPECT_TRUE(result.failed_cgka_changes.empty());
    EXPECT_EQ(result.cgka_ops.size(), 2u);
    EXPECT_FALSE(doc_b->cgka()->tree.is_member(doc_b->id()));

    const auto taken = sync(a, b, &rng);
    EXPECT_TRUE(taken.rejected.empty());
    EXPECT_TRUE(taken.stuck.empty());
    EXPECT_EQ(doc_a->group().members().count(b.id()), 0u);
    EXPECT_FALSE(doc_a->cgka()->tree.is_member(b.id()));
    EXPECT_FALSE(doc_a->cgka()->tree.is_member(doc_a->id()));
    const auto fresh = a.engine.try_encrypt_content(doc_a, content_ref(3), text_bytes("new"), {content_ref(2)});
    EXPECT_TRUE(fresh.update_op.has_value());

    // B takes in everything A has for it and still cannot open the new content.
    b.engine.ingest_unsorted_static_events(events_for(a.engine, b.id(), &rng));
    EXPECT_THROW(decrypt(doc_b, fresh.encrypted), DecryptContentError);
    EXPECT_EQ(decrypt(doc_b, old.encrypted), text_bytes("old"));
}

TEST(Revocation, AnEditorRevokedMeanwhileCannotRemoveAMemberWhereverTheRevocationSits) {
    // B, revoked by A but not yet told, removes C from the key agreement. C then takes in A's
    // history and B's removal in one batch: the removal is refused whether it comes before or
    // after the revocation, so every member keeps the same operations.
    for (const bool removal_first : {true, false}) {
        Shared s;
        Node c;
        auto c_ind = s.a.engine.receive_contact_card(decode_card(c.card()));
        s.a.engine.add_member(Agent::individual(c.id(), c_ind), Membered::document(s.doc->id(), s.doc), Access::Read);
        ASSERT_TRUE(sync(s.b, s.a).rejected.empty());
        ASSERT_TRUE(sync(c, s.a).rejected.empty());
        s.a.engine.revoke_member(s.b.id(), false, Membered::document(s.doc->id(), s.doc));
        const auto removal = s.doc_at_b()->remove_cgka_member(c.id(), s.b.key);
        ASSERT_TRUE(removal);

        auto batch = events_for(s.a.engine, c.id(), nullptr);
        const StaticEvent by_b(**removal);
        batch.insert(removal_first ? batch.begin() : batch.end(), by_b);
        const auto taken = c.engine.ingest_unsorted_static_events(batch);
        EXPECT_TRUE(taken.stuck.empty()) << removal_first;
        ASSERT_EQ(taken.rejected.size(), 1u) << removal_first;
        EXPECT_EQ(taken.rejected[0].event.digest(), by_b.digest());
        EXPECT_NE(taken.rejected[0].reason.find("no longer holds Edit or Admin"), std::string::npos)
            << taken.rejected[0].reason;
        const auto doc_c = c.engine.get_document(s.doc->id());
        EXPECT_FALSE(doc_c->cgka()->ops_graph.contains((*removal)->digest()));
        EXPECT_TRUE(doc_c->cgka()->tree.is_member(c.id()));
        EXPECT_FALSE(doc_c->cgka()->tree.is_member(s.b.id()));
    }
}

TEST(Revocation, AMemberAddedAfterARevocationTakesInTheWholeHistory) {
    // B's delegation and its revocation are part of what C receives; C must be able to place
    // them, or its own delegation, which comes after the revocation, never applies.
    Shared s;
    Node c;
    std::mt19937_64 rng(4);
    ASSERT_TRUE(sync(s.b, s.a, &rng).rejected.empty());
    s.a.engine.revoke_member(s.b.id(), true, Membered::document(s.doc->id(), s.doc));
    auto c_ind = s.a.engine.receive_contact_card(decode_card(c.card()));
    s.a.engine.add_member(Agent::individual(c.id(), c_ind), Membered::document(s.doc->id(), s.doc), Access::Read);
    const auto later = s.a.engine.try_encrypt_content(s.doc, content_ref(2), text_bytes("later"), {content_ref(1)});

    const auto taken = sync(c, s.a, &rng);
    EXPECT_TRUE(taken.stuck.empty()) << taken.stuck.size();
    EXPECT_TRUE(taken.rejected.empty()) << taken.rejected.size();
    auto doc_c = c.engine.get_document(s.doc->id());
    ASSERT_TRUE(doc_c && doc_c->cgka());
    EXPECT_EQ(doc_c->group().members().count(c.id()), 1u);
    EXPECT_EQ(doc_c->group().members().count(s.b.id()), 0u);
    EXPECT_EQ(decrypt(doc_c, later.encrypted), text_bytes("later"));
}

}  // namespace
