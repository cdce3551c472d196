/*
 * Lists, invites, revokes and removes the members of an encrypted share, changes their roles and
 * hands over the admin role. Member state lives in three places: the share's membership document,
 * which decides access; the roster, which travels with the share; and this device's sidecar, which
 * keeps names, tickets and revoked entries. The changing routes check the body, take the share's
 * lock, refresh the roster and check the caller's rights, then change the document before the
 * local records. On a joined share the change is then synced to the host; on a hosted one,
 * invites, role changes and admin transfers re-key here instead.
 */
#include "server/share/e2ee_members.hpp"

#include <fmt/format.h>

#include "p2p/transport/e2ee.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_roles.hpp"
#include "server/share/share_files.hpp"
#include "share/model/roster.hpp"
#include "share/model/utils.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
}  // namespace

// Merges roster and sidecar into one list, then lets the node's access answers decide role and
// revocation. With no transport running, a hosted share is answered from the sidecar alone and
// without the `self_` fields; a joined share gets a 503.
Json list_members(ShareState& st, const std::string& id) {
    const bool received = locate_e2ee_share(st, id);
    const auto entries = read_members_sidecar(st.share_dir, id);
    auto t = current_share_transport(st);
    if (!t) {
        if (received) throw RouteError(503, "share transport not initialized");
        Json members = Json::array();
        for (const auto& r : model::member_rows(entries)) {
            Json o = Json::object();
            o["member_id"] = r.member_id;
            o["name"] = r.name ? Json(*r.name) : Json(nullptr);
            o["role"] = r.role;
            o["invited_at"] = r.invited_at;
            o["revoked"] = r.revoked;
            o["verified"] = r.verified;
            o["invite"] = r.invite ? Json(*r.invite) : Json(nullptr);
            members.push_back(std::move(o));
        }
        Json out = Json::object();
        out["members"] = std::move(members);
        return out;
    }
    // The roster refresh, the role lookup and the access questions below all draw on this one
    // deadline.
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);

    // One member as seen from both sources. `entry` is empty when the sidecar does not know the
    // member, and `in_roster` stays false for those the backfill below may have to add.
    struct Record {
        std::string member_id;
        std::string invited_at;
        std::optional<std::string> name;
        std::optional<model::MemberSidecarEntry> entry;
        bool in_roster = false;
    };
    std::vector<Record> records;
    for (const auto& m : roster) records.push_back({m.member_id, m.invited_at, m.name, std::nullopt, true});
    // Roster rows come first and keep their `invited_at`; a sidecar name, when set, replaces the
    // roster's. With A and B in the roster and B and C in the sidecar, the result is A, B, C,
    // where B carries its sidecar entry and C has `in_roster` false.
    for (const auto& e : entries) {
        auto it =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.member_id == e.member_id_hex; });
        if (it != records.end()) {
            it->entry = e;
            if (e.name) it->name = e.name;
        } else {
            records.push_back({e.member_id_hex, e.invited_at, e.name, e, false});
        }
    }
    // This device belongs in its own list even when neither source names it; its invitation time
    // is then empty text.
    if (std::none_of(records.begin(), records.end(),
                     [&](const auto& r) { return r.member_id == lookup.self_member_id; })) {
        records.push_back({lookup.self_member_id, "", std::nullopt, std::nullopt, false});
    }
    // The host adds to the roster those members it knows only from its sidecar, leaving out
    // revoked ones and empty ids. This device's own row gets no inviter; the others are recorded
    // as invited by this device. A failed addition is logged and the listing goes on.
    if (!received) {
        for (const auto& r : records) {
            if (r.in_roster || (r.entry && r.entry->revoked) || r.member_id.empty()) continue;
            log_route_error(fmt::format("share {}: roster backfill for {}", id, r.member_id), [&] {
                model::MemberMeta m{r.member_id, r.name, r.invited_at,
                                    r.member_id == lookup.self_member_id
                                        ? std::nullopt
                                        : std::optional<std::string>(lookup.self_member_id)};
                with_share_timeout<void>(st, "roster", [t, id, m]() -> asio::awaitable<void> {
                    co_await p2p::transport::add_roster_member(*t, id, m);
                });
            });
        }
    }
    std::vector<std::string> member_ids;
    for (const auto& r : records) member_ids.push_back(r.member_id);
    // The answers are read by index below, so `member_ids` must keep the order and length of
    // `records`.
    const auto answers = ask_access_together(st, t, id, member_ids, checks);
    Json members = Json::array();
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        std::string stored = r.entry ? r.entry->role : "viewer";
        // The sidecar word "hoster" is not passed on: it is replaced by the role word this member
        // would have at admin level.
        if (stored == "hoster") stored = *share_role_word(lookup, Access::Admin, r.member_id);
        // Two layers: the outer optional is empty when no answer came for this member, the inner
        // one when the node answered that the member has no access.
        const std::optional<std::optional<Access>>& answer = answers[i];
        Json o = Json::object();
        o["member_id"] = r.member_id;
        o["name"] = r.name ? Json(*r.name) : Json(nullptr);
        const std::optional<std::string> word =
            answer && *answer ? share_role_word(lookup, **answer, r.member_id) : std::nullopt;
        const bool live = word.has_value();
        // A member without a live role still shows the stored one, so a revoked editor is listed
        // as "editor" with `revoked` true.
        o["role"] = live ? *word : stored;
        o["invited_at"] = r.invited_at;
        // An answer from the node overrides the sidecar's revoked flag in both directions. Without
        // one, that flag is all there is, and `verified` false says so. Either way a ticket is
        // shown only for a member not counted as revoked.
        if (answer) {
            o["revoked"] = !live;
            o["verified"] = true;
            o["invite"] = live && r.entry && r.entry->invite ? Json(*r.entry->invite) : Json(nullptr);
        } else {
            const bool revoked = r.entry && r.entry->revoked;
            o["revoked"] = revoked;
            o["verified"] = false;
            o["invite"] = !revoked && r.entry && r.entry->invite ? Json(*r.entry->invite) : Json(nullptr);
        }
        members.push_back(std::move(o));
    }
    Json out = Json::object();
    out["members"] = std::move(members);
    out["self_member_id"] = lookup.self_member_id;
    // Callers that do not manage the share were refused above, so whoever is not the admin here is
    // a co-admin.
    out["self_role"] = lookup.is_admin ? "admin" : "co-admin";
    return out;
}

