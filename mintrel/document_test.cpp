/*
 * Drives documents end to end on devices simulated in one process: sealing and opening content,
 * revoking members, learning a history late, and refusing key-agreement operations whose issuer
 * lacks the access. What one device makes is handed straight to another's copy of the document.
 * Delegations and revocations go in through the group before the key-agreement operations that
 * depend on them, because a received operation is judged by the delegations the receiving copy
 * holds at that moment. Expected failures are compared as message text, with an empty string where
 * no error is expected.
 */
#include "mintrel/document.hpp"

#include <gtest/gtest.h>

#include "mintrel/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;
using norvex::quorrim::CgkaAdd;
using norvex::quorrim::CgkaOperation;
using norvex::quorrim::CgkaRemove;
using norvex::quorrim::CgkaUpdate;
using norvex::quorrim::EncryptedContent;
using norvex::quorrim::NodeKey;
using norvex::quorrim::PathChange;
using norvex::quorrim::SharedOperation;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Every key-agreement operation of `from` that `to` lacks, in causal order and as one batch;
// an Add of this device is taken as its invitation.
void sync_cgka(Document& to, const Document& from, const Device& me) {
    // `from` must already have a key agreement, since the optional is dereferenced without a test.
    // The batch below points at operations held by this graph, so `from` has to stay unchanged
    // while they are merged; only `to` is modified.
    const auto& graph = from.cgka()->ops_graph;
    CgkaBatch batch;
    // The batch is filled before the first merge, with operations `to` already has as well.
    // Filling it during the loop would leave an operation of a since-revoked member without the
    // later operations that vouch for it, and the merge would refuse it.
    for (const auto& [d, op] : graph.ops()) batch.add(op);
    for (const auto& epoch : graph.topsort_epochs(graph.heads())) {
        for (const auto& op : epoch) {
            // A fresh copy has no key agreement until its first Add is merged, hence the test of
            // the optional first. The skip also keeps a repeated sync from taking this device's
            // own invitation a second time.
            if (to.cgka() && to.cgka()->ops_graph.contains(op->digest())) continue;
            const auto* add = std::get_if<CgkaAdd>(&op->payload().op);
            if (add != nullptr && add->member_id == me.id()) {
                // The Add names the prekey it was made for, and the matching secret is looked up
                // by that public key. A prekey this device does not hold makes at() throw, which
                // fails the test instead of joining with a wrong secret.
                to.merge_cgka_invite_op(op, me.active->prekey_pairs()->at(add->share_key), &batch);
            } else {
                to.merge_cgka_op(op, &batch);
            }
        }
    }
}

// A creates a document and adds B and C as editors; each of B and C holds its own copy
// made from its delegation, with every delegation and key-agreement operation synced.
struct ThreeMembers {
    // Each device has its own stores, so a delegation that A makes is not known to doc_b or doc_c
    // until replica or a test delivers it.
    Device a, b, c;
    Stores sa, sb, sc;
    std::shared_ptr<Document> doc_a, doc_b, doc_c;
    std::vector<SharedDelegation> delegations;

    // Both delegations are made before either replica, so that each replica can be given the other
    // editor's delegation. sync_all comes last because the replicas start without a key agreement.
    ThreeMembers() {
        doc_a = std::make_shared<Document>(Document::generate({a.self()}, {ref(1)}, sa, a.signer()));
        const auto to_b = doc_a->add_member(Agent::individual(b.id(), b.contact()), Access::Edit, a.signer(), {});
        const auto to_c = doc_a->add_member(Agent::individual(c.id(), c.contact()), Access::Edit, a.signer(), {});
        delegations = {to_b.delegation, to_c.delegation};
        doc_b = replica(to_b.delegation, sb);
        doc_c = replica(to_c.delegation, sc);
        sync_all();
    }

