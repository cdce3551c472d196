#include "mintrel/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "mintrel/membered.hpp"
#include "mintrel/test_helpers.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::testing;

// G with Alice as its first admin; the other people have nothing yet.
struct Fixture {
    Stores stores;
    Person alice, bob, carol, dave;
    TestGroup g{stores, {alice.agent()}};
    SharedDelegation root_a = g.group->members().at(alice.id()).front();
};

TEST(GroupCreation, GeneratedGroupsAndGroupsLearntFromAHead) {
    Stores stores;
    Person a, b, c;
    TestGroup g(stores, {a.agent(), b.agent(), c.agent()});
    EXPECT_EQ(g.group->members().size(), 3u);
    EXPECT_EQ(g.group->state().delegation_heads().size(), 3u);
    for (const auto& [id, list] : g.group->members()) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->payload().can, Access::Admin);
        EXPECT_FALSE(list[0]->payload().proof);
        EXPECT_EQ(list[0]->issuer(), g.id());
        EXPECT_EQ(stores.delegations->count(list[0]->digest()), 1u);
    }
    EXPECT_TRUE(g.group->active_revocations().empty());

    // A group learnt from a delegation that is not a root is keyed by the delegation's
    // subject (its chain's root issuer), not by whoever issued the delegation: keying it by
    // the issuer would take the identifier of another principal and admit none of the
    // group's own delegations.
    const auto ab = g.group->delegate_member(b.agent(), Access::Read, a.key, {}).delegation;
    Stores elsewhere;
    const Group learnt = Group::from_head(ab, elsewhere);
    EXPECT_EQ(learnt.id(), g.id());
    EXPECT_EQ(std::get<GroupId>(learnt.identity()), g.id());
    EXPECT_EQ(levels(learnt.transitive_members()), (std::map<Identifier, Access>{{a.id(), Access::Admin}, {b.id(), Access::Read}}));
    EXPECT_EQ(elsewhere.delegations->size(), 2u);
}

TEST(GroupAdmission, ProofChainErrorsAndTheirTexts) {
    Fixture f;
    auto& g = *f.g.group;
    const auto ab_read = g.delegate_member(f.bob.agent(), Access::Read, f.alice.key, {}).delegation;

    Stores other;
    TestGroup h(other, {f.bob.agent()});
    const auto foreign_root = h.group->members().at(f.bob.id()).front();
    const auto heads_before = g.state().delegation_heads().size();
    const struct {
        const char* name;
        SharedDelegation d;
        std::string error;
    } cases[] = {
        {"chain rooted at another key", delegate(f.bob.key, f.carol.agent(), Access::Read, foreign_root),
         "Invalid subject " + id_text(h.id())},
        {"root signed by another key", delegate(f.bob.key, f.carol.agent(), Access::Read),
         "Invalid subject " + id_text(f.bob.id())},
        {"more than the proof grants", delegate(f.bob.key, f.carol.agent(), Access::Edit, ab_read),
         "Escelation: claims Edit, but the proof has Read"},
        {"the proof names someone else", delegate(f.carol.key, f.dave.agent(), Access::Read, ab_read),
         "Invalid proof chain"},
        {"as much as the proof grants", delegate(f.bob.key, f.carol.agent(), Access::Read, ab_read), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { g.receive_delegation(c.d); }), c.error) << c.name;
    }
    EXPECT_EQ(g.state().delegation_heads().size(), heads_before);
}

TEST(GroupAdmission, ALinkThroughAMemberGroupNeedsTheLevelThere) {
    Fixture f;
    auto& g = *f.g.group;
    TestGroup h(f.stores, {f.bob.agent()});
    h.group->delegate_member(f.carol.agent(), Access::Read, h.key, {});
    const auto gh = g.delegate_member(h.agent(), Access::Admin, f.g.key, {}).delegation;
    // Bob is Admin in H, so H's delegation proves his grant of Edit; Carol holds only Read.
    EXPECT_EQ(error_of([&] { g.receive_delegation(delegate(f.bob.key, f.dave.agent(), Access::Edit, gh)); }), "");
    EXPECT_EQ(error_of([&] { g.receive_delegation(delegate(f.carol.key, f.dave.agent(), Access::Edit, gh)); }),
              "Invalid proof chain");
    EXPECT_EQ(levels(g.transitive_members()).at(f.dave.id()), Access::Edit);
}