// Invites by member code and answers with the ticket. The body is checked before the transport and
// the lock are asked for, so a malformed request fails early. The node's invite comes first, since
// it yields the member id under which sidecar and roster are then filed.
Json invite_member(core::AppState& app, ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string code = body_text(body, "member_code");
    const std::string role = body_text(body, "role");
    // Hex digits come in pairs, one pair per byte: "ab1" is refused for its odd length and "AB"
    // for its capitals.
    if (code.empty() || code.size() % 2 != 0 || !std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        throw RouteError(422, "`member_code` must be lowercase hex");
    }
    Access level = Access::Read;
    if (role == "editor") {
        level = Access::Edit;
    } else if (role == "viewer") {
        level = Access::Read;
    } else if (role == "admin" || role == "co-admin") {
        throw RouteError(422, "invite as \"editor\" or \"viewer\"; promote to co-admin after they join");
    } else {
        throw RouteError(422, "role must be \"editor\" or \"viewer\"");
    }
    const auto name = optional_body_text(body, "name");
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "invite");
    // Asked again now that the guard is held, because the first answer may be out of date after
    // the wait.
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);

    const auto invited = with_share_timeout<p2p::transport::InviteOutcome>(
        st, "invite", [t, id, code, level]() -> asio::awaitable<p2p::transport::InviteOutcome> {
            co_return co_await p2p::transport::invite_by_member_code(*t, id, code, level);
        });
    const std::string member = model::hex_id32(invited.member);
    auto entries = read_members_sidecar(st.share_dir, id);
    // Taken before the sidecar entries are edited, and from the roster as it was before the
    // invite. It decides below whether a failed write may take the access back; a revoked sidecar
    // entry does not count as listed.
    const bool already_listed =
        std::any_of(entries.begin(), entries.end(),
                    [&](const auto& e) { return e.member_id_hex == member && !e.revoked; }) ||
        std::any_of(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == member; });
    // The invite itself sealed the history again where the member could not open it; the PDFs
    // the host holds follow here.
    if (!received) rekey_after_member_change(app, st, t, id, "invite");

    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.member_id_hex == member; });
    // Inviting a known member again reuses the entry: `invited_at` stays, the revoked mark goes,
    // the ticket is replaced, and the name changes only if the body gave one.
    if (entry != entries.end()) {
        entry->role = role;
        if (name) entry->name = name;
        entry->revoked = false;
        entry->invite = invited.ticket;
    } else {
        model::MemberSidecarEntry e;
        e.member_id_hex = member;
        e.name = name;
        e.role = role;
        e.invited_at = now_text();
        e.invite = invited.ticket;
        entries.push_back(std::move(e));
        // The push may have moved the vector's storage, so the iterator is taken afresh before it
        // is read below.
        entry = entries.end() - 1;
    }
    const auto entry_name = entry->name;
    try {
        write_members_sidecar(st.share_dir, id, entries);
    } catch (const std::exception& e) {
        // The invite is undone only for a member who was new; one already listed keeps the access
        // held before this request. An error from the undo is swallowed so that the answer still
        // reports the failed write.
        if (!already_listed) {
            try {
                with_share_timeout<void>(st, "revoke", [t, id, m = invited.member]() -> asio::awaitable<void> {
                    co_await p2p::transport::revoke_share_member(*t, id, m);
                });
            } catch (const std::exception&) {
            }
        }
        throw RouteError(500, std::string("could not persist members sidecar: ") + e.what());
    }
    const auto in_roster =
        std::find_if(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == member; });
    model::MemberMeta meta;
    meta.member_id = member;
    meta.name = entry_name ? entry_name : (in_roster != roster.end() ? in_roster->name : std::nullopt);
    meta.invited_at = in_roster != roster.end() ? in_roster->invited_at : now_text();
    // An existing roster row keeps its date and inviter. The seniority check is given the roster,
    // so inviting someone again must not make this device their inviter.
    meta.invited_by =
        in_roster != roster.end() ? in_roster->invited_by : std::optional<std::string>(lookup.self_member_id);
    // The invite stands by now, so a failed roster write is logged and the ticket is still
    // returned.
    log_route_error(fmt::format("share {}: roster entry for {}", id, member), [&] {
        with_share_timeout<void>(st, "roster", [t, id, meta]() -> asio::awaitable<void> {
            co_await p2p::transport::add_roster_member(*t, id, meta);
        });
    });
    push_member_change(st, t, id, "invite", received);
    Json o = Json::object();
    o["invite"] = invited.ticket;
    return o;
}

