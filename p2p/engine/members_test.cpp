// Member management with real membership engines in one process; devices exchange only what
// travels between them (member codes, event lists, encrypted contents).

#include <gtest/gtest.h>

#include "mintrel/engine.hpp"
#include "mintrel/engine_harness.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/engine/test_support.hpp"
#include "p2p/node/error.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {
namespace {

using share::model::ShareError;
using testing::Device;

const std::string kProject = "proj";

// The node is null until MembersTest::add loads it from the device. Being declared after `dev`, it
// is destroyed first, so the node lets go before the device it was loaded from.
struct Member {
    explicit Member(asio::io_context& io) : dev(io) {}
    Device dev;
    std::shared_ptr<EngineNode> node;
};

// Each member is a whole device with its own membership engine, and all of them run on one
// io_context. That context is declared ahead of the members so that it outlives the devices built
// on it.
struct MembersTest : ::testing::Test {
    asio::io_context io;
    // Held by pointer because tests keep the references `add` returns while adding more members:
    // growing the vector moves the pointers, not the Member objects.
    std::vector<std::unique_ptr<Member>> members;

    // Loads a new device and, with `hosts`, makes it the creator of kProject. `engine_doc` counts
    // only together with `hosts`: false leaves the membership in place but the project unknown to
    // the engine, the state the failed-invite test needs.
    Member& add(bool hosts = false, bool engine_doc = true) {
        members.push_back(std::make_unique<Member>(io));
        auto& m = *members.back();
        testing::run(io, [&]() -> asio::awaitable<void> {
            m.node = co_await m.dev.load();
            if (hosts) {
                co_await create_project(m.dev.auth, kProject);
                automerge::Document doc;
                testing::edit(doc, "title", "t");
                if (engine_doc) co_await create_engine_doc(*m.node, kProject, doc);
            }
        }());
        return m;
    }
    // Closing a node is a coroutine, so it has to run here, while `io` and the devices still
    // exist. It dereferences every node, which relies on `add` having loaded each one.
    void TearDown() override {
        for (auto& m : members) testing::run(io, testing::close_node(*m->node));
    }
    net::NodeAddr addr(Member& m) { return net::NodeAddr(m.node->node_id); }
    std::string code(Member& m) {
        return member_code_text(testing::run(io, local_contact_card_bytes(m.dev.auth)));
    }
    // The answer comes from the host's engine alone, so it holds before `m` has received any
    // events. No access gives nullopt.
    std::optional<mintrel::Access> level(Member& host, Member& m) {
        return testing::run(io, check_member_access(host.dev.auth, kProject, m.dev.auth->member_id()));
    }
    // Gives a copy of the ShareError, or nullopt when the operation succeeded; its result is
    // dropped and other exception types are not caught here. The awaitable runs to its end inside
    // this call, so temporaries passed to it, such as a member code, are still alive while it uses
    // them.
    template <typename T>
    std::optional<ShareError> share_failure(asio::awaitable<T> aw) {
        return testing::run(io, [&]() -> asio::awaitable<std::optional<ShareError>> {
            try {
                co_await std::move(aw);
            } catch (const ShareError& e) {
                co_return e;
            }
            co_return std::nullopt;
        }());
    }
    // The PCS key digest of a fresh encryption by `host`: it changes exactly when the key rotates.
    Bytes key_digest(Member& host) {
        const Bytes text{'x'};
        auto sealed = testing::run(io, encrypt_content_for_doc(host.dev.auth, kProject, text));
        // The 32 bytes that begin 128 before the end: in a sealed content of 200 bytes, those at
        // offsets 72 to 103. Content shorter than 128 bytes would put the iterators out of range.
        return Bytes(sealed.end() - 128, sealed.end() - 96);
    }
    std::size_t events_for(Member& from, Member& to) {
        const auto to_id = to.dev.auth->member_id();
        // Captures the id by value, so the callable handed to the engine refers to nothing in this
        // frame.
        auto count = [to_id](mintrel::Mintrel& m) {
            return mintrel::harness::events_for(m, mintrel::Identifier{to_id}, nullptr).size();
        };
        return testing::run(io, from.dev.auth->with_engine(std::move(count)));
    }
    // Every event `from` holds for `to`, taken in by `to`, as a session's preamble carries them.
    void hand_events(Member& from, Member& to) {
        testing::run(io, [&]() -> asio::awaitable<void> {
            // An invite brings the receiver's card to the host; here the host's card goes the
            // other way, before the events are taken in.
            auto card = co_await local_contact_card_bytes(from.dev.auth);
            co_await receive_contact_card_bytes(to.dev.auth, card);
            const auto to_id = to.dev.auth->member_id();
            // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
            auto collect = [to_id](mintrel::Mintrel& m) {
                return mintrel::harness::encode_events(
                    mintrel::harness::events_for(m, mintrel::Identifier{to_id}, nullptr));
            };
            auto bytes = co_await from.dev.auth->with_engine(std::move(collect));
            // Only encoded bytes cross over, so the two engines share no objects. Each call
            // carries the full set again, so a second handover repeats events that `to` already
            // holds.
            auto ingest = [bytes](mintrel::Mintrel& m) {
                m.ingest_unsorted_static_events(mintrel::harness::decode_events(bytes));
            };
            co_await to.dev.auth->with_engine(std::move(ingest));
            co_await save_membership_state(to.dev.auth);
        }());
    }
};

TEST_F(MembersTest, InviteByCodeGivesOneTicketPerProjectAndRefusesAnotherRole) {
    auto& a = add(true);
    auto& b = add();
    auto& e = add();
    const auto for_b = testing::run(io, add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Edit));
    const auto for_e = testing::run(io, add_member_by_code(*a.node, addr(a), kProject, code(e), mintrel::Access::Read));
    // The two calls differ in both member and role, so equal tickets show that a ticket depends on
    // neither.
    EXPECT_EQ(for_b, for_e);
    EXPECT_EQ(level(a, b), mintrel::Access::Edit);
    EXPECT_EQ(level(a, e), mintrel::Access::Read);
    // The same role again: a ticket, nothing changed; another role: a conflict, nothing changed.
    EXPECT_EQ(testing::run(io, add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Edit)), for_b);
    auto conflict = share_failure(add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Admin));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->kind(), ShareError::RoleConflict);
    EXPECT_EQ(level(a, b), mintrel::Access::Edit);
    auto bad_code = share_failure(add_member_by_code(*a.node, addr(a), kProject, "zz", mintrel::Access::Read));
    ASSERT_TRUE(bad_code);
    EXPECT_EQ(bad_code->kind(), ShareError::Transport);
}