TEST(GroupMembers, AddMemberErrors) {
    Fixture f;
    auto& g = *f.g.group;
    g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {});
    TestGroup h(f.stores, {f.dave.agent()});
    h.group->delegate_member(f.carol.agent(), Access::Read, h.key, {});
    g.delegate_member(h.agent(), Access::Admin, f.g.key, {});
    const Person stranger;
    const struct {
        const char* name;
        const Signer& signer;
        Access can;
        std::string error;
    } cases[] = {
        {"not a member anywhere", stranger.key, Access::Read, "No proof found"},
        {"more than the signer holds", f.bob.key, Access::Admin, "Access escalation. Wanted Admin, only have Edit."},
        {"more than a member group gives", f.carol.key, Access::Edit, "Access escalation. Wanted Edit, only have Read."},
        {"within the member group's level", f.carol.key, Access::Read, ""},
        {"the group's own key", f.g.key, Access::Admin, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { g.delegate_member(Person{}.agent(), c.can, c.signer, {}); }), c.error) << c.name;
    }
    // The group's key needs no proof; a member's grant names the member's strongest one.
    const auto by_key = g.delegate_member(Person{}.agent(), Access::Read, f.g.key, {}).delegation;
    EXPECT_FALSE(by_key->payload().proof);
    const auto by_bob = g.delegate_member(Person{}.agent(), Access::Read, f.bob.key, {}).delegation;
    EXPECT_EQ(by_bob->payload().proof, g.get_capability(f.bob.id()));
}

TEST(GroupMembers, CapabilityIsTheStrongestAndOfEqualOnesTheLast) {
    Fixture f;
    auto& g = *f.g.group;
    g.delegate_member(f.bob.agent(), Access::Read, f.alice.key, {});
    const auto admin = g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {}).delegation;
    g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {});
    EXPECT_EQ(g.get_capability(f.bob.id()), admin);
    g.delegate_member(f.bob.agent(), Access::Admin, f.g.key, {});
    // Of two Admin grants, the one the replay accepted last.
    const auto& list = g.members().at(f.bob.id());
    ASSERT_EQ(list.size(), 4u);
    const auto last_admin = *std::find_if(list.rbegin(), list.rend(),
                                          [](const SharedDelegation& d) { return d->payload().can == Access::Admin; });
    EXPECT_EQ(g.get_capability(f.bob.id()), last_admin);
    EXPECT_EQ(levels(g.transitive_members()).at(f.bob.id()), Access::Admin);
    EXPECT_EQ(g.get_capability(f.carol.id()), nullptr);
}