namespace {

// Takes the access away in the membership document. `member_hex` must already be a well-formed id,
// since the parsed value is used directly; callers pass the one from revoke_member_checked. Errors
// reach the route, so no local record is changed after a failed revoke.
void revoke_in_doc(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& member_hex) {
    const auto member = *model::parse_hex_id32(member_hex);
    with_share_timeout<void>(st, "revoke", [t, id, member]() -> asio::awaitable<void> {
        co_await p2p::transport::revoke_share_member(*t, id, member);
    });
}

// Runs after the access is gone, so a failure here is logged and does not fail the route.
void remove_from_roster(ShareState& st, const TransportHandle& t, const std::string& id, const std::string& member) {
    log_route_error(fmt::format("share {}: roster removal for {}", id, member), [&] {
        with_share_timeout<void>(st, "roster", [t, id, member]() -> asio::awaitable<void> {
            co_await p2p::transport::remove_roster_member(*t, id, member);
        });
    });
}

}  // namespace

// Ends a member's access but keeps the member in this device's sidecar, marked as revoked;
// remove_member erases the entry instead.
Json revoke_member(ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string mid = body_text(body, "member_id");
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "revoke");
    const bool received = locate_e2ee_share(st, id);
    const auto check = revoke_member_checked(st, t, id, mid, received);
    // With no access left there is nothing to revoke in the document, but the sidecar and the
    // roster are still brought into line.
    if (check.access) revoke_in_doc(st, t, id, check.member_id);
    auto entries = read_members_sidecar(st.share_dir, id);
    bool listed = false;
    for (auto& e : entries) {
        if (e.member_id_hex == check.member_id) {
            e.revoked = true;
            e.invite.reset();
            listed = true;
        }
    }
    // A member another device invited is known here only from the roster, which forgets it
    // below: without an entry of its own it would drop out of this device's list instead of
    // showing as revoked.
    if (!listed) {
        model::MemberSidecarEntry e;
        e.member_id_hex = check.member_id;
        // The role shown later comes from the level held before the revoke: none or Read gives
        // "viewer", Edit gives "editor", anything else "co-admin".
        e.role = !check.access || *check.access == Access::Read ? "viewer"
                 : *check.access == Access::Edit               ? "editor"
                                                               : "co-admin";
        e.revoked = true;
        const auto known = std::find_if(check.roster.begin(), check.roster.end(),
                                        [&](const auto& m) { return m.member_id == check.member_id; });
        if (known != check.roster.end()) {
            e.name = known->name;
            e.invited_at = known->invited_at;
        }
        entries.push_back(std::move(e));
    }
    write_members_sidecar_or_log(st.share_dir, id, entries);
    remove_from_roster(st, t, id, check.member_id);
    refresh_roster(st, t, id);
    push_member_change(st, t, id, "revoke", received);
    Json o = Json::object();
    o["revoked"] = true;
    return o;
}

