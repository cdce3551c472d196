/*
 * Checks the key-agreement state in two ways: randomised runs over several simulated devices, and
 * small fixed scenarios that each pin down a few rules. In the randomised runs a shared log
 * collects the operations the devices make, and each device then draws from it in a random causal
 * order, after which trees and root secrets are compared. The fixed scenarios copy one state,
 * change the copies independently to get concurrent operations, and bring those together by a
 * merge or an epoch replay. A device must take over its copy when its own invitation arrives,
 * because later operations are read with its secret.
 */
#include "quorrim/cgka.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quorrim/test_helpers.hpp"

namespace {

using namespace norvex::quorrim;
using namespace norvex::quorrim::testing;
using K = CgkaError::Kind;

// One device: its member keys and its copy of the document's key agreement.
struct Peer {
    Member m;
    // Empty until the initial Add has been merged. Dereferencing it earlier is invalid, so the
    // callers below test it first or sync beforehand.
    std::optional<Cgka> slot;
    // Set by the test when some other device removes this one. It is the only case in which
    // sync_all accepts a CgkaError.
    bool removed = false;
};

// Delivers an operation the way the engine does: a member's own invitation first hands the
// state to that member with its prekey secret.
void deliver(Peer& p, const DocumentId& doc, const SharedOperation& op) {
    // The hand-over below must run once only. Delivering the same invitation again would put the
    // prekey back as owner secret on a state that has moved on.
    if (p.slot && p.slot->ops_graph.contains(op->digest())) return;
    // The initial Add arrives while the slot is still empty, so it skips this branch and the merge
    // builds the state from it.
    if (const auto* a = std::get_if<CgkaAdd>(&op->payload().op); a != nullptr && a->member_id == p.m.id && p.slot) {
        // The secrets already in the state are kept and the prekey is put beside them. The Add
        // names the matching share key, so this must happen before the Add is merged and later
        // updates are read.
        auto keys = p.slot->owner_secret_keys;
        keys.insert_or_assign(p.m.share_key, p.m.prekey);
        p.slot = p.slot->with_new_owner(p.m.id, std::move(keys));
    }
    merge_concurrent_operation(p.slot, doc, op);
}

// A group of devices with one shared operation log. Changes touch only the acting device's copy
// and the log; the others learn of them in sync_all, so changes made between two syncs are
// concurrent.
class Simulation {
public:
    // Device 0 creates the document, invites the others one after another and then updates, so
    // that the root holds a secret. Only device 0 has a state until sync_all hands the log round.
    Simulation(std::size_t members, std::uint64_t seed) : rng_(seed) {
        peers_.resize(members);
        peers_[0].slot = creator_state(peers_[0].m, doc_);
        log_.push_back(peers_[0].slot->init_add_op);
        for (std::size_t i = 1; i < members; ++i) record(*peers_[0].slot->add(peers_[i].m.id, peers_[i].m.share_key, peers_[0].m.signer));
        update(0);
        sync_all();
    }

    DocumentId doc_ = random_id();
    std::vector<Peer> peers_;
    // Holds what sync_all can deliver. An operation that is made but not recorded here never
    // reaches the other devices, and whatever is built on it never becomes ready.
    std::vector<SharedOperation> log_;
    std::mt19937_64 rng_;

    void record(const SharedOperation& op) { log_.push_back(op); }

    // Gives device i a new key pair, stores it in its member record and makes an Update with it.
    // The device needs a state already, and the returned key is what the others should derive
    // after the next sync.
    PcsKey update(std::size_t i) {
        Peer& p = peers_[i];
        p.m.prekey = ShareSecretKey::generate();
        p.m.share_key = p.m.prekey.share_key();
        auto [pcs, op] = p.slot->update(p.m.share_key, p.m.prekey, p.m.signer);
        record(op);
        return pcs;
    }