TEST(GroupRevocation, ByTheGroupKeyTheIssuerAnAncestorAndItself) {
    Fixture f;
    auto& g = *f.g.group;
    const auto ab = g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {}).delegation;
    const auto bc = g.delegate_member(f.carol.agent(), Access::Edit, f.bob.key, {}).delegation;

    // Alice is an ancestor of Bob's grant to Carol: her own grant to Bob is the proof.
    auto r = g.revoke_member(f.carol.id(), false, f.alice.key, {});
    ASSERT_EQ(r.revocations.size(), 1u);
    EXPECT_EQ(r.revocations[0]->payload().proof, ab);
    EXPECT_EQ(g.members().count(f.carol.id()), 0u);

    // The issuer: Alice revokes Bob with her grant itself as the proof.
    const auto ad = g.delegate_member(f.dave.agent(), Access::Read, f.alice.key, {}).delegation;
    r = g.revoke_member(f.dave.id(), false, f.alice.key, {});
    ASSERT_EQ(r.revocations.size(), 1u);
    EXPECT_EQ(r.revocations[0]->payload().proof, ad);

    // Self-removal with one Admin delegation: that delegation is the proof.
    r = g.revoke_member(f.bob.id(), false, f.bob.key, {});
    ASSERT_EQ(r.revocations.size(), 1u);
    EXPECT_EQ(r.revocations[0]->payload().proof, ab);
    EXPECT_EQ(g.members().count(f.bob.id()), 0u);

    // The group key: one revocation without proof per delegation.
    g.delegate_member(f.dave.agent(), Access::Read, f.alice.key, {});
    g.delegate_member(f.dave.agent(), Access::Edit, f.g.key, {});
    r = g.revoke_member(f.dave.id(), false, f.g.key, {});
    ASSERT_EQ(r.revocations.size(), 2u);
    for (const auto& rv : r.revocations) EXPECT_FALSE(rv->payload().proof);
    EXPECT_EQ(g.members().count(f.dave.id()), 0u);
    EXPECT_EQ(g.active_revocations().size(), 5u);

    // Removing someone who is no member signs nothing.
    EXPECT_TRUE(g.revoke_member(Person{}.id(), false, f.alice.key, {}).revocations.empty());
    (void)bc;
}

TEST(GroupRevocation, SelfRemovalWithTwoAdminGrantsAndMissingProofs) {
    Fixture f;
    auto& g = *f.g.group;
    const auto by_alice = g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {}).delegation;
    g.delegate_member(f.bob.agent(), Access::Admin, f.g.key, {});
    // Of the revocations of Bob's first grant, the one whose proof is his other grant (which
    // lies outside the first one's chain and makes him a member of nothing) is refused; a
    // revocation whose proof is the revoked grant itself, made before it, stays.
    const auto first = g.members().at(f.bob.id()).front();
    EXPECT_EQ(error_of([&] { g.revoke_member(f.bob.id(), false, f.bob.key, {}); }), "Invalid proof chain");
    // Bob's own Admin grants are tried in list order: the first revocation names the first
    // grant, which is the revoked one itself and is admitted.
    EXPECT_EQ(g.active_revocations().size(), 1u);
    EXPECT_EQ(g.active_revocations().begin()->second->payload().revoke, first);
    (void)by_alice;

    g.delegate_member(f.carol.agent(), Access::Edit, f.alice.key, {});
    g.delegate_member(f.dave.agent(), Access::Admin, f.alice.key, {});
    // Dave is an admin but neither issued Carol's grant nor stands in its chain.
    EXPECT_EQ(error_of([&] { g.revoke_member(f.carol.id(), false, f.dave.key, {}); }),
              "Proof missing to authorize revocation");
}

TEST(GroupRevocation, ARevocationMustBeTheRevokersToMake) {
    Fixture f;
    auto& g = *f.g.group;
    const auto ab = g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {}).delegation;
    g.delegate_member(f.carol.agent(), Access::Read, f.alice.key, {});
    Stores other;
    const Person mallory;
    TestGroup own(other, {mallory.agent()});
    const auto mallory_root = own.group->members().at(mallory.id()).front();
    // A group of hers whose root grants Admin to the group she administers: through it she
    // does hold Admin, but in a chain that another group's key roots.
    TestGroup outer(other, {own.agent()});
    const auto outer_root = outer.group->members().at(own.id()).front();
    // Naming the victim's own delegation, or any link of its chain, as the proof does not
    // make a stranger (or another member) its revoker; nor does a proof from another group.
    const struct {
        const char* name;
        SharedRevocation r;
    } cases[] = {
        {"stranger, the revoked delegation as proof", revoke(mallory.key, ab, ab)},
        {"stranger, the root of its chain as proof", revoke(mallory.key, ab, f.root_a)},
        {"reader, the revoked delegation as proof", revoke(f.carol.key, ab, ab)},
        {"stranger, a delegation of another group", revoke(mallory.key, ab, mallory_root)},
        {"stranger, Admin through a group of another group", revoke(mallory.key, ab, outer_root)},
        {"stranger, no proof", revoke(mallory.key, ab)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { g.receive_revocation(c.r); }), "Invalid proof chain") << c.name;
    }
    EXPECT_EQ(g.members().count(f.bob.id()), 1u);
    EXPECT_TRUE(g.state().revocation_heads().empty());
    EXPECT_TRUE(f.stores.revocations->empty());
}

