#include "mintrel/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mintrel/engine_harness.hpp"
#include "mintrel/test_helpers.hpp"
#include "quorrim/cgka_codec.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::harness;
using norvex::base::codec::RecordError;
using norvex::mintrel::testing::delegate;
using norvex::mintrel::testing::member_digests;
using Kind = RecordError::Kind;

// Where `needle` starts in `hay`, searching from `from`; fails the test when absent.
std::size_t find_bytes(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
    auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
    EXPECT_NE(it, hay.end()) << "pattern not found";
    return static_cast<std::size_t>(it - hay.begin());
}

Bytes raw(const Bytes32& b) { return {b.begin(), b.end()}; }
Bytes id_bytes(const Identifier& id) {
    Bytes out{32};
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    return out;
}

std::optional<Kind> decode_error(const Bytes& b) {
    try {
        (void)decode_membership_archive(b);
    } catch (const RecordError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// A engine with a bit of everything: a document shared with B (with its key agreement), a
// group from which B was revoked and to which C was added after that, and an event waiting
// for a proof.
struct Busy {
    Node a, b, c;
    std::shared_ptr<Document> doc;
    std::shared_ptr<Group> group;
    SharedRevocation revocation;
    SharedDelegation to_c;

    Busy() {
        doc = a.engine.generate_doc({}, {content_ref(1)});
        auto b_ind = a.engine.receive_contact_card(decode_card(b.card()));
        auto c_ind = a.engine.receive_contact_card(decode_card(c.card()));
        a.engine.add_member(Agent::individual(b.id(), b_ind), Membered::document(doc->id(), doc), Access::Edit);
        a.engine.try_encrypt_content(doc, content_ref(2), text_bytes("x"), {content_ref(1)});
        group = a.engine.generate_group({});
        const Membered in_group = Membered::group(group->id(), group);
        a.engine.add_member(Agent::individual(b.id(), b_ind), in_group, Access::Admin);
        revocation = a.engine.revoke_member(b.id(), false, in_group).revocations.at(0);
        to_c = a.engine.add_member(Agent::individual(c.id(), c_ind), in_group, Access::Read).delegation;
        // A child of a root nobody sent.
        Node d;
        const auto unsent = delegate(d.key, a.engine.active_agent(), Access::Admin);
        const auto child = delegate(a.key, a.engine.active_agent(), Access::Read, unsent);
        a.engine.ingest_unsorted_static_events({StaticEvent(to_static(*child))});
    }
};

TEST(Archive, RoundTripKeepsTheWholeEngine) {
    Busy s;
    ASSERT_EQ(s.a.engine.pending_events().size(), 1u);
    ASSERT_FALSE(s.to_c->payload().after_revocations.empty());
    const Bytes bytes = encode_archive(s.a.engine);
    Mintrel back = restart(s.a.engine, s.a.key);
    EXPECT_EQ(encode_archive(back), bytes);
    EXPECT_EQ(back.id(), s.a.id());
    EXPECT_EQ(back.principals().stores.delegations->size(), s.a.engine.principals().stores.delegations->size());
    EXPECT_EQ(back.principals().stores.revocations->by_digest().size(),
              s.a.engine.principals().stores.revocations->by_digest().size());
    ASSERT_TRUE(back.get_group(s.group->id()));
    EXPECT_EQ(member_digests(*back.get_group(s.group->id())), member_digests(*s.group));
    EXPECT_EQ(back.get_group(s.group->id())->members().count(s.b.id()), 0u);
    ASSERT_TRUE(back.get_document(s.doc->id()));
    EXPECT_EQ(member_digests(back.get_document(s.doc->id())->group()), member_digests(s.doc->group()));
    ASSERT_EQ(back.pending_events().size(), 1u);
    EXPECT_EQ(back.pending_events().front().digest(), s.a.engine.pending_events().front().digest());
    // The own individual is the active agent's, and a delegate that is this device stays it.
    EXPECT_EQ(back.get_individual(back.id()), back.active_agent().as_active()->individual());
    for (const auto& [digest, d] : *back.principals().stores.delegations) {
        const auto& before = s.a.engine.principals().stores.delegations->at(digest);
        EXPECT_EQ(d->payload().delegate.kind(), before->payload().delegate.kind());
    }
}

TEST(Archive, AGroupStateStoresWhatItsHeadNames) {
    // A head that comes after a revocation: the revocation, the delegation it withdraws and
    // that one's proof go into the stores with the head, so an archive of the stores can
    // name each of them.
    Stores stores;
    const Signer g = Signer::generate();
    norvex::mintrel::testing::Person p, q;
    const auto admin = delegate(g, p.agent(), Access::Admin);
    const auto withdrawn = delegate(p.key, q.agent(), Access::Read, admin);
    const auto r = norvex::mintrel::testing::revoke(g, withdrawn);
    const auto head = delegate(g, q.agent(), Access::Edit, nullptr, {r});
    const Group group = Group::from_head(head, stores);
    EXPECT_TRUE(stores.revocations->contains(r->digest()));
    for (const auto& d : {head, withdrawn, admin}) EXPECT_EQ(stores.delegations->count(d->digest()), 1u);
    EXPECT_EQ(group.members().count(q.id()), 1u);
}

TEST(Archive, AFreshEngineAndAnEmptyArchive) {
    Node n;
    const Archive a = n.engine.into_archive();
    EXPECT_TRUE(a.topsorted_ops.empty());
    EXPECT_TRUE(a.groups.empty());
    EXPECT_TRUE(a.docs.empty());
    EXPECT_TRUE(a.pending_events.empty());
    EXPECT_EQ(a.individuals.size(), 2u);
    EXPECT_EQ(a.active_prekey_secrets.size(), 7u);
    Mintrel back = restart(n.engine, n.key);
    EXPECT_EQ(back.get_agent(n.id())->kind(), Agent::Kind::Active);
    EXPECT_TRUE(back.get_individual(n.id()));

    // No bytes, and an archive with nothing in it (not even this device).
    EXPECT_EQ(decode_error({}), Kind::UnexpectedEnd);
    try {
        (void)Mintrel::try_from_archive(Archive{}, n.key);
        ADD_FAILURE() << "restored";
    } catch (const MissingDependency& e) {
        EXPECT_EQ(e.kind(), MissingDependency::Kind::MissingIndividual);
    }
    // Another device's archive.
    Node other;
    EXPECT_THROW((void)Mintrel::try_from_archive(n.engine.into_archive(), other.key), MissingDependency);
}

TEST(Archive, DecodeErrors) {
    Busy s;
    const Archive archive = s.a.engine.into_archive();
    const NodeBinding binding{"project", std::nullopt, s.doc->id().bytes};
    const Bytes good = encode_membership_state(archive, {binding});
    ASSERT_FALSE(decode_error(good));
    EXPECT_EQ(decode_membership_archive(good).node_bindings, std::vector<NodeBinding>{binding});

    const auto first_op = archive.topsorted_ops.front();
    const std::size_t op_at = find_bytes(good, raw(first_op.first));
    const GroupId gid = s.group->id();
    Bytes identity = id_bytes(gid);
    identity.push_back(0);
    const Bytes gid_bytes = id_bytes(gid);
    identity.insert(identity.end(), gid_bytes.begin(), gid_bytes.end());
    const std::size_t identity_tag = find_bytes(good, identity) + 33;
    // The group's only member: A, through one delegation.
    const auto& a_list = s.group->members().at(s.a.id());
    ASSERT_EQ(a_list.size(), 1u);
    Bytes member = id_bytes(s.a.id());
    member.push_back(1);
    const Bytes d0 = raw(a_list.front()->digest().raw);
    member.insert(member.end(), d0.begin(), d0.end());
    const std::size_t member_count = find_bytes(good, member, identity_tag) + 33;
    // The replay flag of the document's key agreement sits two bytes before its first PCS
    // key (one count byte between).
    const auto& pcs = s.doc->cgka()->pcs_keys;
    Bytes32 first_key = pcs.begin()->first.raw;
    for (const auto& [d, k] : pcs) first_key = std::min(first_key, d.raw);
    const std::size_t flag = find_bytes(good, raw(first_key)) - 2;
    const std::size_t text_at = find_bytes(good, text_bytes("project"));

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        Kind want;
    };
    const std::vector<Case> cases = {
        {"bindings count missing", [](Bytes& b) { b.resize(b.size() - (2 + 7 + 1 + 32)); }, Kind::UnexpectedEnd},
        {"a 64-bit varint of eleven bytes", [](Bytes& b) { std::fill(b.begin(), b.begin() + 11, 0xFF); },
         Kind::VarintOverflow},
        {"a 32-bit tag whose fifth byte is 16",
         [&](Bytes& b) {
             const Bytes tag{0x80, 0x80, 0x80, 0x80, 0x10};
             b.erase(b.begin() + static_cast<std::ptrdiff_t>(op_at + 32));
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(op_at + 32), tag.begin(), tag.end());
         },
         Kind::VarintOverflow},
        {"identifier of 31 bytes", [](Bytes& b) { b[1 + 7 * 64] = 31; }, Kind::InvalidValue},
        {"identifier not a curve point",
         [](Bytes& b) {
             // y = 2 has no x on the curve.
             std::fill(b.begin() + 1 + 7 * 64 + 1, b.begin() + 1 + 7 * 64 + 33, 0);
             b[1 + 7 * 64 + 1] = 2;
         },
         Kind::InvalidValue},
        {"membership operation tag 2", [&](Bytes& b) { b[op_at + 32] = 2; }, Kind::InvalidValue},
        {"option byte 2 in a proof", [&](Bytes& b) { b[op_at + 32 + 2] = 2; }, Kind::InvalidOption},
        {"group identity tag 2", [&](Bytes& b) { b[identity_tag] = 2; }, Kind::InvalidValue},
        {"a member with no delegation", [&](Bytes& b) { b[member_count] = 0; }, Kind::InvalidValue},
        {"replay flag 2", [&](Bytes& b) { b[flag] = 2; }, Kind::InvalidBool},
        {"binding text not UTF-8", [&](Bytes& b) { b[text_at] = 0xFF; }, Kind::InvalidUtf8},
    };
    for (const auto& c : cases) {
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(decode_error(b), c.want) << c.what;
    }
    // The pending event's tag out of range: the event list sits just before the bindings.
    Bytes bad_event = encode_membership_state(archive, {});
    const Bytes events = encode_events(archive.pending_events);
    bad_event[bad_event.size() - 1 - events.size() + 1] = 5;
    EXPECT_EQ(decode_error(bad_event), Kind::InvalidValue);
    // Bytes after the bindings are ignored.
    Bytes extra = good;
    extra.push_back(0x42);
    EXPECT_FALSE(decode_error(extra));
    // A count of 2^40 with a few bytes left fails at the end without reserving for it.
    norvex::base::codec::RecordWriter w;
    w.varint(std::uint64_t{1} << 40);
    w.raw(std::array<std::uint8_t, 3>{1, 2, 3});
    EXPECT_EQ(decode_error(w.take()), Kind::UnexpectedEnd);
}

