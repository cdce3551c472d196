/*
 * Carries an encrypted share through its life on this device: publish, join, unpublish, leave, and
 * the question of what access the device holds. The node keeps the document, membership, admin
 * marker and roster, while the share folder holds the hosted document and a members sidecar, and
 * the operations keep the two in step. Publishing writes the document first and then seeds the
 * membership records that are missing. Unpublishing goes the other way, withdrawing access on the
 * node before it moves the document aside. Publish and join take the share's lock themselves.
 */
#include "server/share/e2ee_publish.hpp"

#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/service/app_db.hpp"
#include "p2p/transport/e2ee.hpp"
#include "server/handlers/frame.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_presence.hpp"
#include "server/share/e2ee_rekey.hpp"
#include "server/share/e2ee_roles.hpp"
#include "server/share/share_files.hpp"
#include "server/wire/share_errors.hpp"
#include "server/wire/share_records.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/utils.hpp"

namespace norvex::server {

namespace {
namespace model = share::model;
using base::Json;
using mintrel::Access;
}  // namespace

// May be run again on a share that is already published: the document is updated, and each seeding
// step below writes only when its record is missing.
Json publish_secure(core::AppState& app, ShareState& st, const std::string& pid) {
    const int64_t project_id = parse_int_segment(pid);
    auto snapshot = core::with_app_db(
        *app.db, [&](base::sql::Connection& c) { return model::prepare_project_for_share(c, project_id); });
    const std::string id = snapshot.share_id;
    if (regular_file_exists(plain_received_doc(st.share_dir, id)) ||
        regular_file_exists(e2ee_received_doc(st.share_dir, id))) {
        throw RouteError(409, "project is linked to a received share; leave the share before publishing");
    }
    if (regular_file_exists(plain_hosted_doc(st.share_dir, id))) {
        throw RouteError(409, "project is published as a plain share; unpublish it before publishing encrypted");
    }
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "secure publish");
    // Comes before the existence check, so that a document unpublish_encrypted set aside can count
    // as existing again and its blob references can be reused.
    restore_unpublished_doc(st.share_dir / model::kE2eeDirName, id);
    const bool existed = regular_file_exists(e2ee_hosted_doc(st.share_dir, id));
    if (existed) {
        // The PDFs are sealed first, so a single republish carries both the new content and the
        // blob references.
        rekey_share_blobs(st, app, t, snapshot, false);
        republish(st, t, snapshot);
    } else {
        // The document and its membership exist from here on, its commits not yet.
        republish(st, t, snapshot, "publish_secure:created-unflushed");
        // Sealing a blob needs the share to exist on the node, so a new share is written once
        // without fresh blobs. Only if a paper then has one is it written a second time: a project
        // without PDFs is published once, one with a sealed PDF twice.
        rekey_share_blobs(st, app, t, snapshot, false);
        const bool blobs = std::any_of(snapshot.papers.begin(), snapshot.papers.end(),
                                       [](const auto& p) { return p.pdf_blob.has_value(); });
        if (blobs) republish(st, t, snapshot);
    }

    // Without the device's own id the share is still published, but the sidecar, admin marker and
    // roster are left unseeded.
    std::optional<std::string> self;
    try {
        self = model::hex_id32(p2p::transport::e2ee_local_id(*t));
    } catch (const std::exception&) {
        self.reset();
    }
    auto entries = read_members_sidecar(st.share_dir, id);
    // unpublish_encrypted passes over the entry with this role, so this device's own row is not
    // treated as a member to revoke.
    if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.role == "hoster"; }) && self) {
        model::MemberSidecarEntry e;
        e.member_id_hex = *self;
        e.role = "hoster";
        e.invited_at = now_text();
        entries.push_back(std::move(e));
        write_members_sidecar_or_log(st.share_dir, id, entries);
    }
    if (self) {
        try {
            const auto marker = with_share_timeout<std::optional<std::string>>(
                st, "admin lookup", [t, id]() -> asio::awaitable<std::optional<std::string>> {
                    co_return co_await p2p::transport::read_admin_marker(*t, id);
                });
            // Seeded only when the lookup answered that there is no marker. A lookup that failed
            // is logged instead, since a marker naming another admin may exist.
            if (!marker) {
                log_route_error(fmt::format("share {}: seeding admin marker", id), [&] {
                    with_share_timeout<void>(st, "admin seed", [t, id, me = *self]() -> asio::awaitable<void> {
                        co_await p2p::transport::seed_admin_marker(*t, id, me);
                    });
                });
            }
        } catch (const RouteError& e) {
            base::logf("share {}: reading admin marker: {}", id, e.detail);
        }
        const auto roster = refresh_roster(st, t, id);
        if (std::none_of(roster.begin(), roster.end(), [&](const auto& m) { return m.member_id == *self; })) {
            log_route_error(fmt::format("share {}: seeding roster root", id), [&] {
                // The root row names no inviter; unpublish_encrypted goes by that to leave it out
                // of the revoking.
                model::MemberMeta root{*self, std::nullopt, now_text(), std::nullopt};
                with_share_timeout<void>(st, "roster", [t, id, root]() -> asio::awaitable<void> {
                    co_await p2p::transport::add_roster_member(*t, id, root);
                });
            });
            refresh_roster(st, t, id);
        }
    }
    Json o = Json::object();
    o["share_id"] = id;
    o["e2ee"] = true;
    return o;
}