// A revocation listed among the ones a delegation comes after is replayed like any other, so
// it meets the same check: a reader's grant cannot carry a revocation she could not make, nor a
// stranger's with a proof from her own group. One that would pass on its own passes here too.
TEST(GroupRevocation, ARevocationADelegationComesAfterMeetsTheSameCheck) {
    Stores other;
    const Person mallory;
    TestGroup own(other, {mallory.agent()});
    const auto mallory_root = own.group->members().at(mallory.id()).front();
    const struct {
        const char* name;
        std::function<SharedRevocation(Fixture&, const SharedDelegation& ab)> listed;
        std::string error;
    } cases[] = {
        {"a stranger's, with a proof from her own group",
         [&](Fixture&, const SharedDelegation& ab) { return revoke(mallory.key, ab, mallory_root); }, "Invalid proof chain"},
        {"a reader's, with the root of the chain as proof",
         [](Fixture& f, const SharedDelegation& ab) { return revoke(f.carol.key, ab, f.root_a); }, "Invalid proof chain"},
        {"the issuer's own, not yet received",
         [](Fixture& f, const SharedDelegation& ab) { return revoke(f.alice.key, ab, ab); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto& g = *f.g.group;
        const auto ab = g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {}).delegation;
        const auto ac = g.delegate_member(f.carol.agent(), Access::Read, f.alice.key, {}).delegation;
        const auto grant = delegate(f.carol.key, f.dave.agent(), Access::Read, ac, {c.listed(f, ab)});
        EXPECT_EQ(error_of([&] { g.receive_delegation(grant); }), c.error);
        EXPECT_EQ(g.members().count(f.bob.id()), c.error.empty() ? 0u : 1u);
        EXPECT_EQ(g.members().count(f.dave.id()), c.error.empty() ? 1u : 0u);
    }

    // A group learnt from such a head (no admission runs there) still gives a revocation whose
    // proof another group's key roots no effect.
    Fixture f;
    auto& g = *f.g.group;
    const auto ab = g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {}).delegation;
    const auto ac = g.delegate_member(f.carol.agent(), Access::Read, f.alice.key, {}).delegation;
    Stores elsewhere;
    const Group learnt = Group::from_head(
        delegate(f.carol.key, f.dave.agent(), Access::Read, ac, {revoke(mallory.key, ab, mallory_root)}), elsewhere);
    EXPECT_EQ(levels(learnt.transitive_members()).count(f.bob.id()), 1u);
    EXPECT_TRUE(learnt.active_revocations().empty());
}

TEST(GroupRevocation, ADependentStaysWhileItsProofsIssuerHoldsTheLevel) {
    Fixture f;
    auto& g = *f.g.group;
    g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {});
    g.delegate_member(f.carol.agent(), Access::Read, f.bob.key, {});
    // Bob's grant goes; Carol's rested on it, but Alice, who made it, still holds Admin.
    g.revoke_member(f.bob.id(), false, f.alice.key, {});
    EXPECT_EQ(g.members().count(f.bob.id()), 0u);
    EXPECT_EQ(levels(g.transitive_members()).at(f.carol.id()), Access::Read);
}