// Revokes whatever access is left and then forgets the member in both sidecar and roster.
Json remove_member(ShareState& st, const std::string& id, const std::string& mid) {
    locate_e2ee_share(st, id);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "remove");
    const bool received = locate_e2ee_share(st, id);
    const auto check = revoke_member_checked(st, t, id, mid, received);
    auto entries = read_members_sidecar(st.share_dir, id);
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.member_id_hex == check.member_id; }) ||
                        std::any_of(check.roster.begin(), check.roster.end(),
                                    [&](const auto& m) { return m.member_id == check.member_id; });
    // One trace is enough to go on: a member revoked earlier has no access, yet is still in the
    // sidecar and can be removed. The 404 needs sidecar, roster and node to agree that the member
    // is unknown.
    if (!listed && !check.access) throw RouteError(404, "member not found on this share");
    if (check.access) revoke_in_doc(st, t, id, check.member_id);
    // Read again after the revoke, so the erase works on the current sidecar and not on the copy
    // used for the 404 test.
    entries = read_members_sidecar(st.share_dir, id);
    std::erase_if(entries, [&](const auto& e) { return e.member_id_hex == check.member_id; });
    // A failed write is answered here, not just logged, because the member would stay in the list.
    // The roster is untouched at that point, and a second request can finish the removal.
    try {
        write_members_sidecar(st.share_dir, id, entries);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not persist members sidecar: ") + e.what());
    }
    remove_from_roster(st, t, id, check.member_id);
    refresh_roster(st, t, id);
    push_member_change(st, t, id, "remove", received);
    Json o = Json::object();
    o["removed"] = true;
    o["member_id"] = check.member_id;
    return o;
}

// Moves a member between viewer, editor and co-admin. The rights checks run from the caller's role
// to the target's current level, and the document is changed only after the last of them.
Json change_member_role_route(core::AppState& app, ShareState& st, const std::string& id, const std::string& mid,
                              const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string role = body_text(body, "role");
    Access level = Access::Read;
    if (role == "admin") {
        throw RouteError(409, "THE ADMIN role moves via POST /api/share/{id}/transfer_admin");
    } else if (role == "editor") {
        level = Access::Edit;
    } else if (role == "viewer") {
        level = Access::Read;
    } else if (role == "co-admin") {
        // Co-admins and THE ADMIN share this access level; what sets THE ADMIN apart is
        // `lookup.admin`, which is why the checks below compare ids as well as levels.
        level = Access::Admin;
    } else {
        throw RouteError(422, "role must be \"editor\", \"viewer\" or \"co-admin\"");
    }
    const auto member = require_member_id(mid);
    const std::string target = model::hex_id32(member);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "role change");
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    if (!lookup.manages) throw RouteError(403, kManageOnly);
    if (target == lookup.self_member_id) throw RouteError(409, "cannot change your own role");
    if (lookup.admin && *lookup.admin == target) {
        throw RouteError(409, "cannot change THE ADMIN's role; transfer the admin role first");
    }
    if (level == Access::Admin && !lookup.is_admin)
        throw RouteError(403, "only THE ADMIN can promote a member to co-admin");
    const auto current = query_access(st, t, id, member, "member query", checks);
    // Relay access does not make someone a member here, so it gets the same 404 as no access.
    if (!current || *current == Access::Relay) throw RouteError(404, "member not found on this share");
    if (*current == Access::Admin && !lookup.is_admin) throw RouteError(403, "only THE ADMIN can demote a co-admin");
    Json answer = Json::object();
    answer["member_id"] = target;
    answer["role"] = role;
    // Asking for the level already held succeeds without touching the document or the sidecar, and
    // before seniority is looked at.
    if (*current == level) return answer;
    if (!causal_seniority_ok(roster, received, lookup.self_member_id, target)) throw RouteError(409, kSeniority);
    with_share_timeout<void>(st, "role change", [t, id, member, level]() -> asio::awaitable<void> {
        co_await p2p::transport::change_share_member_role(*t, id, member, level);
    });
    if (!received) rekey_after_member_change(app, st, t, id, "role change");
    auto entries = read_members_sidecar(st.share_dir, id);
    for (auto& e : entries) {
        if (e.member_id_hex == target) {
            e.role = role;
            // The stored ticket came from an invite made before this change, so it is dropped
            // along with the old role.
            e.invite.reset();
        }
    }
    write_members_sidecar_or_log(st.share_dir, id, entries);
    // The change is already made on this device; if the host cannot be reached, that is logged and
    // the answer stays a success.
    if (received) {
        log_route_error(fmt::format("share {}: pushing role change to host", id), [&] {
            with_share_timeout<p2p::transport::E2eeSyncStats>(
                st, "role-change sync", [t, id]() -> asio::awaitable<p2p::transport::E2eeSyncStats> {
                    co_return co_await p2p::transport::sync_e2ee_share(*t, id);
                });
        });
    }
    return answer;
}