    std::shared_ptr<Document> replica(const SharedDelegation& mine, const Stores& stores) {
        // The content heads come from the root delegation, which A signed at generation with
        // {ref(1)}. The member's own delegation would not do: add_member was called without
        // relevant documents, so its after_content entry for the document is empty.
        const auto& root = chain_root(*mine);
        auto d = std::make_shared<Document>(
            Document::from_group(Group::from_head(mine, stores), root.payload().after_content.at(doc_a->id())));
        // The list includes `mine`, which from_head has already taken, so receiving a delegation
        // twice has to work. The other editor's delegation is the one that matters: without it
        // this copy would refuse the Add of that editor, as the added member would hold no
        // delegation here.
        for (const auto& other : delegations) d->group().receive_delegation(other);
        return d;
    }

    // A's history goes first because doc_b and doc_c have no key agreement to read from until they
    // have merged it. One pass is enough for a new operation of any device: one made by C, for
    // example, reaches A in the fifth call and B in the sixth.
    void sync_all() {
        sync_cgka(*doc_b, *doc_a, b);
        sync_cgka(*doc_c, *doc_a, c);
        sync_cgka(*doc_a, *doc_b, a);
        sync_cgka(*doc_c, *doc_b, c);
        sync_cgka(*doc_a, *doc_c, a);
        sync_cgka(*doc_b, *doc_c, b);
    }
};

TEST(DocumentContent, ThreeMembersReadEachOther) {
    ThreeMembers t;
    EXPECT_EQ(t.doc_b->id(), t.doc_a->id());
    EXPECT_EQ(t.doc_b->content_heads(), std::set<ContentRef>{ref(1)});
    struct Writer {
        std::shared_ptr<Document> doc;
        const Device* dev;
    };
    const Writer writers[] = {{t.doc_a, &t.a}, {t.doc_b, &t.b}, {t.doc_c, &t.c}};
    // Content references start at 10, away from the initial head ref(1), and go up by one per
    // writer: 10, 11, 12.
    std::uint8_t n = 10;
    for (const auto& w : writers) {
        const Bytes plain = text("notes of " + w.dev->id().to_hex().substr(0, 8));
        const auto sealed = w.doc->try_encrypt_content_keyed(ref(n), plain, {ref(1)}, w.dev->signer());
        ++n;
        // Sealing may have made a key update first. The readers need that operation to derive the
        // epoch's key, so it is delivered before they try to open the content.
        t.sync_all();
        for (const auto& reader : writers) {
            EXPECT_EQ(reader.doc->try_decrypt_content(sealed.encrypted), plain);
        }
        // Sealing is deterministic for the same content in the same epoch.
        const auto again = w.doc->try_encrypt_content_keyed(sealed.encrypted.content_ref, plain, {ref(1)},
                                                           w.dev->signer());
        // A second update would start another epoch with another key, and the ciphertexts could
        // then not be equal. Its absence is therefore checked before the bytes are compared.
        EXPECT_FALSE(again.update_op);
        EXPECT_EQ(again.encrypted.ciphertext, sealed.encrypted.ciphertext);
    }
}

TEST(DocumentContent, AlteredRecordsDoNotOpen) {
    ThreeMembers t;
    const auto sealed = t.doc_a->try_encrypt_content_keyed(ref(20), text("the abstract"), {ref(1), ref(2)}, t.a.signer());
    t.sync_all();
    // The untouched record has to open first; otherwise the failures below would prove nothing
    // about the alterations.
    ASSERT_EQ(t.doc_b->try_decrypt_content(sealed.encrypted), text("the abstract"));
    const struct {
        const char* name;
        void (*alter)(EncryptedContent&);
    } cases[] = {
        {"ciphertext", [](EncryptedContent& e) { e.ciphertext[3] ^= 1; }},
        {"tag", [](EncryptedContent& e) { e.ciphertext.back() ^= 0x80; }},
        {"content reference", [](EncryptedContent& e) { e.content_ref[0] ^= 1; }},
        {"predecessor references", [](EncryptedContent& e) { e.pred_refs.raw[31] ^= 1; }},
        {"nonce", [](EncryptedContent& e) { e.nonce.bytes[0] ^= 1; }},
    };
    // Each alteration leaves the two hashes that name the epoch as they were, so the epoch is
    // still found and the failure comes from opening the sealed bytes. That is why the message is
    // the decryption error and not "Key not found".
    for (const auto& c : cases) {
        // A new copy for each case, so that one alteration does not carry over into the next.
        EncryptedContent e = sealed.encrypted;
        c.alter(e);
        EXPECT_EQ(error_of([&] { t.doc_b->try_decrypt_content(e); }), "Decryption error: aead::Error") << c.name;
    }
    // An epoch nobody knows: no key, and no reason given.
    EncryptedContent unknown = sealed.encrypted;
    // Here the ciphertext is intact and only the names of the epoch's key and update change, so
    // the lookup fails before there is anything to open.
    unknown.pcs_key_hash.raw[0] ^= 1;
    unknown.pcs_update_op_hash.raw[0] ^= 1;
    EXPECT_EQ(error_of([&] { t.doc_b->try_decrypt_content(unknown); }), "Key not found");
}