Json join_encrypted(ShareState& st, const std::string& ticket_text, const std::string& share_id) {
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, share_id, "share join");
    // Checked once the lock is held, so that another operation holding this share's lock cannot
    // change the answer before the invite is accepted.
    if (share_doc_exists(st.share_dir, share_id)) {
        throw RouteError(409, "share id is already published or mirrored here; unpublish or leave it first");
    }
    const auto accepted = with_share_timeout<p2p::transport::AcceptResult>(
        st, "share join", [t, ticket_text]() -> asio::awaitable<p2p::transport::AcceptResult> {
            co_return co_await p2p::transport::accept_invite(*t, ticket_text);
        });
    if (accepted.parked) {
        return wire::join_pending_answer_json(
            accepted.share_id, "host unreachable; the invite is saved and will finish syncing when the host is online");
    }
    try {
        return wire::join_answer_json(model::load_received_e2ee_project(st.share_dir, accepted.share_id), true);
    } catch (const model::ShareError& e) {
        // NotFound means the invite was accepted but there is no content to load yet, which is
        // answered as pending; other load errors fail the request.
        if (e.kind() != model::ShareError::NotFound) throw route_error_from_share_error(e);
    }
    return wire::join_pending_answer_json(accepted.share_id,
                                          "joined, but no content has decrypted yet; it will finish syncing shortly");
}

// Revokes members first and touches the hosted document last. If a member could not be revoked,
// the document stays where it is and the call can be repeated.
Json unpublish_encrypted(ShareState& st, const std::string& id) {
    auto t = share_transport_or_err(st);
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    const auto lookup = lookup_admin_role(st, t, id, roster, false, checks);
    if (!lookup.is_admin) throw RouteError(403, "only THE ADMIN can unpublish; transfer the admin role back first");
    auto entries = read_members_sidecar(st.share_dir, id);
    std::vector<std::string> failures;
    std::set<std::string> asked;
    // Every candidate but this device is asked, revoked marks included: a member marked revoked
    // here may have been given access again from another admin's device.
    const auto revoke_if_member = [&](const std::string& member_hex) -> bool {
        // Answers whether the entry may be marked revoked: true for an id that does not parse, a
        // member with no access and one revoked just now, false for this device and for a failed
        // revoke.
        const auto parsed = model::parse_hex_id32(member_hex);
        if (!parsed) return true;
        const std::string normal = model::hex_id32(*parsed);
        if (normal == lookup.self_member_id) return false;
        // Ids are compared in their normal form, so a member found in both the sidecar and the
        // roster is asked about once.
        if (!asked.insert(normal).second) return true;
        std::optional<Access> access;
        bool known = false;
        try {
            access = query_access(st, t, id, *parsed);
            known = true;
        } catch (const std::exception&) {
            known = false;
        }
        // Only a definite answer of no access spares the revoke. After a failed query it is tried
        // anyway, since the member may still have access.
        if (known && !access) return true;
        try {
            revoke_in_doc(st, t, id, normal);
            return true;
        } catch (const RouteError& e) {
            // Failures are gathered rather than thrown, so one member who cannot be revoked does
            // not keep the others from being tried.
            failures.push_back(member_hex + ": " + e.detail);
        }
        return false;
    };
    for (auto& e : entries) {
        if (e.role == "hoster") continue;
        if (!model::parse_hex_id32(e.member_id_hex)) {
            if (!e.revoked) base::logf("share {}: marking malformed member id {} revoked", id, e.member_id_hex);
            // An id that does not parse names no member the node could revoke, so it is marked
            // here without a call and does not block the unpublish.
            e.revoked = true;
            continue;
        }
        if (revoke_if_member(e.member_id_hex)) {
            e.revoked = true;
            e.invite.reset();
        }
    }
    // The roster can name members the sidecar lacks, such as those invited from another admin's
    // device.
    for (const auto& m : roster) {
        if (!m.invited_by) continue;
        const auto parsed = model::parse_hex_id32(m.member_id);
        if (!parsed) continue;
        const auto before = failures.size();
        if (revoke_if_member(m.member_id) && failures.size() == before) {
            try {
                with_share_timeout<void>(st, "roster", [t, id, mid = m.member_id]() -> asio::awaitable<void> {
                    // A failure here is ignored: the row only describes the member, whose access
                    // has been dealt with above.
                    co_await p2p::transport::remove_roster_member(*t, id, mid);
                });
            } catch (const std::exception&) {
            }
        }
    }
    refresh_roster(st, t, id);
    // Written before the failures are raised, so that the members already revoked are on record
    // even when the unpublish is aborted.
    write_members_sidecar_or_log(st.share_dir, id, entries);
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        throw RouteError(502, "unpublish aborted, could not revoke: " + joined);
    }
    const fs::path doc = e2ee_hosted_doc(st.share_dir, id);
    std::error_code ec;
    // The document is renamed, not deleted, so that publishing again can bring it back. Settings
    // and sidecar go only after the rename succeeded; errors in removing them are not reported.
    fs::rename(doc, unpublished_doc_path(st.share_dir / model::kE2eeDirName, id), ec);
    if (ec) throw RouteError(500, "could not unpublish: " + ec.message());
    fs::remove(wire::share_settings_path(st.share_dir, id), ec);
    fs::remove(members_sidecar_path(st.share_dir, id), ec);
    Json o = Json::object();
    o["unpublished"] = true;
    o["share_id"] = id;
    o["e2ee"] = true;
    return o;
}

