/*
 * Settles a member's standing in an encrypted share by asking the node and checking what it says
 * against the roster. lookup_admin_role treats the admin marker and the roster only as candidates:
 * either counts only once is_member_admin confirms the level. revoke_member_checked builds on that
 * lookup and on causal_seniority_ok, refusing by throwing RouteError and otherwise returning what
 * it read; it revokes nobody itself. Where several questions go to the node in turn, a single
 * deadline is fixed first and passed down, so the waits do not add up.
 */
#include "server/share/e2ee_roles.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "base/log.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/share_files.hpp"
#include "share/model/utils.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
}  // namespace

// The level alone cannot tell the two admin words apart: of two members with Access::Admin, the
// one named in lookup.admin is "admin" and the other "co-admin". With no admin known, both are
// "co-admin". Relay has no word.
std::optional<std::string> share_role_word(const AdminLookup& lookup, Access level, const std::string& member_id) {
    switch (level) {
        case Access::Read: return "viewer";
        case Access::Edit: return "editor";
        case Access::Admin: return lookup.admin && *lookup.admin == member_id ? "admin" : "co-admin";
        case Access::Relay: break;
    }
    return std::nullopt;
}

// A malformed id is answered without asking the node, and an empty access answer counts as not
// Admin.
bool is_member_admin(ShareState& st, const TransportHandle& t, const std::string& share_id,
                     const std::string& member_id, CheckDeadline deadline) {
    const auto parsed = model::parse_hex_id32(member_id);
    if (!parsed) return false;
    return query_access(st, t, share_id, *parsed, "role check", deadline) == Access::Admin;
}

AdminLookup lookup_admin_role(ShareState& st, const TransportHandle& t, const std::string& share_id,
                              const std::vector<model::MemberMeta>& roster, bool received, CheckDeadline deadline) {
    // Up to four questions to the node; they share one deadline.
    const auto until = deadline.value_or(share_op_deadline(st));
    AdminLookup out;
    out.self_member_id = self_hex(t);
    const auto marker = with_share_deadline<std::optional<std::string>>(
        st, until, "admin lookup", [t, share_id]() -> asio::awaitable<std::optional<std::string>> {
            co_return co_await p2p::transport::read_admin_marker(*t, share_id);
        });
    if (marker) {
        if (is_member_admin(st, t, share_id, *marker, until)) {
            out.admin = *marker;
        } else {
            base::logf("share {}: admin marker holder {} lacks mintrel Admin; ignoring", share_id, *marker);
        }
    }
    // The roster is consulted only when the marker is missing or its holder was not confirmed. The
    // root is the first entry that nobody invited.
    if (!out.admin) {
        const auto root = std::find_if(roster.begin(), roster.end(), [](const auto& m) { return !m.invited_by; });
        if (root != roster.end()) {
            if (is_member_admin(st, t, share_id, root->member_id, until)) {
                out.admin = root->member_id;
            } else {
                base::logf("share {}: roster root {} lacks mintrel Admin; ignoring", share_id, root->member_id);
            }
        }
    }
    // On a share that was not received, this node stands in as admin when no candidate is
    // confirmed. On a received one admin stays empty, which leaves is_admin false.
    if (!out.admin && !received) out.admin = out.self_member_id;
    out.manages = !received || is_member_admin(st, t, share_id, out.self_member_id, until);
    out.is_admin = out.admin && *out.admin == out.self_member_id;
    return out;
}

// Climbs the invited_by chain from the target and passes once it meets the actor. If A invited B
// and B invited C, A may act on C through B, but C may not act on B: the climb from B reaches A,
// whom nobody invited, and fails. An id the roster lacks ends the climb with true.
bool causal_seniority_ok(const std::vector<model::MemberMeta>& roster, bool received, const std::string& actor,
                         const std::string& target) {
    if (!received) return true;
    std::string current = target;
    for (std::size_t steps = 0;; ++steps) {
        const auto entry =
            std::find_if(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == current; });
        if (entry == roster.end()) return true;
        if (!entry->invited_by) return false;
        if (*entry->invited_by == actor) return true;
        current = *entry->invited_by;
        // Ends the climb when invitations form a loop. With two entries that name each other, the
        // third step finds steps at 2 and gives false.
        if (steps >= roster.size()) return false;
    }
}