TEST(DocumentContent, ARemovedMemberReadsOldContentButNotNew) {
    ThreeMembers t;
    const auto old_seen = t.doc_a->try_encrypt_content_keyed(ref(30), text("before"), {}, t.a.signer());
    t.sync_all();
    ASSERT_EQ(t.doc_c->try_decrypt_content(old_seen.encrypted), text("before"));
    // C receives the key-agreement operations for this item but does not open it until after its
    // removal. That separates having been a member of the epoch from having already read the
    // content.
    const auto old_unseen = t.doc_b->try_encrypt_content_keyed(ref(31), text("also before"), {}, t.b.signer());
    t.sync_all();

    const auto revoked = t.doc_a->revoke_member(t.c.id(), false, t.a.signer(), {});
    ASSERT_EQ(revoked.revocations.size(), 1u);
    // One operation is enough because C has a single leaf and did not make the document. Had the
    // document's maker been revoked, the document's own leaf would have gone as well.
    ASSERT_EQ(revoked.cgka_ops.size(), 1u);
    EXPECT_TRUE(revoked.cgka_ops[0]->payload().is_remove());
    // The replicas learn of the revocation before the Remove and the update reach them, so they
    // judge those operations by the same membership as A does.
    for (const auto& doc : {t.doc_b, t.doc_c}) doc->group().receive_revocation(revoked.revocations[0]);

    // The first content after the removal is sealed under a fresh epoch.
    const auto fresh = t.doc_a->try_encrypt_content_keyed(ref(32), text("after"), {}, t.a.signer());
    // The removal left the key agreement without a current key, so sealing had to update first and
    // hands that operation back for delivery. The record names it by digest, which ties the
    // content to the epoch it started.
    ASSERT_TRUE(fresh.update_op);
    EXPECT_TRUE((*fresh.update_op)->payload().is_update());
    EXPECT_EQ(fresh.encrypted.pcs_update_op_hash, (*fresh.update_op)->digest());
    sync_cgka(*t.doc_b, *t.doc_a, t.b);
    // C is given the removal and the new update like any other member. Its failure to open the new
    // content therefore comes from having lost its leaf, not from lacking the operations.
    sync_cgka(*t.doc_c, *t.doc_a, t.c);

    EXPECT_EQ(t.doc_b->try_decrypt_content(fresh.encrypted), text("after"));
    EXPECT_EQ(error_of([&] { t.doc_c->try_decrypt_content(fresh.encrypted); }), "Key not found");
    EXPECT_EQ(t.doc_c->try_decrypt_content(old_seen.encrypted), text("before"));
    EXPECT_EQ(t.doc_c->try_decrypt_content(old_unseen.encrypted), text("also before"));
    EXPECT_FALSE(t.doc_a->cgka()->tree.is_member(t.c.id()));
    EXPECT_EQ(t.doc_a->group().members().count(t.c.id()), 0u);
}