TEST(Archive, RestoreErrors) {
    Busy s;
    const Archive good = s.a.engine.into_archive();
    auto restore_error = [&](const Archive& a) -> std::optional<MissingDependency::Kind> {
        try {
            (void)Mintrel::try_from_archive(a, s.a.key);
        } catch (const MissingDependency& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    ASSERT_EQ(restore_error(good), std::nullopt);

    // A delegation listed before its proof.
    Archive swapped = good;
    auto& ops = swapped.topsorted_ops;
    auto child = std::find_if(ops.begin(), ops.end(), [](const auto& op) {
        const auto* d = std::get_if<Signed<StaticDelegation>>(&op.second);
        return d != nullptr && d->payload().proof;
    });
    ASSERT_NE(child, ops.end());
    auto moved = *child;
    ops.erase(child);
    ops.insert(ops.begin(), moved);
    EXPECT_EQ(restore_error(swapped), MissingDependency::Kind::MissingDelegation);

    // A delegation after a revocation that is not listed.
    Archive no_revocation = good;
    std::erase_if(no_revocation.topsorted_ops,
                  [](const auto& op) { return std::holds_alternative<Signed<StaticRevocation>>(op.second); });
    EXPECT_EQ(restore_error(no_revocation), MissingDependency::Kind::MissingRevocation);

    // A delegate nobody holds.
    Archive no_agent = good;
    no_agent.individuals.erase(s.c.id());
    EXPECT_EQ(restore_error(no_agent), MissingDependency::Kind::MissingAgent);

    // A group head that is not stored.
    Archive no_head = good;
    no_head.groups.at(s.group->id()).delegation_heads.insert(DelegationDigest::from_raw(content_ref(7)));
    EXPECT_EQ(restore_error(no_head), MissingDependency::Kind::MissingDelegation);

    // A root head signed by someone other than the group is dropped, not an error.
    Archive foreign_root = good;
    const auto foreign = delegate(s.b.key, s.a.engine.active_agent(), Access::Admin);
    foreign_root.topsorted_ops.emplace_back(foreign->digest().raw, to_static(*foreign));
    foreign_root.groups.at(s.group->id()).delegation_heads.insert(foreign->digest());
    Mintrel back = Mintrel::try_from_archive(foreign_root, s.a.key);
    EXPECT_EQ(back.get_group(s.group->id())->state().delegation_heads().count(foreign->digest()), 0u);
}

// Whatever the damage, the archive either decodes and restores or fails with one of its two
// errors: never a crash, never another exception.
void decode_and_restore(const Bytes& b, const Signer& key) {
    try {
        const MembershipState state = decode_membership_archive(b);
        (void)Mintrel::try_from_archive(state.archive, key);
    } catch (const RecordError&) {
    } catch (const MissingDependency&) {
    }
}

TEST(Archive, TruncationAndMutationFailCleanly) {
    Node a, b;
    auto doc = a.engine.generate_doc({}, {content_ref(1)});
    auto b_ind = a.engine.receive_contact_card(decode_card(b.card()));
    a.engine.add_member(Agent::individual(b.id(), b_ind), Membered::document(doc->id(), doc), Access::Edit);
    const Bytes bytes = encode_archive(a.engine);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW((void)decode_membership_archive(cut), RecordError) << "cut at " << n;
    }
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        Bytes m = bytes;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        decode_and_restore(m, a.key);
    }
}

}  // namespace