bool leave_encrypted(ShareState& st, const TransportHandle& t, const std::string& id) {
    const auto checks = share_op_deadline(st);
    const auto roster = refresh_roster(st, t, id, checks);
    try {
        const auto lookup = lookup_admin_role(st, t, id, roster, true, checks);
        if (lookup.is_admin) throw RouteError(409, "this device holds THE ADMIN role; transfer it before leaving");
    } catch (const RouteError& e) {
        // The 409 thrown just above also lands here and is passed on. Only a 404 from the lookup
        // lets the leave go ahead.
        if (e.status != 404) throw;
        base::logf("share {}: leave admin check skipped: {}", id, e.detail);
    }
    with_share_timeout<bool>(st, "leave share", [t, id]() -> asio::awaitable<bool> {
        co_return co_await p2p::transport::forget_e2ee_share(*t, id);
    });
    // Joining the same share later starts as unknown, so its first heartbeat clears the reading
    // instead of keeping it.
    forget_presence_share(id);
    return true;
}

ReceivedAccess received_access(ShareState& st, const TransportHandle& t, const std::string& id) {
    // One deadline spans the access query, the roster and the admin lookup, so the steps share one
    // time allowance.
    const auto checks = share_op_deadline(st);
    std::optional<Access> level;
    try {
        const auto self = p2p::transport::e2ee_local_id(*t);
        level = query_access(st, t, id, self, "role query", checks);
    } catch (const std::exception&) {
        return {};
    }
    // The query succeeded and found no access, which is what sets revoked; a query that threw
    // returned above with both fields at their defaults.
    if (!level) return {std::nullopt, true};
    if (*level != Access::Admin) {
        AdminLookup none;
        auto word = share_role_word(none, *level, "");
        // A level that has no role word counts as holding no access. It is noted before the word
        // is moved into the answer.
        const bool none_left = !word.has_value();
        return {std::move(word), none_left};
    }
    try {
        const auto lookup = lookup_admin_role(st, t, id, refresh_roster(st, t, id, checks), true, checks);
        return {lookup.is_admin ? "admin" : "co-admin", false};
    } catch (const std::exception&) {
        // Admin access is already established here and only the question of who holds the admin
        // role failed, so the lesser word is given.
        return {"co-admin", false};
    }
}

std::optional<std::string> received_role(ShareState& st, const TransportHandle& t, const std::string& id) {
    return received_access(st, t, id).role;
}

}  // namespace norvex::server