TEST(DocumentLifecycle, GenerationAndADocumentWithoutKeyAgreement) {
    Device a;
    Stores s;
    Document doc = Document::generate({a.self()}, {ref(1)}, s, a.signer());
    // The document's own Add, the active agent's individual, the update.
    EXPECT_EQ(doc.cgka()->ops_graph.ops().size(), 3u);
    EXPECT_EQ(doc.cgka()->owner_id, doc.id());
    EXPECT_TRUE(doc.cgka()->tree.is_member(a.id()));
    EXPECT_FALSE(doc.cgka()->tree.is_member(public_id()));
    EXPECT_EQ(doc.group().members().at(a.id()).front()->payload().after_content.at(doc.id()),
              std::vector<ContentRef>{ref(1)});

    // Adding without relevant documents: after_content holds the document's own (empty)
    // entry. A relay member gets no key.
    const Person relay;
    const auto r = doc.add_member(relay.agent(), Access::Relay, a.signer(), {});
    EXPECT_TRUE(r.cgka_ops.empty());
    EXPECT_EQ(r.delegation->payload().after_content, (AfterContent{{doc.id(), {}}}));
    EXPECT_FALSE(doc.cgka()->tree.is_member(relay.id()));
    // Adding the same individual twice adds one leaf.
    const Person p;
    EXPECT_EQ(doc.add_member(p.agent(), Access::Read, a.signer(), {}).cgka_ops.size(), 1u);
    EXPECT_EQ(doc.add_member(p.agent(), Access::Edit, a.signer(), {}).cgka_ops.size(), 0u);

    // An individual with no prekey left gets its delegation but no leaf, and the others of
    // the same call still get theirs.
    Person spent;
    // The first rotation replaces `first` with 0x77 and the second replaces 0x77 with `first`. A
    // prekey once rotated away does not come back, so both are retired and the set is empty. This
    // relies on the person starting with a single prekey, which the assertion below confirms.
    const ShareKey first = *spent.individual->prekeys().begin();
    spent.individual->receive_prekey_op(rotate_op(spent.key, first, share_key_of_byte(0x77)));
    spent.individual->receive_prekey_op(rotate_op(spent.key, share_key_of_byte(0x77), first));
    ASSERT_TRUE(spent.individual->prekeys().empty());
    Person fine;
    TestGroup both(s, {spent.agent(), fine.agent()});
    const auto added = doc.add_member(both.agent(), Access::Read, a.signer(), {});
    ASSERT_EQ(added.cgka_ops.size(), 1u);
    EXPECT_EQ(added.cgka_ops[0]->payload().member_id(), fine.id());
    EXPECT_FALSE(doc.cgka()->tree.is_member(spent.id()));
    EXPECT_EQ(pick_individual_prekeys(both.agent(), doc.id()).size(), 1u);

    Document learnt = Document::from_group(Group::from_head(r.delegation, Stores{}), {ref(1)});
    EXPECT_FALSE(learnt.cgka());
    // The same missing key agreement surfaces differently by entry point: sealing and updating
    // wrap the cause in their own message, opening reports only that no key was found, and
    // removing a member passes the key agreement's error through unchanged.
    EXPECT_EQ(error_of([&] { learnt.try_encrypt_content_keyed(ref(2), text("x"), {}, a.signer()); }),
              "Failed to make app secret: Cgka is not initialized");
    EXPECT_EQ(error_of([&] { learnt.pcs_update(a.signer()); }), "Unable to PCS update: Cgka is not initialized");
    EXPECT_EQ(error_of([&] { learnt.try_decrypt_content(EncryptedContent{}); }), "Key not found");
    EXPECT_EQ(error_of([&] { learnt.remove_cgka_member(p.id(), a.signer()); }), "Cgka is not initialized");

    const auto& graph = doc.cgka()->ops_graph;
    const auto epochs = graph.topsort_epochs(graph.heads());
    // The first operation in topological order is the one without predecessors: the document's own
    // Add, from which a key agreement can start.
    const SharedOperation init = epochs.front().front();
    SharedOperation update, later_add;
    // Any operation of the right kind will do, so the loop simply keeps the last one it meets. An
    // Add with predecessors cannot be the initial one.
    for (const auto& [d, op] : graph.ops()) {
        if (op->payload().is_update()) update = op;
        if (op->payload().is_add() && !op->payload().predecessors().empty()) later_add = op;
    }
    EXPECT_EQ(error_of([&] { learnt.merge_cgka_invite_op(later_add, ShareSecretKey::generate()); }),
              "Cgka is not initialized");
    EXPECT_EQ(error_of([&] { learnt.merge_cgka_op(update); }), "Expected CgkaOperation::Add for initial operation");
    EXPECT_EQ(error_of([&] { learnt.merge_cgka_op(later_add); }), "Operation was not received in causal order");
    EXPECT_FALSE(learnt.cgka());
    // The refusals above must leave the copy without a key agreement, or this Add would no longer
    // be the one that starts it. The first merge returns true because the operation is new; the
    // repeat returns false and the single leaf stays.
    EXPECT_TRUE(learnt.merge_cgka_op(init));
    EXPECT_FALSE(learnt.merge_cgka_op(init));
    EXPECT_EQ(learnt.cgka()->tree.member_count(), 1u);
    EXPECT_EQ(error_of([&] { learnt.merge_cgka_invite_op(update, ShareSecretKey::generate()); }),
              "Expected CgkaOperation::Add for invite");
}