TEST(GroupRevocation, DependentsFallAndCanBeReissued) {
    for (const bool reissue : {false, true}) {
        Fixture f;
        auto& g = *f.g.group;
        g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {});
        g.delegate_member(f.carol.agent(), Access::Read, f.bob.key, {});
        // With Alice gone too, nothing holds up Carol's grant once Bob's goes.
        g.revoke_member(f.alice.id(), false, f.g.key, {});
        EXPECT_EQ(levels(g.transitive_members()).at(f.carol.id()), Access::Read);
        const auto r = g.revoke_member(f.bob.id(), reissue, f.g.key, {});
        EXPECT_EQ(g.members().count(f.bob.id()), 0u);
        if (!reissue) {
            EXPECT_EQ(g.members().count(f.carol.id()), 0u);
            EXPECT_TRUE(r.redelegations.empty());
            continue;
        }
        ASSERT_EQ(r.redelegations.size(), 1u);
        EXPECT_EQ(r.redelegations[0]->issuer(), g.id());
        EXPECT_EQ(r.redelegations[0]->payload().can, Access::Read);
        EXPECT_EQ(levels(g.transitive_members()).at(f.carol.id()), Access::Read);
    }
}

TEST(GroupRevocation, AReissueThatCannotBeMadeIsARedelegationError) {
    Fixture f;
    auto& g = *f.g.group;
    g.delegate_member(f.bob.agent(), Access::Admin, f.alice.key, {});
    g.delegate_member(f.carol.agent(), Access::Admin, f.bob.key, {});
    // Bob leaves and asks to re-issue his own grants, which he no longer has the right to.
    EXPECT_EQ(error_of([&] { g.revoke_member(f.bob.id(), true, f.bob.key, {}); }), "Redelagation error");
    // The revocation made before the failure stays.
    EXPECT_EQ(g.members().count(f.bob.id()), 0u);
    EXPECT_EQ(g.active_revocations().size(), 1u);
}

TEST(GroupMembers, TransitiveAccessIsTheBestPathsWeakestGrantInEveryOrder) {
    // G has H with Read and K with Admin; K has H with Admin; H has I with Read. I can only
    // ever act with Read; H acts with Admin through K.
    for (int trial = 0; trial < 40; ++trial) {
        Stores stores;
        const Signer gk = Signer::generate(), hk = Signer::generate(), kk = Signer::generate();
        const Person i;
        auto h = std::make_shared<Group>(Group::from_head(delegate(hk, i.agent(), Access::Read), stores));
        const Agent h_agent = Agent::group(id_of(hk), h);
        auto k = std::make_shared<Group>(Group::from_head(delegate(kk, h_agent, Access::Admin), stores));
        const Agent k_agent = Agent::group(id_of(kk), k);
        auto gh = delegate(gk, h_agent, Access::Read);
        auto gkd = delegate(gk, k_agent, Access::Admin);
        if (trial % 2 == 1) std::swap(gh, gkd);
        Group g = Group::from_head(gh, stores);
        g.receive_delegation(gkd);
        const auto access = levels(g.transitive_members());
        EXPECT_EQ(access.at(i.id()), Access::Read) << trial;
        EXPECT_EQ(access.at(id_of(hk)), Access::Admin) << trial;
        EXPECT_EQ(access.at(id_of(kk)), Access::Admin) << trial;
        EXPECT_EQ(access.count(g.id()), 0u);
    }
}

TEST(GroupMembers, NestedAccessAndDocumentsAsMembers) {
    Stores stores;
    const Person i;
    TestGroup h(stores, {i.agent()});
    Person m;
    TestGroup g(stores, {m.agent()});
    g.group->delegate_member(h.agent(), Access::Edit, g.key, {});
    const auto access = levels(g.group->transitive_members());
    // I holds Admin in H, but H holds only Edit in G.
    EXPECT_EQ(access.at(i.id()), Access::Edit);
    EXPECT_EQ(access.at(h.id()), Access::Edit);
    const auto membered = Membered::from_agent(g.agent());
    ASSERT_TRUE(membered);
    EXPECT_EQ(levels(membered->transitive_members()), access);
    EXPECT_FALSE(Membered::from_agent(i.agent()));
}

