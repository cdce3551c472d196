/*
 * Changes an encrypted project's members by running short jobs on the membership engine and then
 * writing the state to disk. Each operation first resolves the project's entry, which must name a
 * group, and then hands the engine lambdas that look the group or document up afresh, because
 * engine handles may not leave such a job. Revoking and changing a level hold op_lock from start
 * to end; adding does not take it, since a level change calls the add while holding it. Changes
 * happen in memory first, so a failed save leaves them live there but not on disk.
 */
#include "p2p/auth/members.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "base/codec/hex.hpp"
#include "base/crash_point.hpp"
#include "mintrel/engine.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

// The engine's words for the key agreement's refusal to lose its only member.
constexpr std::string_view kLastMemberText = "Tried to remove last member from group";

// Dereferences group_id unchecked, so the entry must come from managed_entry, which refuses one
// without a group. The handle may be used only inside the engine job that called this.
std::shared_ptr<mintrel::Group> managed_group(mintrel::Mintrel& m, const ProjectAuth& entry, const std::string& id) {
    auto g = m.get_group(mintrel::Identifier{*entry.group_id});
    if (!g) throw P2pError("group for project " + id + " vanished");
    return g;
}

// Reads only the project map, not the engine: an id missing from the map fails in
// lookup_project_auth, and a project joined without a group fails here.
ProjectAuth managed_entry(const MembershipAuth& auth, const std::string& id) {
    auto entry = lookup_project_auth(auth, id);
    if (!entry.group_id) throw P2pError("this device does not manage membership of " + id);
    return entry;
}

// Revokes inside the engine; true when the key agreement refused to lose its last member (the
// delegations are revoked then, the member's keys are not).
bool revoke_in_engine(mintrel::Mintrel& m, const ProjectAuth& entry, const std::string& id, const MemberId& member,
                      const char* context) {
    auto g = managed_group(m, entry, id);
    mintrel::RevokeMemberResult r;
    try {
        r = m.revoke_member(mintrel::Identifier{member}, true, mintrel::Membered::group(g->id(), g));
    } catch (const std::exception& e) {
        throw P2pError(std::string(context) + e.what());
    }
    // The refusal arrives as an entry in failed_cgka_changes, not as an exception, and is found by
    // substring, so text around the phrase does not matter. If the engine's wording changes,
    // kLastMemberText has to follow, or the last member is no longer recognised.
    for (const auto& f : r.failed_cgka_changes) {
        if (f.reason.find(kLastMemberText) != std::string::npos) return true;
    }
    return false;
}

// Works on the membership document, not the group, because the content key follows the document.
// It changes the engine in memory only, so the caller has to save afterwards.
void rotate_in_engine(mintrel::Mintrel& m, const ProjectAuth& entry, const std::string& id) {
    auto doc = m.get_document(mintrel::Identifier{entry.membership_doc_id});
    if (!doc) throw P2pError("doc for project " + id + " vanished");
    try {
        m.force_pcs_update(doc);
    } catch (const std::exception& e) {
        throw P2pError(std::string("rotating project key: ") + e.what());
    }
}

}  // namespace

// The job runs only for the exception it throws when the engine no longer has the group. The
// engine lock is free again when the entry is returned, so later jobs look the group up once more.
asio::awaitable<ProjectAuth> check_manages_membership(std::shared_ptr<MembershipAuth> auth, std::string project_id) {
    auto entry = managed_entry(*auth, project_id);
    auto check = [entry, project_id](mintrel::Mintrel& m) { managed_group(m, entry, project_id); };
    co_await auth->with_engine(std::move(check));
    co_return entry;
}

asio::awaitable<void> add_member_to_doc(std::shared_ptr<MembershipAuth> auth, std::string project_id, MemberId member,
                                        mintrel::Access level) {
    const auto id = parse_member_id(member);
    auto known = [id](mintrel::Mintrel& m) { return m.get_agent(mintrel::Identifier{id}).has_value(); };
    // Asked before the project is checked, so an unknown member is reported even when the project
    // is unknown too.
    if (!co_await auth->with_engine(std::move(known))) throw P2pError("unknown member; exchange contact cards first");
    auto entry = co_await check_manages_membership(auth, project_id);
    auto add = [entry, project_id, id, level](mintrel::Mintrel& m) {
        auto g = managed_group(m, entry, project_id);
        auto agent = m.get_agent(mintrel::Identifier{id});
        // Checked again because the engine lock was released after the first look.
        if (!agent) throw P2pError("unknown member; exchange contact cards first");
        try {
            m.add_member(*agent, mintrel::Membered::group(g->id(), g), level);
        } catch (const std::exception& e) {
            throw P2pError(std::string("adding member: ") + e.what());
        }
    };
    co_await auth->with_engine(std::move(add));
    co_await save_membership_state(auth);
}