    // Every peer receives every operation it lacks, in a random order that respects causality.
    void sync_all() {
        for (auto& p : peers_) {
            std::vector<SharedOperation> todo;
            for (const auto& op : log_) {
                // What a device lacks is worked out from its own graph, so repeated syncs deliver
                // only the newer operations, and a device's own changes are skipped.
                if (!p.slot || !p.slot->ops_graph.contains(op->digest())) todo.push_back(op);
            }
            while (!todo.empty()) {
                std::vector<std::size_t> ready;
                for (std::size_t k = 0; k < todo.size(); ++k) {
                    // For an operation without predecessors all_of is true even with no state,
                    // which lets the initial Add in first. Any other operation waits until the
                    // graph holds each of its predecessors.
                    const auto& preds = todo[k]->payload().predecessors();
                    const bool ok = std::all_of(preds.begin(), preds.end(), [&](const OperationDigest& d) {
                        return p.slot && p.slot->ops_graph.contains(d);
                    });
                    if (ok && (p.slot || todo[k]->payload().predecessors().empty())) ready.push_back(k);
                }
                // An empty list would mean a log with a causal gap. Stopping here also keeps the
                // modulo below from dividing by zero.
                ASSERT_FALSE(ready.empty());
                const std::size_t pick = ready[rng_() % ready.size()];
                try {
                    deliver(p, doc_, todo[pick]);
                } catch (const CgkaError& e) {
                    // A removed member cannot read the tree any more, so it cannot replay.
                    ASSERT_TRUE(p.removed) << e.what();
                    // The rest of this device's list is given up, since later operations may build
                    // on the one that failed. The next sync starts again from the log.
                    break;
                }
                todo.erase(todo.begin() + static_cast<std::ptrdiff_t>(pick));
            }
        }
    }
};

// Runs groups of 2 to 8 members with three seeds each. Each run has a round of concurrent changes,
// a full sync with replay, and one further Update that must give the remaining members a common
// key.
TEST(CgkaSimulation, MembersAgreeOnTreeAndSecretAfterConcurrentChanges) {
    for (std::size_t n = 2; n <= 8; ++n) {
        for (std::uint64_t seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(::testing::Message() << n << " members, seed " << seed);
            // The seed differs for each pair, for instance 302 for three members and seed 2. It
            // steers the choice of actors, actions and delivery order.
            Simulation sim(n, n * 100 + seed);
            // Everyone holds the creator's latest key.
            for (auto& p : sim.peers_) {
                ASSERT_TRUE(p.slot);
                EXPECT_TRUE(p.slot->tree_secret() == sim.peers_[0].slot->tree_secret());
            }

            // A round of concurrent changes made without seeing one another: some members
            // update, one adds a newcomer, one removes a member, sometimes two remove the same.
            std::vector<std::size_t> actors;
            for (std::size_t i = 0; i < n; ++i) actors.push_back(i);
            std::shuffle(actors.begin(), actors.end(), sim.rng_);
            // At least two devices act, so there is real concurrency: two of three, or five of
            // eight.
            actors.resize(std::max<std::size_t>(2, n / 2 + 1));
            // The first removal fixes the victim and later removers reuse it, so a round removes
            // at most one member, possibly more than once.
            std::size_t victim = n;  // none
            for (std::size_t k = 0; k < actors.size(); ++k) {
                const std::size_t i = actors[k];
                const int action = static_cast<int>(sim.rng_() % 3);
                // The draw is made in either case, but a group of two only updates, so it never
                // shrinks to a single member or gains a newcomer.
                if (action == 0 || n == 2) {
                    sim.update(i);
                } else if (action == 1) {
                    sim.peers_.push_back(Peer{});
                    // Both references are taken after push_back, which may move the vector's
                    // elements and would leave earlier references dangling.
                    Peer& newcomer = sim.peers_.back();
                    Peer& adder = sim.peers_[i];
                    sim.record(*adder.slot->add(newcomer.m.id, newcomer.m.share_key, adder.m.signer));
                } else {
                    // The victim is the next actor in shuffled order. With actors 3, 0, 5 and
                    // device 0 removing, it is device 5. A victim may therefore have made a change
                    // of its own in the same round, which is the harder case to merge.
                    if (victim == n) victim = actors[(k + 1) % actors.size()] == i ? (i + 1) % n : actors[(k + 1) % actors.size()];
                    // A device whose turn comes after it was chosen as victim updates instead of
                    // removing itself. It has not seen its removal yet, so the Update is
                    // concurrent with it.
                    if (victim == i) {
                        sim.update(i);
                        continue;
                    }
                    Peer& remover = sim.peers_[i];
                    if (auto op = remover.slot->remove(sim.peers_[victim].m.id, remover.m.signer)) sim.record(*op);
                    sim.peers_[victim].removed = true;
                }
            }
            sim.sync_all();

            // Replaying the same operations gives every member the same tree, byte for byte.
            std::vector<std::vector<std::uint8_t>> trees;
            for (auto& p : sim.peers_) {
                if (p.removed) continue;
                // Merging may have applied some operations at once and left others waiting,
                // depending on the delivery order. The rebuild replays the graph, so only after it
                // can the trees be compared byte for byte.
                p.slot->rebuild_cgka();
                trees.push_back(tree_bytes(p.slot->tree));
            }
            for (const auto& t : trees) EXPECT_EQ(t, trees[0]);

            // A member that follows everything updates; every remaining member derives its key.
            std::size_t updater = 0;
            while (sim.peers_[updater].removed) ++updater;
            const PcsKey fresh = sim.update(updater);
            sim.sync_all();
            for (auto& p : sim.peers_) {
                if (p.removed) {
                    // The removed member holds nothing that opens the new root.
                    if (p.slot) {
                        // Two outcomes pass: tree_secret throws by itself, or it yields a secret
                        // that differs from the fresh key and the explicit throw satisfies the
                        // macro. Only the exception type is checked, not its kind.
                        EXPECT_THROW(
                            {
                                auto s = p.slot->tree_secret();
                                EXPECT_FALSE(PcsKey(s) == fresh);
                                throw CgkaError(K::NoRootKey);
                            },
                            CgkaError);
                    }
                    continue;
                }
                EXPECT_EQ(tree_bytes(p.slot->tree), tree_bytes(sim.peers_[updater].slot->tree));
                EXPECT_TRUE(PcsKey(p.slot->tree_secret()) == fresh);
            }
        }
    }
}

// Starts each test with a document whose only member is a, held in state. Tests copy state to fork
// the history, and with_new_owner turns a copy into another member's view.
class CgkaFixture : public ::testing::Test {
protected:
    DocumentId doc = random_id();
    Member a, b, c;
    // Must stay below doc and a: members are initialised in declaration order and this one reads
    // both.
    Cgka state = creator_state(a, doc);