RevokeCheck revoke_member_checked(ShareState& st, const TransportHandle& t, const std::string& share_id,
                                  const std::string& member_id, bool received, CheckDeadline deadline) {
    const auto parsed = require_member_id(member_id);
    const auto until = deadline.value_or(share_op_deadline(st));
    RevokeCheck check;
    // Rendered again from the parsed id, since the checks below compare it as text with the ids
    // from the lookup.
    check.member_id = model::hex_id32(parsed);
    bool roster_read = false;
    try {
        check.roster = with_share_deadline<std::vector<model::MemberMeta>>(
            st, until, "roster", [t, share_id]() -> asio::awaitable<std::vector<model::MemberMeta>> {
                co_return co_await p2p::transport::read_share_members(*t, share_id);
            });
        // Tells a roster that was read and is empty from one that could not be read; both leave
        // check.roster empty.
        roster_read = true;
    } catch (const std::exception&) {
        check.roster.clear();
    }
    // On a joined share an empty roster would pass causal seniority for everybody; a roster that
    // could not be read must not open that door.
    if (received && !roster_read) throw RouteError(502, "share roster unreadable; cannot check causal seniority");
    const auto lookup = lookup_admin_role(st, t, share_id, check.roster, received, until);
    if (!lookup.manages) throw RouteError(403, kManageOnly);
    if (check.member_id == lookup.self_member_id) throw RouteError(409, "cannot revoke yourself");
    if (lookup.admin && *lookup.admin == check.member_id) {
        throw RouteError(409, "cannot revoke THE ADMIN; transfer the admin role first");
    }
    check.access = query_access(st, t, share_id, parsed, "member query", until);
    // A member without an access answer skips the co-admin and seniority checks, so the caller
    // must look at access before relying on them.
    if (!check.access) return check;
    if (*check.access == Access::Admin && !lookup.is_admin)
        throw RouteError(403, "only THE ADMIN can revoke a co-admin");
    if (!causal_seniority_ok(check.roster, received, lookup.self_member_id, check.member_id)) {
        throw RouteError(409, kSeniority);
    }
    return check;
}

std::vector<model::MemberMeta> refresh_roster(ShareState& st, const TransportHandle& t, const std::string& id,
                                              CheckDeadline deadline) {
    try {
        auto roster = with_share_deadline<std::vector<model::MemberMeta>>(
            st, deadline.value_or(share_op_deadline(st)), "roster",
            [t, id]() -> asio::awaitable<std::vector<model::MemberMeta>> {
                co_return co_await p2p::transport::read_share_members(*t, id);
            });
        // Within the try, so an exception while writing the sidecar also yields an empty roster,
        // even though the read succeeded.
        write_roster_sidecar(st.share_dir, id, roster);
        return roster;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::optional<std::optional<Access>>> ask_access_together(ShareState& st, const TransportHandle& t,
                                                                      const std::string& id,
                                                                      const std::vector<std::string>& member_ids,
                                                                      base::rt::SteadyTime deadline) {
    std::vector<std::optional<std::optional<Access>>> out(member_ids.size());
    // Maps each question back to its place in member_ids. With three ids of which the second is
    // malformed, asked holds 0 and 2, so the second answer lands in out[2] and out[1] stays empty.
    std::vector<size_t> asked;
    std::vector<std::function<asio::awaitable<std::optional<Access>>()>> steps;
    for (size_t i = 0; i < member_ids.size(); ++i) {
        const auto parsed = model::parse_hex_id32(member_ids[i]);
        if (!parsed) continue;
        asked.push_back(i);
        // The step holds copies, because it runs after this iteration's parsed id is gone.
        steps.push_back([t, id, member = *parsed]() -> asio::awaitable<std::optional<Access>> {
            co_return co_await p2p::transport::member_access(*t, id, member);
        });
    }
    const auto answers = run_all_on_node_until<std::optional<Access>>(st, deadline, "member query timed out", std::move(steps));
    for (size_t k = 0; k < answers.size(); ++k) {
        // Fills the outer optional even when the node's answer is no access, which keeps that
        // apart from no answer.
        if (answers[k] && answers[k]->value) out[asked[k]] = *answers[k]->value;
    }
    return out;
}

}  // namespace norvex::server