TEST_F(MembersTest, AnInviteThatCannotBeWrittenTakesTheAdditionBack) {
    // The membership exists but the engine never registered the project: no ticket can name it.
    auto& a = add(true, false);
    auto& b = add();
    // Taken before the attempt, to be compared with a digest taken after it. The two differ only
    // if undoing the addition also rotated the key; merely removing the member would leave them
    // equal.
    const auto before = key_digest(a);
    auto failed = share_failure(add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Edit));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ShareError::Transport);
    EXPECT_NE(std::string(failed->what()).find("unknown project"), std::string::npos) << failed->what();
    EXPECT_EQ(level(a, b), std::nullopt);
    EXPECT_NE(key_digest(a), before);
}

TEST_F(MembersTest, ARevokedMemberReadsOldContentOnly) {
    auto& a = add(true);
    auto& b = add();
    testing::run(io, add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Edit));
    // The device needs the project's membership record under the same name before it can decrypt
    // for it; the invite changed only the host's side.
    testing::run(io, add_project_auth(b.dev.auth, kProject, *a.dev.auth->find_project(kProject)));
    const Bytes old_text{'o', 'l', 'd'};
    const auto old_sealed = testing::run(io, encrypt_content_for_doc(a.dev.auth, kProject, old_text));
    hand_events(a, b);
    EXPECT_EQ(testing::run(io, decrypt_content_for_doc(b.dev.auth, kProject, old_sealed)), old_text);

    testing::run(io, revoke_member_with_rotation(a.dev.auth, kProject, b.dev.auth->member_id()));
    EXPECT_EQ(level(a, b), std::nullopt);
    const Bytes new_text{'n', 'e', 'w'};
    const auto new_sealed = testing::run(io, encrypt_content_for_doc(a.dev.auth, kProject, new_text));
    // Hands over the events again after the revocation, so the refusal below does not come from b
    // lacking what the host would send it.
    hand_events(a, b);
    EXPECT_EQ(testing::run(io, decrypt_content_for_doc(b.dev.auth, kProject, old_sealed)), old_text);
    auto refused = testing::run(io, [&]() -> asio::awaitable<std::optional<P2pError>> {
        try {
            co_await decrypt_content_for_doc(b.dev.auth, kProject, new_sealed);
        } catch (const P2pError& e) {
            co_return e;
        }
        co_return std::nullopt;
    }());
    ASSERT_TRUE(refused);
    // Looks for the cause inside the error, so a failure for another reason, such as an unknown
    // project, does not pass as a missing key.
    EXPECT_TRUE(refused->find<ContentKeyError>());
}