TEST(GroupMembers, AMembershipCycleCompletes) {
    Stores stores;
    const Person a, b, c;
    TestGroup g(stores, {a.agent()});
    const Signer hk = Signer::generate();
    auto h = std::make_shared<Group>(Group::from_head(delegate(hk, g.agent(), Access::Admin), stores));
    const Agent h_agent = Agent::group(h->id(), h);
    h->delegate_member(b.agent(), Access::Admin, hk, {});
    const auto gh = g.group->delegate_member(h_agent, Access::Admin, g.key, {}).delegation;
    // Admitting into G a grant by B, whose proof is G's grant to H, asks for H's members,
    // which lead back to G.
    EXPECT_EQ(error_of([&] { g.group->receive_delegation(delegate(b.key, c.agent(), Access::Edit, gh)); }), "");
    const auto access = levels(g.group->transitive_members());
    EXPECT_EQ(access, (std::map<Identifier, Access>{
                          {a.id(), Access::Admin}, {b.id(), Access::Admin}, {c.id(), Access::Edit}, {h->id(), Access::Admin}}));
    // And the other way round.
    EXPECT_EQ(levels(h->transitive_members()).at(a.id()), Access::Admin);
    EXPECT_EQ(error_of([&] { g.group->revoke_member(c.id(), false, b.key, {}); }), "");
    EXPECT_EQ(g.group->members().count(c.id()), 0u);
}

TEST(GroupReplay, ARevokedProofIsReplayedBeforeItsDependent) {
    Fixture f;
    auto& g = *f.g.group;
    // Bob's grant to Carol rests on Alice's grant to Bob, which the group key then revokes;
    // Bob also holds Admin from the group key directly.
    const auto ab = g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {}).delegation;
    const auto bc = delegate(f.bob.key, f.carol.agent(), Access::Read, ab);
    g.receive_delegation(bc);
    g.delegate_member(f.bob.agent(), Access::Admin, f.g.key, {});
    g.receive_revocation(revoke(f.g.key, ab));
    // Carol's grant is replayed after the revocation, and Bob still holds at least Edit.
    EXPECT_EQ(levels(g.transitive_members()).at(f.carol.id()), Access::Read);
    EXPECT_EQ(g.get_capability(f.bob.id())->payload().can, Access::Admin);
}

TEST(GroupReplay, AnEdgeThatWouldCloseACycleIsLeftOutAndNothingIsDropped) {
    // R revokes P (the root grant to Alice) with D as its proof, while D's own proof is P:
    // replaying D after the revocation of its proof would need D after R and R after D.
    Fixture f;
    auto& g = *f.g.group;
    TestGroup h(f.stores, {f.bob.agent()});
    const auto d = delegate(f.alice.key, h.agent(), Access::Admin, f.root_a);
    g.receive_delegation(d);
    const auto r = revoke(f.bob.key, f.root_a, d);
    g.receive_revocation(r);
    const auto order = reverse_topsort(g.state().delegation_heads(), g.state().revocation_heads().by_digest());
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.front().digest(), r->digest().raw);
    EXPECT_EQ(order.back().digest(), f.root_a->digest().raw);
    // Replayed in full: R applies and takes D with the grant it rests on.
    EXPECT_TRUE(g.members().empty());
    EXPECT_EQ(g.active_revocations().size(), 1u);
    // The engine-wide order covers every stored record too.
    DelegationMap all(f.stores.delegations->begin(), f.stores.delegations->end());
    EXPECT_EQ(reverse_topsort(all, f.stores.revocations->by_digest()).size(), f.stores.delegations->size() + 1);
}