// Signs any payload with the given key without consulting a key agreement. The signature is valid,
// so a refusal of such an operation comes from the rules on who may make it.
SharedOperation signed_op(const Signer& by, CgkaOperation op) {
    return std::make_shared<const norvex::quorrim::SignedOperation>(norvex::mintrel_crypto::sign_record(by, std::move(op)));
}

// Hand-made operations after `heads`, for checks that look only at who may make them.
struct OpMaker {
    DocumentId doc;
    std::vector<norvex::quorrim::OperationDigest> heads;
    ShareKey k = share_key_of_byte(0x42);

    SharedOperation add(const Signer& by, const Identifier& member) const {
        return signed_op(by, CgkaOperation{CgkaAdd{member, k, 9, heads, {}, doc}});
    }
    SharedOperation remove(const Signer& by, const Identifier& member) const {
        return signed_op(by, CgkaOperation{CgkaRemove{member, 1, {}, heads, doc}});
    }
    SharedOperation update(const Signer& by, const Identifier& leaf) const {
        return signed_op(by, CgkaOperation{CgkaUpdate{leaf, PathChange{leaf, 0, NodeKey::single(k), {}, {}}, heads, doc}});
    }
    // An update of the signer's own leaf built on `after`.
    SharedOperation follow(const Signer& by, const SharedOperation& after) const {
        // `after` is the only predecessor, which is what makes a batch list this operation among
        // the followers of `after`. An update of one's own leaf needs no more than membership, so
        // the signer's access alone decides whether it vouches for `after`.
        const Identifier leaf = id_of(by);
        return signed_op(by, CgkaOperation{CgkaUpdate{leaf, PathChange{leaf, 0, NodeKey::single(k), {}, {}},
                                                      {after->digest()}, doc}});
    }
};