TEST_F(MembersTest, ADemotionRotatesTheKeyAndAPromotionDoesNot) {
    auto& a = add(true);
    auto& b = add();
    auto& n = add();
    testing::run(io, add_member_by_code(*a.node, addr(a), kProject, code(b), mintrel::Access::Edit));
    const auto start = events_for(a, a);

    testing::run(io, change_member_role(*a.node, kProject, b.dev.auth->member_id(), mintrel::Access::Read));
    EXPECT_EQ(level(a, b), mintrel::Access::Read);
    const auto demoted = events_for(a, a);

    testing::run(io, change_member_role(*a.node, kProject, b.dev.auth->member_id(), mintrel::Access::Edit));
    EXPECT_EQ(level(a, b), mintrel::Access::Edit);
    const auto promoted = events_for(a, a);
    // Both moves revoke and re-add; the demotion alone adds the key update on top.
    EXPECT_EQ(demoted - start, promoted - demoted + 1) << start << " " << demoted << " " << promoted;

    // The same level changes nothing; a device without a role is added, without a ticket.
    testing::run(io, change_member_role(*a.node, kProject, b.dev.auth->member_id(), mintrel::Access::Edit));
    EXPECT_EQ(events_for(a, a), promoted);
    // A role change names the device by id only, so the host is first given the contact card that
    // an invite would have brought in the code.
    testing::run(io, receive_contact_card_bytes(a.dev.auth, testing::run(io, local_contact_card_bytes(n.dev.auth))));
    testing::run(io, change_member_role(*a.node, kProject, n.dev.auth->member_id(), mintrel::Access::Read));
    EXPECT_EQ(level(a, n), mintrel::Access::Read);
}

TEST_F(MembersTest, ARoleChangeThatCannotReAddNamesBothErrorsAndKeepsTheRole) {
    // The creator moving itself: once revoked it holds no proof to add anyone, itself included.
    auto& a = add(true);
    const auto before = level(a, a);
    // Without this, the last check could pass by comparing nullopt with nullopt.
    ASSERT_TRUE(before);
    auto failed = share_failure(change_member_role(*a.node, kProject, a.dev.auth->member_id(), mintrel::Access::Read));
    ASSERT_TRUE(failed);
    const std::string text = failed->what();
    EXPECT_EQ(failed->kind(), ShareError::Transport) << text;
    EXPECT_NE(text.find("failed: adding member"), std::string::npos) << text;
    EXPECT_NE(text.find("restoring its previous role also failed"), std::string::npos) << text;
    // Both attempts to add the role again failed, so an unchanged level means the revocation was
    // not kept either.
    EXPECT_EQ(level(a, a), before);
}

}  // namespace
}  // namespace norvex::p2p