TEST(GroupReplay, TheSameOperationsInAnyOrderGiveTheSameMembers) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::mt19937_64 rng(seed);
        Stores stores;
        std::vector<Person> people(8);
        TestGroup g(stores, {people[0].agent(), people[1].agent()});
        std::map<Identifier, const Signer*> keys{{g.id(), &g.key}};
        for (const auto& p : people) keys.emplace(p.id(), &p.key);
        for (int step = 0; step < 40; ++step) {
            const auto& members = g.group->members();
            std::vector<Identifier> ids;
            for (const auto& [id, list] : members) ids.push_back(id);
            if (ids.empty()) break;
            const Signer& signer = rng() % 5 == 0 ? g.key : *keys.at(ids[rng() % ids.size()]);
            try {
                if (rng() % 10 < 7) {
                    const auto& target = people[rng() % people.size()];
                    g.group->delegate_member(target.agent(), static_cast<Access>(rng() % 4), signer, {});
                } else {
                    g.group->revoke_member(ids[rng() % ids.size()], rng() % 2 == 0, signer, {});
                }
            } catch (const AddMemberError&) {
            } catch (const RevokeMemberError&) {
            }
        }
        std::vector<MembershipOperation> ops;
        for (const auto& [d, del] : *stores.delegations) ops.emplace_back(del);
        for (const auto& [d, rev] : stores.revocations->by_digest()) ops.emplace_back(rev);
        const auto expected = member_digests(*g.group);
        std::set<Signature> expected_revs;
        for (const auto& [sig, r] : g.group->active_revocations()) expected_revs.insert(sig);

        for (int trial = 0; trial < 6; ++trial) {
            std::shuffle(ops.begin(), ops.end(), rng);
            Stores fresh;
            const auto first_root = std::find_if(ops.begin(), ops.end(), [](const MembershipOperation& op) {
                return op.is_delegation() && !op.delegation()->payload().proof;
            });
            Group replica = Group::from_head(first_root->delegation(), fresh);
            for (const auto& op : ops) {
                if (op.is_delegation()) {
                    replica.receive_delegation(op.delegation());
                } else {
                    replica.receive_revocation(op.revocation());
                }
            }
            EXPECT_EQ(member_digests(replica), expected) << "seed " << seed << " trial " << trial;
            std::set<Signature> revs;
            for (const auto& [sig, r] : replica.active_revocations()) revs.insert(sig);
            EXPECT_EQ(revs, expected_revs) << "seed " << seed << " trial " << trial;
        }
    }
}

TEST(GroupRestore, ArchivedMembersUntilTheNextChange) {
    Fixture f;
    auto& g = *f.g.group;
    const auto ab = g.delegate_member(f.bob.agent(), Access::Edit, f.alice.key, {}).delegation;
    const auto stray_root = delegate(f.bob.key, f.carol.agent(), Access::Read);
    f.stores.delegations->emplace(stray_root->digest(), stray_root);

    std::vector<DelegationDigest> heads{ab->digest(), stray_root->digest()};
    std::vector<std::pair<Identifier, std::vector<DelegationDigest>>> members{{f.alice.id(), {f.root_a->digest()}}};
    Group restored = Group::restore_shell(GroupIdentity{g.id()}, g.id(), f.stores);
    restored.restore_fill_in(heads, {}, members);
    // A root head signed by another key is left out; the members are the archived ones.
    EXPECT_EQ(restored.state().delegation_heads().size(), 1u);
    EXPECT_EQ(restored.members().size(), 1u);
    EXPECT_TRUE(restored.active_revocations().empty());
    // The next change replays everything.
    restored.receive_delegation(delegate(f.alice.key, f.dave.agent(), Access::Read, f.root_a));
    EXPECT_EQ(restored.members().size(), 3u);

    Group missing = Group::restore_shell(GroupIdentity{g.id()}, g.id(), f.stores);
    const DelegationDigest unknown = DelegationDigest::from_raw(share_key_of_byte(0xee).bytes);
    EXPECT_EQ(error_of([&] { missing.restore_fill_in({unknown}, {}, {}); }), "Missing delegation: " + digest_text(unknown));
    const RevocationDigest unknown_rev = RevocationDigest::from_raw(share_key_of_byte(0xee).bytes);
    EXPECT_EQ(error_of([&] { missing.restore_fill_in({}, {unknown_rev}, {}); }),
              "Missing revocation: " + digest_text(unknown_rev));
}

}  // namespace