TEST(DocumentKeyAgreement, ReceivedOperationsNeedTheIssuersAccess) {
    Device a;
    Stores s;
    Document doc = Document::generate({a.self()}, {ref(1)}, s, a.signer());
    // `stranger` gets no delegation at all, while `later` gets Read. An Add naming `later` thus
    // passes the check on the added member, and the outcome depends on the issuer.
    const Person editor, reader, stranger, later;
    doc.add_member(editor.agent(), Access::Edit, a.signer(), {});
    doc.add_member(reader.agent(), Access::Read, a.signer(), {});
    doc.add_member(later.agent(), Access::Read, a.signer(), {});
    const DocumentId id = doc.id();
    const auto heads = doc.cgka()->ops_graph.heads_list(doc.cgka()->ops_graph.heads());
    const OpMaker make{id, heads};
    const ShareKey k = make.k;
    auto add = [&](const Signer& by, const Identifier& member) { return make.add(by, member); };
    auto remove = [&](const Signer& by, const Identifier& member) { return make.remove(by, member); };
    auto update = [&](const Signer& by, const Identifier& leaf) { return make.update(by, leaf); };
    const std::string refused = "Key-agreement operation not authorized: ";
    const auto foreign = signed_op(editor.key, CgkaOperation{CgkaRemove{reader.id(), 1, {}, heads, id_of(key_from_byte(3))}});
    const auto genuine = add(editor.key, later.id());
    // Takes the issuer and signature of a genuine Add but names the stranger in the payload. The
    // stranger holds no delegation either, so the expected signature error also shows that the
    // signature is checked before access.
    const SharedOperation forged = std::make_shared<const norvex::quorrim::SignedOperation>(
        CgkaOperation{CgkaAdd{stranger.id(), k, 9, heads, {}, id}}, genuine->issuer(), genuine->signature());
    const struct {
        const char* name;
        SharedOperation op;
        std::string error;
    } cases[] = {
        {"an editor adds a member", add(editor.key, later.id()), ""},
        {"a reader adds a member", add(reader.key, later.id()), refused + "adding needs Edit or Admin"},
        {"a stranger adds itself", add(stranger.key, stranger.id()), refused + "adding needs Edit or Admin"},
        {"an editor adds someone without a delegation", add(editor.key, stranger.id()),
         refused + "the added member holds no delegation to the document"},
        {"an editor removes a member", remove(editor.key, reader.id()), ""},
        {"a reader removes a member", remove(reader.key, editor.id()), refused + "removing needs Edit or Admin"},
        {"a reader updates its own leaf", update(reader.key, reader.id()), ""},
        {"a reader updates another's leaf", update(reader.key, editor.id()), refused + "an update is for the issuer's own leaf"},
        {"an editor updates another's leaf", update(editor.key, reader.id()), refused + "an update is for the issuer's own leaf"},
        {"an editor updates the document's leaf", update(editor.key, id), ""},
        {"a reader updates the document's leaf", update(reader.key, id), refused + "an update is for the issuer's own leaf"},
        {"a stranger updates its own leaf", update(stranger.key, stranger.id()), refused + "an update is for the issuer's own leaf"},
        {"an operation of another document", foreign, refused + "it belongs to another document"},
        {"a signature over other bytes", forged, "Signature verification failed: the signature does not match the issuer's key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { doc.check_received_cgka_op(*c.op); }), c.error) << c.name;
    }
    // A refused operation leaves the key agreement as it was.
    const auto ops_before = doc.cgka()->ops_graph.ops().size();
    EXPECT_NE(error_of([&] { doc.merge_cgka_op(add(reader.key, later.id())); }), "");
    EXPECT_EQ(doc.cgka()->ops_graph.ops().size(), ops_before);
}

TEST(DocumentKeyAgreement, AnEditorWhoLostAccessNoLongerChangesWhoCanRead) {
    ThreeMembers t;
    // While still an editor, B adds a reader, and A takes both the delegation and the Add.
    const Person p;
    // B's delegation and Add are made on B's own copy. A has to receive the delegation before the
    // sync, or it would refuse the Add of someone it knows no delegation for.
    const auto by_b = t.doc_b->add_member(p.agent(), Access::Read, t.b.signer(), {});
    ASSERT_EQ(by_b.cgka_ops.size(), 1u);
    t.doc_a->group().receive_delegation(by_b.delegation);
    sync_cgka(*t.doc_a, *t.doc_b, t.a);
    // Then A revokes B (keeping B's reader) and demotes C to Read.
    t.doc_a->revoke_member(t.b.id(), true, t.a.signer(), {});
    t.doc_a->revoke_member(t.c.id(), false, t.a.signer(), {});
    // Lowering access takes two steps, a revocation and then a new delegation. C is therefore
    // still a member afterwards and may update its own leaf, while its former Edit rights are
    // gone.
    t.doc_a->add_member(Agent::individual(t.c.id(), t.c.contact()), Access::Read, t.a.signer(), {});
    // The reader's delegation came from B, so it outlives B only because the revocation was asked
    // to reissue dependents. The cases below need this reader as a current member who lacks Edit.
    ASSERT_EQ(t.doc_a->group().transitive_members().at(p.id()).access, Access::Read);

    const Document& doc = *t.doc_a;
    const OpMaker make{doc.id(), doc.cgka()->ops_graph.heads_list(doc.cgka()->ops_graph.heads())};
    const std::string lost_edit =
        "Key-agreement operation not authorized: its issuer no longer holds Edit or Admin and no current editor built on it";
    const std::string lost_member =
        "Key-agreement operation not authorized: its issuer is no longer a member and no current member built on it";
    // Kept in variables because the followers refer to these operations by digest: the case and
    // its followers have to name the very same operation.
    const auto b_removes = make.remove(t.b.signer(), t.a.id());
    const auto b_updates = make.update(t.b.signer(), t.b.id());
    const auto reader_follows = make.follow(p.key, b_removes);
    const auto admin_follows = make.follow(t.a.signer(), b_removes);
    // Joins the reader's payload to the admin's issuer and signature. It does follow B's removal,
    // but the signature does not match these bytes, so it must not count as an admin's support.
    const SharedOperation forged_admin = std::make_shared<const norvex::quorrim::SignedOperation>(
        reader_follows->payload(), admin_follows->issuer(), admin_follows->signature());
    // What follows an operation in the batch it came with shows that it came first, but only
    // when someone who now holds the access it needs signed that.
    const struct {
        const char* name;
        SharedOperation op;
        std::vector<SharedOperation> followers;
        std::string error;
    } cases[] = {
        {"a revoked editor adds a member", make.add(t.b.signer(), p.id()), {}, lost_edit},
        {"a revoked editor removes a member", b_removes, {}, lost_edit},
        {"a revoked editor updates the document's leaf", make.update(t.b.signer(), doc.id()), {}, lost_edit},
        {"a revoked editor updates its own leaf", b_updates, {}, lost_member},
        {"a revoked editor removes its own leaf", make.remove(t.b.signer(), t.b.id()), {}, ""},
        {"a revoked editor removes the document's leaf it did not make", make.remove(t.b.signer(), doc.id()), {},
         lost_edit},
        {"a demoted editor adds a member", make.add(t.c.signer(), p.id()), {}, lost_edit},
        {"a demoted editor removes a member", make.remove(t.c.signer(), t.a.id()), {}, lost_edit},
        {"a demoted editor updates the document's leaf", make.update(t.c.signer(), doc.id()), {}, lost_edit},
        {"a demoted editor updates its own leaf", make.update(t.c.signer(), t.c.id()), {}, ""},
        {"a revoked editor's removal that it built on itself", b_removes, {make.follow(t.b.signer(), b_removes)}, lost_edit},
        {"a revoked editor's removal that a reader built on", b_removes, {reader_follows}, lost_edit},
        {"a revoked editor's removal under a forged admin signature", b_removes, {forged_admin}, lost_edit},
        {"a revoked editor's removal that an admin built on", b_removes, {admin_follows}, ""},
        {"a revoked editor's removal that an admin built on after a reader", b_removes,
         {reader_follows, make.follow(t.a.signer(), reader_follows)}, ""},
        {"a revoked member's own update that a reader built on", b_updates, {make.follow(p.key, b_updates)}, ""},
    };
    for (const auto& c : cases) {
        // A new batch for each case, since several cases share b_removes and would otherwise
        // borrow one another's followers. In the chain case the search goes from b_removes to the
        // reader's update, which lacks Edit, and on to the admin's update, which has it, so the
        // removal is accepted. With the reader's update alone the search ends there and the
        // removal is refused.
        CgkaBatch batch;
        batch.add(c.op);
        for (const auto& f : c.followers) batch.add(f);
        EXPECT_EQ(error_of([&] { doc.check_received_cgka_op(*c.op, &batch); }), c.error) << c.name;
    }

    // B's Add from before its revocation is held already and stays accepted.
    EXPECT_FALSE(t.doc_a->merge_cgka_op(by_b.cgka_ops[0]));
    // A device that learns the whole history afterwards replays it, B's Add included: A's
    // removal of B was built on it.
    Device f;
    const auto to_f = t.doc_a->add_member(Agent::individual(f.id(), f.contact()), Access::Read, t.a.signer(), {});
    Document late = Document::from_group(Group::from_head(to_f.delegation, Stores{}), {ref(1)});
    // These stores were handed to doc_a at generation, so they hold what its group has recorded
    // since, including the delegations that were later revoked. The late copy needs those to see
    // that B once had Edit.
    for (const auto& [d, del] : *t.sa.delegations) late.group().receive_delegation(del);
    for (const auto& [d, r] : t.sa.revocations->by_digest()) late.group().receive_revocation(r);
    // Makes sure that B is not a current member in the late copy. Its Add can then be accepted
    // only because of the operations that follow it in the batch.
    ASSERT_EQ(late.group().transitive_members().count(t.b.id()), 0u);
    sync_cgka(late, *t.doc_a, f);
    // Equal counts mean that the replay lost no operation on the way.
    EXPECT_EQ(late.cgka()->ops_graph.ops().size(), t.doc_a->cgka()->ops_graph.ops().size());
    EXPECT_TRUE(late.cgka()->tree.is_member(p.id()));
    const auto sealed = t.doc_a->try_encrypt_content_keyed(ref(40), text("after the changes"), {}, t.a.signer());
    sync_cgka(late, *t.doc_a, f);
    EXPECT_EQ(late.try_decrypt_content(sealed.encrypted), text("after the changes"));
}

TEST(DocumentKeyAgreement, OnlyAnExplicitlyPublicDocumentIsReadableByEveryone) {
    for (const bool is_public : {false, true}) {
        Device a;
        Stores s;
        std::vector<Agent> parents{a.self()};
        if (is_public) parents.push_back(Agent::individual(public_id(), std::make_shared<Individual>(public_individual())));
        Document doc = Document::generate(parents, {ref(1)}, s, a.signer());
        EXPECT_EQ(doc.cgka()->tree.is_member(public_id()), is_public);
        const auto sealed = doc.try_encrypt_content_keyed(ref(5), text("open notes"), {}, a.signer());

        // Any other device, holding only the well-known secret, following the history.
        Document outsider = Document::from_group(Group::from_head(doc.group().members().at(a.id()).front(), Stores{}), {ref(1)});
        // The delegations go in first, since each Add merged below is accepted only if its member
        // holds one here.
        for (const auto& [id, list] : doc.group().members()) {
            for (const auto& d : list) outsider.group().receive_delegation(d);
        }
        const auto& graph = doc.cgka()->ops_graph;
        for (const auto& epoch : graph.topsort_epochs(graph.heads())) {
            // No batch is passed: the issuers in this history still hold their access, so no
            // operation needs a later one to vouch for it. The outsider has no invitation of its
            // own, so the ordinary merge is used throughout.
            for (const auto& op : epoch) outsider.merge_cgka_op(op);
        }
        // The new owner is a throwaway identity without a leaf of its own. The same is done in
        // both rounds, so what differs is whether the public individual has a leaf in the tree.
        outsider.hand_cgka_to(id_of(Signer::generate()));
        if (is_public) {
            EXPECT_EQ(outsider.try_decrypt_content(sealed.encrypted), text("open notes"));
        } else {
            EXPECT_EQ(error_of([&] { outsider.try_decrypt_content(sealed.encrypted); }), "Key not found");
        }
    }
    // Into a private document even an admin cannot add the public individual without a
    // delegation to it.
    Device a;
    Stores s;
    Document doc = Document::generate({a.self()}, {ref(1)}, s, a.signer());
    const auto heads = doc.cgka()->ops_graph.heads_list(doc.cgka()->ops_graph.heads());
    // The signer is the document's admin and the predecessors are current, so the refusal can only
    // come from the rule about the added member.
    const auto add_public = signed_op(a.signer(), CgkaOperation{CgkaAdd{public_id(), public_share_key(), 2, heads, {}, doc.id()}});
    EXPECT_EQ(error_of([&] { doc.merge_cgka_op(add_public); }),
              "Key-agreement operation not authorized: the added member holds no delegation to the document");
}

}  // namespace