asio::awaitable<void> revoke_member_with_rotation(std::shared_ptr<MembershipAuth> auth, std::string project_id,
                                                  MemberId member) {
    auto op = co_await auth->op_lock.lock();
    auto entry = co_await check_manages_membership(auth, project_id);
    const auto id = parse_member_id(member);
    // Both steps share one job, so the engine lock is held across them and no other engine job
    // runs between revocation and rotation.
    auto revoke = [entry, project_id, id](mintrel::Mintrel& m) {
        revoke_in_engine(m, entry, project_id, id, "revoking member: ");
        rotate_in_engine(m, entry, project_id);
    };
    co_await auth->with_engine(std::move(revoke));
    // The member is out and the key rotated in memory; nothing of it is on disk yet.
    base::crash_point("revoke:rotated-live");
    std::exception_ptr failure;
    try {
        co_await save_membership_state(auth);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::cerr << "revoke_member: key rotation for " << project_id
                  << " is live in-memory but not yet durable: " << P2pError::from(failure).what() << '\n';
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> move_member_level(std::shared_ptr<MembershipAuth> auth, std::string project_id, MemberId member,
                                        mintrel::Access from, mintrel::Access to) {
    auto op = co_await auth->op_lock.lock();
    auto entry = co_await check_manages_membership(auth, project_id);
    const auto id = parse_member_id(member);
    // The key agreement's only member is not moved at all: revoking it first could leave the
    // project with nobody able to re-add it.
    auto only_member = [entry, project_id, id](mintrel::Mintrel& m) {
        auto doc = m.get_document(mintrel::Identifier{entry.membership_doc_id});
        if (!doc) throw P2pError("doc for project " + project_id + " vanished");
        // Both conditions count: with a single key holder who is someone else, or with two holders
        // including this member, the move goes ahead. A document without a key agreement gives
        // false as well.
        const auto& keys = doc->cgka();
        return keys && keys->tree.member_count() == 1 && keys->tree.is_member(mintrel::Identifier{id});
    };
    if (co_await auth->with_engine(std::move(only_member))) throw P2pError::of(LastReader{});
    auto revoke = [entry, project_id, id](mintrel::Mintrel& m) {
        return revoke_in_engine(m, entry, project_id, id, "revoking member for role change: ");
    };
    // The delegations are revoked even when this is true, so the member still has to be re-added
    // at its old level below.
    const bool last = co_await auth->with_engine(std::move(revoke));

    // Errors are stored and dealt with after the handlers, because C++ does not allow co_await
    // inside a catch block.
    std::exception_ptr first_failure;
    if (!last) {
        try {
            co_await add_member_to_doc(auth, project_id, member, to);
        } catch (...) {
            first_failure = std::current_exception();
        }
    }
    if (last || first_failure) {
        // Never leave the member without a role: back to the level it had.
        std::exception_ptr second_failure;
        try {
            co_await add_member_to_doc(auth, project_id, member, from);
        } catch (...) {
            second_failure = std::current_exception();
        }
        if (second_failure) {
            // With last set, no re-add at the new level was tried and first_failure is empty, so
            // the text comes from LastReader.
            const std::string first_text =
                last ? LastReader{}.text() : std::string(P2pError::from(first_failure).what());
            throw P2pError("role change of member " + base::codec::encode_hex(member) + " failed: " + first_text +
                           "; restoring its previous role also failed: " + P2pError::from(second_failure).what());
        }
        if (last) throw P2pError::of(LastReader{});
        std::rethrow_exception(first_failure);
    }

    // Only a level that compares lower rotates the key; a raise or a move to the same level keeps
    // it. The re-add has saved already, so the new key needs a save of its own.
    if (to < from) {
        auto rotate = [entry, project_id](mintrel::Mintrel& m) { rotate_in_engine(m, entry, project_id); };
        co_await auth->with_engine(std::move(rotate));
        co_await save_membership_state(auth);
    }
}

}  // namespace norvex::p2p