namespace {

// Carries a seeded admin marker through: a joined share syncs it to the host, a hosted one re-keys
// its document. Errors are passed on, unlike in push_member_change, so the caller learns that the
// transfer is not finished.
void finish_admin_transfer(ShareState& st, const TransportHandle& t, const std::string& id, bool received) {
    if (received) {
        with_share_timeout<p2p::transport::E2eeSyncStats>(
            st, "admin transfer", [t, id]() -> asio::awaitable<p2p::transport::E2eeSyncStats> {
                co_return co_await p2p::transport::sync_e2ee_share(*t, id);
            });
    } else {
        with_share_timeout<void>(st, "admin transfer", [t, id]() -> asio::awaitable<void> {
            co_await p2p::transport::rekey_share_document(*t, id);
        });
    }
}

}  // namespace

// Works in two steps, seeding the marker and then finishing, and can be called again if the second
// step failed.
Json transfer_admin(ShareState& st, const std::string& id, const std::optional<Json>& body) {
    locate_e2ee_share(st, id);
    const std::string mid = body_text(body, "member_id");
    const auto member = require_member_id(mid, "malformed `member_id`");
    const std::string target = model::hex_id32(member);
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "admin transfer");
    const bool received = locate_e2ee_share(st, id);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, received, checks);
    Json answer = Json::object();
    answer["transferred"] = true;
    answer["admin"] = target;
    // The marker already names the target, as after a first call that seeded it and then timed
    // out. Only the finishing step is repeated, and managing the share is enough for it, since
    // this device is no longer THE ADMIN. If the target is this device, the 409 below answers
    // instead.
    if (lookup.admin && *lookup.admin == target && target != lookup.self_member_id) {
        if (!lookup.manages) throw RouteError(403, kManageOnly);
        finish_admin_transfer(st, t, id, received);
        return answer;
    }
    if (!lookup.is_admin) throw RouteError(403, "only THE ADMIN can transfer the role");
    if (target == lookup.self_member_id) throw RouteError(409, "this device already holds THE ADMIN role");
    // A target with no access compares unequal too, so strangers, viewers and editors all get this
    // 409.
    if (query_access(st, t, id, member, "member query", checks) != Access::Admin) {
        throw RouteError(409, "the transfer target must be a co-admin; promote them first");
    }
    // The marker must be in place before the finishing step, which is what syncs or re-keys the
    // share with it.
    with_share_timeout<void>(st, "admin transfer", [t, id, target]() -> asio::awaitable<void> {
        co_await p2p::transport::seed_admin_marker(*t, id, target);
    });
    finish_admin_transfer(st, t, id, received);
    return answer;
}

}  // namespace norvex::server