    // Changes s and returns the signed Add. The optional is dereferenced unchecked, so who must
    // not be a member of s yet.
    SharedOperation add(Cgka& s, const Member& by, const Member& who) { return *s.add(who.id, who.share_key, by.signer); }
};

TEST_F(CgkaFixture, ApplyingIsIdempotentAndFailedRemovesAreNotRecorded) {
    Cgka other = state;
    const auto op = add(state, a, b);
    other.apply_operation(op);
    const auto before = tree_bytes(other.tree);
    other.apply_operation(op);
    EXPECT_EQ(tree_bytes(other.tree), before);
    EXPECT_EQ(tree_bytes(other.tree), tree_bytes(state.tree));

    // Signed by a real member and placed after the known Add, but it removes c, who never joined.
    // The refusal must leave the graph without it, or a later replay would meet it again.
    const auto bogus = std::make_shared<const SignedOperation>(norvex::mintrel_crypto::sign_record(
        a.signer, CgkaOperation{CgkaRemove{c.id, 1, {}, {op->digest()}, doc}}));
    EXPECT_EQ(error_kind([&] { other.apply_operation(bogus); }), K::IdentifierNotFound);
    EXPECT_FALSE(other.ops_graph.contains(bogus->digest()));
}

TEST_F(CgkaFixture, ConcurrentAddsLandInIdOrderWhateverTheOrderApplied) {
    add(state, a, b);
    // Each Add is made on its own copy, so neither knows of the other and both aim for the first
    // leaf after a and b.
    Cgka x_side = state, y_side = state;
    Member x, y;
    const auto ox = add(x_side, a, x);
    const auto oy = add(y_side, b, y);
    Cgka one = state, two = state;
    one.apply_epochs({{ox, oy}});
    two.apply_epochs({{oy, ox}});
    EXPECT_EQ(tree_bytes(one.tree), tree_bytes(two.tree));
    const auto low = std::min(x.id, y.id);
    // Leaves 0 and 1 belong to a and b, so the newcomers share out 2 and 3, the lower id first.
    EXPECT_EQ(one.tree.leaf_index_for_id(low), 2u);
    EXPECT_EQ(one.tree.leaf_index_for_id(std::max(x.id, y.id)), 3u);
}

TEST_F(CgkaFixture, ConcurrentRemoveAndUpdateLeaveTheRemovedPathBlank) {
    add(state, a, b);
    add(state, a, c);
    state.update(a.share_key, a.prekey, a.signer);
    Cgka remover = state, updater = state.with_new_owner(c.id, {{c.share_key, c.prekey}});
    const auto rm = *remover.remove(c.id, a.signer);
    auto fresh = ShareSecretKey::generate();
    const auto up = updater.update(fresh.share_key(), fresh, c.signer).second;
    // In either order the removal must win: if the Update were applied last and refilled the path,
    // keys chosen by the removed member would stay in the tree.
    for (const auto& order : {Epoch{rm, up}, Epoch{up, rm}}) {
        Cgka s = state;
        s.apply_epochs({order});
        EXPECT_FALSE(s.tree.leaves()[2].has_value());
        for (auto j : s.tree.direct_path(TreeNodeIndex::leaf(2))) EXPECT_FALSE(s.tree.inner_nodes()[j].has_value());
    }
}

TEST_F(CgkaFixture, RebuildOwnerChangeAndPcsKeyRecords) {
    add(state, a, b);
    state.update(a.share_key, a.prekey, a.signer);
    // Two unmerged heads: the rebuild records no PCS key.
    Cgka b_side = state.with_new_owner(b.id, {{b.share_key, b.prekey}});
    std::optional<Cgka> a_side = state;
    auto fa = ShareSecretKey::generate(), fb = ShareSecretKey::generate();
    a_side->update(fa.share_key(), fa, a.signer);
    const auto ub = b_side.update(fb.share_key(), fb, b.signer).second;
    // Both updates start from the same state, so neither is a predecessor of the other and the
    // graph keeps two heads.
    merge_concurrent_operation(a_side, doc, ub);
    EXPECT_EQ(a_side->ops_graph.heads().size(), 2u);
    const auto keys_before = a_side->pcs_keys.size();
    a_side->rebuild_cgka();
    EXPECT_EQ(a_side->pcs_keys.size(), keys_before);
    EXPECT_FALSE(a_side->tree.has_root_key());  // both updates' versions sit at the root

    // A new owner keeps tree, graph and PCS keys, and only its own secrets.
    const Cgka c_view = state.with_new_owner(c.id, {{c.share_key, c.prekey}});
    EXPECT_EQ(c_view.tree, state.tree);
    EXPECT_EQ(c_view.pcs_keys.size(), state.pcs_keys.size());
    EXPECT_EQ(c_view.owner_id, c.id);
    EXPECT_EQ(c_view.owner_secret_keys.size(), 1u);

    // Recording the same key twice keeps one entry with the later operation.
    const PcsKey k(ShareSecretKey::generate());
    state.insert_pcs_key(k, digest_of_byte(1));
    const auto n = state.pcs_keys.size();
    state.insert_pcs_key(k, digest_of_byte(2));
    EXPECT_EQ(state.pcs_keys.size(), n);
    EXPECT_EQ(state.pcs_key_ops.at(k.digest()), digest_of_byte(2));
}

TEST_F(CgkaFixture, MergePolicyForReceivedOperations) {
    std::optional<Cgka> empty;
    const auto first_remove = std::make_shared<const SignedOperation>(
        norvex::mintrel_crypto::sign_record(a.signer, CgkaOperation{CgkaRemove{b.id, 0, {}, {}, doc}}));
    EXPECT_EQ(error_kind([&] { merge_concurrent_operation(empty, doc, first_remove); }), K::UnexpectedInitialOperation);

    const auto add_b = add(state, a, b);
    const auto add_c = add(state, a, c);
    std::optional<Cgka> slot;
    EXPECT_TRUE(merge_concurrent_operation(slot, doc, state.init_add_op));
    // The Add of c was made after the Add of b, so it names an operation this slot lacks. It is
    // refused here and accepted once b's Add is in.
    EXPECT_EQ(error_kind([&] { merge_concurrent_operation(slot, doc, add_c); }), K::OutOfOrderOperation);
    EXPECT_TRUE(merge_concurrent_operation(slot, doc, add_b));
    EXPECT_FALSE(merge_concurrent_operation(slot, doc, add_b));  // already known: no change
    EXPECT_TRUE(merge_concurrent_operation(slot, doc, add_c));

    // Operations concurrent with the local head: an Update applies at once, a Remove waits
    // for the next rebuild, and an Update while one is pending waits too.
    Cgka base = *slot;
    Cgka b_view = base.with_new_owner(b.id, {{b.share_key, b.prekey}});
    Cgka c_view = base.with_new_owner(c.id, {{c.share_key, c.prekey}});
    auto fa = ShareSecretKey::generate();
    // This slot was built by merging and not by creator_state, so a's secret and id are put in by
    // hand before it can update as a.
    slot->owner_secret_keys.insert_or_assign(a.share_key, a.prekey);
    slot->owner_id = a.id;
    slot->update(fa.share_key(), fa, a.signer);
    auto fb = ShareSecretKey::generate();
    const auto ub = b_view.update(fb.share_key(), fb, b.signer).second;
    const auto before = tree_bytes(slot->tree);
    merge_concurrent_operation(slot, doc, ub);
    EXPECT_NE(tree_bytes(slot->tree), before);
    EXPECT_FALSE(slot->pending_rebuild);

    const auto rm = *c_view.remove(b.id, c.signer);
    const auto tree_before_rm = tree_bytes(slot->tree);
    merge_concurrent_operation(slot, doc, rm);
    EXPECT_TRUE(slot->pending_rebuild);
    EXPECT_TRUE(slot->ops_graph.contains(rm->digest()));
    // The Remove is already in the graph while the tree stays as it was. Code that reads the tree
    // while pending_rebuild is set sees the state before the removal.
    EXPECT_EQ(tree_bytes(slot->tree), tree_before_rm);

    auto fc = ShareSecretKey::generate();
    // c's view already contains its Remove, so this Update follows it and must be merged after it.
    // The Update is made on a temporary copy and c_view itself does not change.
    const auto uc = c_view.with_new_owner(c.id, {{c.share_key, c.prekey}}).update(fc.share_key(), fc, c.signer).second;
    merge_concurrent_operation(slot, doc, uc);
    EXPECT_EQ(tree_bytes(slot->tree), tree_before_rm);
    EXPECT_TRUE(slot->ops_graph.contains(uc->digest()));
}

TEST_F(CgkaFixture, ConcurrentRemovalsOfTheSameMemberStillReplay) {
    add(state, a, b);
    add(state, a, c);
    Cgka b_view = state.with_new_owner(b.id, {{b.share_key, b.prekey}});
    std::optional<Cgka> slot = state;
    const auto r1 = *slot->remove(c.id, a.signer);
    const auto r2 = *b_view.remove(c.id, b.signer);
    merge_concurrent_operation(slot, doc, r2);
    // The replay meets two removals of c. A plain apply refuses to remove an unknown member, as
    // the first fixture test shows, so the replay has to accept the second one.
    slot->rebuild_cgka();
    EXPECT_FALSE(slot->tree.is_member(c.id));
    EXPECT_EQ(slot->tree.member_count(), 2u);
    auto fresh = ShareSecretKey::generate();
    slot->update(fresh.share_key(), fresh, a.signer);  // the state stays usable
    (void)r1;
}

TEST_F(CgkaFixture, ConcurrentAddsAndRemovesKeepEveryMemberOnItsOwnLeaf) {
    add(state, a, b);
    add(state, a, c);
    Cgka b_view = state.with_new_owner(b.id, {{b.share_key, b.prekey}});
    Member d;
    // c leaves from leaf 2 while d arrives; applied remove-first, d first lands on leaf 2.
    Cgka a_view = state;
    const auto rm = *a_view.remove(c.id, a.signer);
    // In b's view c still holds leaf 2, so d is added behind it. The replay below removes c first,
    // and the lookup by id must still agree with the leaf that really holds d.
    const auto add_d = add(b_view, b, d);
    Cgka s = state;
    s.apply_epochs({{rm, add_d}});
    ASSERT_TRUE(s.tree.is_member(d.id));
    const auto leaf = s.tree.leaf_index_for_id(d.id);
    ASSERT_TRUE(s.tree.leaves()[leaf].has_value());
    EXPECT_EQ(s.tree.leaves()[leaf]->id, d.id);

    // Two members add the same newcomer concurrently: it gets one leaf, and removing it
    // leaves nothing of it in the tree.
    Member e;
    // b_view took in d above, so e2 is made in a larger tree than e1, while the state that replays
    // both has no d.
    Cgka x = state, y = b_view;
    const auto e1 = add(x, a, e);
    const auto e2 = add(y, b, e);
    Cgka t = state;
    t.apply_epochs({{e1, e2}});
    int leaves_of_e = 0;
    // Blank leaves are empty optionals, hence the test before the id is read. Each match adds one.
    for (const auto& l : t.tree.leaves()) leaves_of_e += l && l->id == e.id;
    EXPECT_EQ(leaves_of_e, 1);
    t.tree.remove_id(e.id);
    for (const auto& l : t.tree.leaves()) EXPECT_FALSE(l && l->id == e.id);
}

TEST_F(CgkaFixture, LocalChangesAndTheirEdgeCases) {
    EXPECT_EQ(error_kind([&] { state.remove(a.id, a.signer); }), K::RemoveLastMember);
    // A change with nothing to do gives an empty optional and not an error, both for removing a
    // stranger and for adding a present member.
    EXPECT_FALSE(state.remove(b.id, a.signer).has_value());
    add(state, a, b);
    EXPECT_FALSE(state.add(b.id, b.share_key, a.signer).has_value());
    EXPECT_FALSE(state.has_current_pcs_key());
    auto [pcs, op] = state.update(a.share_key, a.prekey, a.signer);
    EXPECT_TRUE(state.has_current_pcs_key());
    EXPECT_EQ(state.pcs_key_ops.at(pcs.digest()), op->digest());
    EXPECT_TRUE(op->signature_is_valid());
    EXPECT_EQ(op->issuer(), a.id);
}

TEST_F(CgkaFixture, ContentKeysAcrossMembers) {
    add(state, a, b);
    const std::vector<std::uint8_t> text = {'h', 'i'};
    const ContentRef ref{};
    // No current key after the add: the first secret comes with an Update.
    auto [s1, u1] = state.new_app_secret_for(ref, text, {}, a.signer);
    ASSERT_TRUE(u1.has_value());
    EXPECT_EQ(s1.pcs_update_op_hash, (*u1)->digest());
    // The Update above left a current key, so this call reuses it and has no operation to send.
    auto [s2, u2] = state.new_app_secret_for(ref, text, {}, a.signer);
    EXPECT_FALSE(u2.has_value());
    EXPECT_EQ(s2.pcs_key_hash, s1.pcs_key_hash);
    EXPECT_EQ(s2.nonce, s1.nonce);  // same content, same key, same document

    const auto sealed = s1.try_encrypt(text);
    Peer pb{b, {}, false};
    // Epochs come in causal order, so b gets the initial Add first and takes over the state when
    // its own Add arrives.
    for (const auto& e : state.ops_graph.topsort_epochs(state.ops_graph.heads())) {
        for (const auto& op : e) deliver(pb, doc, op);
    }
    const PcsKey k = pb.slot->decryption_key_for(sealed);
    EXPECT_EQ(decrypt_content(k, sealed), text);

    // After a remove the next secret needs an Update, and names it.
    Member d;
    add(state, a, d);
    auto [s3, u3] = state.new_app_secret_for(ref, text, {}, a.signer);
    state.remove(d.id, a.signer);
    auto [s4, u4] = state.new_app_secret_for(ref, text, {}, a.signer);
    ASSERT_TRUE(u4.has_value());
    EXPECT_EQ(s4.pcs_update_op_hash, (*u4)->digest());
    EXPECT_NE(s4.pcs_key_hash, s3.pcs_key_hash);

    // b never recorded s3's key; later operations followed, yet it rebuilds it from the graph.
    for (const auto& e : state.ops_graph.topsort_epochs(state.ops_graph.heads())) {
        for (const auto& op : e) deliver(pb, doc, op);
    }
    const auto sealed3 = s3.try_encrypt(text);
    // With the key gone from the map, the lookup can succeed only by going back to the Update
    // named in the sealed content. The key is recorded again on the way, as the last check shows.
    pb.slot->pcs_keys.erase(s3.pcs_key_hash);
    EXPECT_EQ(decrypt_content(pb.slot->decryption_key_for(sealed3), sealed3), text);
    EXPECT_TRUE(pb.slot->pcs_keys.count(s3.pcs_key_hash));

    auto unknown = sealed3;
    unknown.pcs_key_hash = Digest<PcsKey>::from_raw(digest_of_byte(9).raw);
    // Both the key hash and the operation are replaced, so neither the stored keys nor a rebuild
    // from the graph can help.
    unknown.pcs_update_op_hash = digest_of_byte(9);
    EXPECT_EQ(error_kind([&] { pb.slot->decryption_key_for(unknown); }), K::UnknownPcsKey);
}

TEST_F(CgkaFixture, MembersAtAnOperationAreWhoHeldALeafThere) {
    // Taken before the first change, so it holds just the initial Add.
    const auto start = state.ops_graph.heads();
    const auto b_added = add(state, a, b);
    const auto first_key = state.update(a.share_key, a.prekey, a.signer).second;
    const auto c_added = add(state, a, c);
    const auto b_removed = *state.remove(b.id, a.signer);
    const auto last_key = state.update(a.share_key, a.prekey, a.signer).second;
    const std::set<MemberId> only_a{a.id}, a_b{a.id, b.id}, all{a.id, b.id, c.id}, a_c{a.id, c.id};
    const struct {
        const char* name;
        DigestSet heads;
        std::set<MemberId> members;
    } cases[] = {
        {"the first Add alone", start, only_a},
        {"an Add", {b_added->digest()}, a_b},
        {"the key after it", {first_key->digest()}, a_b},
        {"a later Add", {c_added->digest()}, all},
        {"a removal", {b_removed->digest()}, a_c},
        {"the key after the removal", {last_key->digest()}, a_c},
        {"an earlier and a later head", {first_key->digest(), last_key->digest()}, a_c},
    };
    // For a set of heads, membership follows their joint history. The last case names the first
    // key and the last one; the removal of b lies before the last, so b is out although the first
    // alone would include it.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(state.members_at(k.heads), k.members);
    }
    EXPECT_EQ(state.members_at(state.ops_graph.heads()), a_c);
    EXPECT_EQ(error_kind([&] { state.members_at({digest_of_byte(7)}); }), K::OperationNotFound);
}

}  // namespace
