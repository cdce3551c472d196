/*
 * Answers the share API by handing each request to a handler chosen from its method and path
 * segments, and turns what the handler throws into a status and detail. A share's role on this
 * device follows from where its document lies under the share folder: hosted or received, plain or
 * encrypted. The database adds which local project is bound to the share id. The handlers written
 * out here that change a share check the id or the allowed role first, then take the lock of that
 * share id and hold it until they return. Lists, publishing and leaving work without a running
 * node, while tickets, member codes and plain joins need one.
 */
#include "server/share/share_routes.hpp"

#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/service/app_db.hpp"
#include "core/service/files.hpp"
#include "core/storage/queries/projects.hpp"
#include "p2p/node/tickets.hpp"
#include "server/handlers/frame.hpp"
#include "server/router/path.hpp"
#include "server/share/e2ee_common.hpp"
#include "server/share/e2ee_members.hpp"
#include "server/share/e2ee_pdf_fetch.hpp"
#include "server/share/e2ee_presence.hpp"
#include "server/share/e2ee_publish.hpp"
#include "server/share/e2ee_rekey.hpp"
#include "server/share/relay.hpp"
#include "server/share/share_files.hpp"
#include "server/share/share_sync.hpp"
#include "server/wire/share_errors.hpp"
#include "server/wire/share_records.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"
#include "share/model/share_json.hpp"
#include "share/model/write.hpp"

namespace norvex::server {

namespace {

namespace model = share::model;

using Segs = std::vector<std::string>;

RouteError not_found_share(const std::string& id) { return RouteError(404, "share " + id + " not found"); }

// The id comes out of the URL and becomes part of file names, so it has to pass this check before
// a path is built from it. A refused id gets the same 404 as an unknown share: `.hidden` answers
// "share .hidden not found".
void require_file_name(const std::string& id) {
    if (!core::validate_file_name(id)) throw not_found_share(id);
}

std::optional<int64_t> bound_project(AppState& app, const std::string& share_id) {
    return core::with_app_db(*app.db, [&](base::sql::Connection& c) { return core::project_for_share_id(c, share_id); });
}

// The share's current run of failed syncs, on the entry while it lasts.
void add_sync_failure(ShareState& st, wire::ShareListEntry& e) {
    if (auto failure = share_sync_failure(st, e.share_id)) {
        e.sync_error = std::move(failure->error);
        e.sync_failing_since = std::move(failure->since);
    }
}

// `doc` gives the sync time, while `share_dir` is the root share folder even when the document
// lies in a subfolder, because settings are looked up by root and id.
wire::ShareListEntry list_entry(const model::ProjectSummary& s, const fs::path& doc, const fs::path& share_dir,
                                std::optional<int64_t> project_fk) {
    wire::ShareListEntry e;
    e.share_id = s.share_id;
    e.name = s.name;
    // An empty description leaves the field unset instead of storing an empty text.
    if (!s.description.empty()) e.description = s.description;
    e.paper_count = s.papers;
    e.note_count = s.notes;
    e.tag_count = s.tags;
    e.synced_at = wire::file_synced_at(doc);
    e.paused = wire::read_share_settings(share_dir, s.share_id).paused;
    e.project_fk = project_fk;
    return e;
}

// ---- lists ---------------------------------------------------------------------------------

Json list_shared_projects(AppState& app, ShareState& st) {
    // Plain hosted documents lie in the share folder itself and encrypted ones in its own
    // subfolder, hence two scans. The answer lists plain shares first, and the encrypted flag and
    // the member count are set on the second group alone.
    std::vector<wire::ShareListEntry> out;
    for (const auto& s : model::list_project_summaries(st.share_dir)) {
        out.push_back(list_entry(s, plain_hosted_doc(st.share_dir, s.share_id), st.share_dir,
                                 bound_project(app, s.share_id)));
    }
    for (const auto& s : model::list_project_summaries(st.share_dir / model::kE2eeDirName)) {
        auto e = list_entry(s, e2ee_hosted_doc(st.share_dir, s.share_id), st.share_dir, bound_project(app, s.share_id));
        e.e2ee = true;
        e.member_count = share_member_count(st.share_dir, s.share_id);
        out.push_back(std::move(e));
    }
    for (auto& e : out) add_sync_failure(st, e);
    Json answer = wire::share_list_json("shared_projects", out);
    // What the Shared page shows when the engine's registry could not be read at start; absent otherwise.
    if (const auto t = current_share_transport(st); t && t->node.engine) {
        if (auto damage = t->node.engine->registry_damage()) answer["registry_damaged"] = std::move(*damage);
    }
    return answer;
}

// Builds the list from three sources: plain documents, encrypted documents that yield a summary,
// and encrypted documents that do not. Then it asks for this device's access to the encrypted
// ones, and lets a recorded refusal by the host override that answer.
Json list_received(AppState& app, ShareState& st) {
    std::vector<wire::ShareListEntry> out;
    for (const auto& s : model::list_project_summaries(st.share_dir / model::kReceivedDirName)) {
        out.push_back(list_entry(s, plain_received_doc(st.share_dir, s.share_id), st.share_dir,
                                 bound_project(app, s.share_id)));
    }
    const fs::path e2ee_dir = model::e2ee_received_dir(st.share_dir);
    std::vector<std::string> seen;
    for (const auto& s : model::list_project_summaries(e2ee_dir)) {
        auto e = list_entry(s, e2ee_received_doc(st.share_dir, s.share_id), st.share_dir, bound_project(app, s.share_id));
        e.e2ee = true;
        seen.push_back(s.share_id);
        out.push_back(std::move(e));
    }
    // An id with a document but no summary is listed as pending, with its settings and no name or
    // counts. If the folder holds a and b and a alone gave a summary, b is added here.
    for (const auto& stem : share_doc_ids(e2ee_dir)) {
        if (std::find(seen.begin(), seen.end(), stem) != seen.end()) continue;
        wire::ShareListEntry e;
        e.share_id = stem;
        e.paused = wire::read_share_settings(st.share_dir, stem).paused;
        e.e2ee = true;
        e.pending = true;
        out.push_back(std::move(e));
    }
    // Without a node the roles stay unset, and the list is still answered from the files.
    if (auto t = current_share_transport(st)) {
        // These are pointers into `out`, so nothing may be added to `out` while they are in use,
        // or they would dangle.
        std::vector<wire::ShareListEntry*> asked;
        for (auto& e : out) {
            if (e.e2ee && !e.pending) asked.push_back(&e);
        }
        // One query per share at once: the list waits for the slowest, not for their sum.
        std::vector<std::future<ReceivedAccess>> roles;
        for (auto* e : asked) {
            // Launching with `async` forces a separate thread, where a deferred task would run one
            // after the other inside `get`. The reference to `st` holds because futures from
            // `std::async` wait for their task when destroyed, so no query outlives this call even
            // if an earlier `get` throws.
            roles.push_back(std::async(std::launch::async, [&st, t, id = e->share_id] { return received_access(st, t, id); }));
        }
        // The futures were pushed in the order of `asked`, so index i names the same share in
        // both.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            auto access = roles[i].get();
            asked[i]->role = std::move(access.role);
            if (access.revoked) asked[i]->revoked = true;
        }
    }
    // The host's refusal tells before this device's own copy of the membership does.
    for (auto& e : out) {
        if (!e.e2ee || e.pending) continue;
        // A failure that is not a refusal, such as an unreachable host, says nothing about
        // membership and leaves the role alone. On a refusal the role is dropped even if the query
        // above has just supplied one.
        if (auto failure = share_sync_failure(st, e.share_id); failure && failure->refused) {
            e.revoked = true;
            e.role.reset();
        }
    }
    for (auto& e : out) add_sync_failure(st, e);
    return wire::share_list_json("received", out);
}

Json received_detail(ShareState& st, const std::string& id) {
    // The plain document is tried first, and NotFound alone leads on to the encrypted one. A plain
    // document that fails for another reason is reported as such. When neither exists, the second
    // load's error is what the caller sees.
    try {
        return wire::received_share_answer_json(model::load_received_project(st.share_dir, id));
    } catch (const model::ShareError& e) {
        if (e.kind() != model::ShareError::NotFound) throw;
    }
    return wire::received_share_answer_json(model::load_received_e2ee_project(st.share_dir, id));
}

// ---- settings and member code --------------------------------------------------------------

Json get_settings(ShareState& st, const std::string& id) {
    require_file_name(id);
    // A share exists through its document, not through its settings file: with a document and no
    // settings file the answer is the defaults, not paused and two_way.
    if (!share_doc_exists(st.share_dir, id)) throw not_found_share(id);
    const auto s = wire::read_share_settings(st.share_dir, id);
    return model::share_settings_to_json(s.paused, s.direction);
}

// Changes the members named in the body and keeps the rest, then answers with what was stored. A
// missing body, or one that is not an object, still writes the current values back. A damaged
// settings file reads as paused, so changing only the direction over it stores `paused` as true.
Json put_settings(ShareState& st, const std::string& id, const std::optional<Json>& body) {
    require_file_name(id);
    if (!share_doc_exists(st.share_dir, id)) throw not_found_share(id);
    // The lock comes before the read, since this is a read, a change and a write: two requests at
    // once could otherwise lose one of the changes.
    auto guard = lock_share(st, id, "share settings");
    auto s = wire::read_share_settings(st.share_dir, id);
    if (body && body->is_object()) {
        if (const auto* p = base::json_member(*body, "paused")) {
            if (!p->is_boolean()) throw RouteError(422, "`paused` must be a boolean");
            s.paused = p->get<bool>();
        }
        // Both members are checked before the write below, so a good `paused` next to a bad
        // `direction` leaves the file as it was.
        if (const auto* d = base::json_member(*body, "direction")) {
            const auto dir = d->is_string() ? model::read_sync_direction(*d) : std::nullopt;
            if (!dir) throw RouteError(422, "direction must be one of two_way, shared_to_local, local_to_shared");
            s.direction = *dir;
        }
    }
    try {
        write_share_settings(st.share_dir, id, s);
    } catch (const std::exception& e) {
        throw RouteError(500, std::string("could not persist share settings: ") + e.what());
    }
    return model::share_settings_to_json(s.paused, s.direction);
}

// The code is asked for on the node's loop under the operation deadline. With no node this answers
// 503 at once.
Json member_code(ShareState& st) {
    auto t = share_transport_or_err(st);
    auto code = with_share_timeout<std::string>(st, "member code", [t]() -> asio::awaitable<std::string> {
        co_return co_await p2p::transport::device_member_code(*t);
    });
    Json o = Json::object();
    o["code"] = code;
    return o;
}

// ---- publishing ----------------------------------------------------------------------------

struct Prepared {
    // Read from the database before the lock is taken, because the share id to lock comes out of
    // it.
    model::SharedProject snapshot;
    // Filled by the last step of check_publish_allowed, so it holds a document whenever that
    // function returns.
    std::optional<automerge::Document> committed;
    // Keeps the share locked for as long as the Prepared lives, which lets publish and ticket
    // finish under the same lock as the commit.
    ShareGuard guard;
};

// The path segment must be a whole number: "12a" answers 422. The snapshot carries the share id,
// and publishing the same project again yields the same id.
model::SharedProject prepare_snapshot(AppState& app, const std::string& pid_segment) {
    const int64_t pid = parse_int_segment(pid_segment);
    return core::with_app_db(*app.db,
                             [&](base::sql::Connection& c) { return model::prepare_project_for_share(c, pid); });
}

// The common first half of publish and ticket: read the project, refuse a share that already has
// another role here, lock it, then write its document. The order matters, as the later steps need
// the id from the first and the commit must run under the lock.
Prepared check_publish_allowed(AppState& app, ShareState& st, const std::string& pid_segment) {
    Prepared p;
    p.snapshot = prepare_snapshot(app, pid_segment);
    const std::string& id = p.snapshot.share_id;
    if (regular_file_exists(plain_received_doc(st.share_dir, id))) {
        throw RouteError(409, "project is linked to a received share; leave the share before publishing");
    }
    if (regular_file_exists(e2ee_hosted_doc(st.share_dir, id)) || regular_file_exists(e2ee_received_doc(st.share_dir, id))) {
        throw RouteError(409, "project is published as an encrypted share; unpublish it before publishing plain");
    }
    p.guard = lock_share(st, id, "share publish");
    // A document parked by an earlier unpublish has to be back in place before the commit, which
    // then builds on its history instead of starting a new document.
    restore_unpublished_doc(st.share_dir, id);
    p.committed = model::commit_project_doc(st.share_dir, p.snapshot);
    return p;
}

Json publish(AppState& app, ShareState& st, const std::string& pid) {
    auto p = check_publish_allowed(app, st, pid);
    if (auto t = current_share_transport(st)) {
        // The document is moved out, so `p.committed` must not be used after this; the id is read
        // from the snapshot. Without a node this step is skipped and the document on disk is the
        // result.
        model::serve_project_doc(*t->node.node.projects, p.snapshot.share_id, std::move(*p.committed));
    }
    Json o = Json::object();
    o["share_id"] = p.snapshot.share_id;
    return o;
}

// Commits the project before asking for the node, so a ticket goes with the project's present
// state. If no node is running the answer is 503, with the commit already on disk.
Json ticket(AppState& app, ShareState& st, const std::string& pid) {
    auto p = check_publish_allowed(app, st, pid);
    auto t = share_transport_or_err(st);
    const std::string id = p.snapshot.share_id;
    auto tk = run_on_node<p2p::ShareTicket>(
        st, kShareTicketTimeout, "share ticket timed out",
        [t, id]() -> asio::awaitable<p2p::ShareTicket> { co_return co_await p2p::transport::publish_share(*t, id); });
    Json o = Json::object();
    o["ticket"] = tk.encode();
    o["share_id"] = id;
    return o;
}

// ---- joining -------------------------------------------------------------------------------

Json join(AppState&, ShareState& st, const std::optional<Json>& body) {
    // The body holds either a plain ticket or an invite, and the text itself tells which: the
    // plain form is tried first, then the invite. If both fail, the 400 carries both parse errors,
    // as the user may have meant either.
    const std::string text = body_text(body, "ticket");
    std::optional<p2p::ShareTicket> plain;
    std::string plain_error;
    try {
        plain = p2p::ShareTicket::parse(text);
    } catch (const std::exception& e) {
        plain_error = e.what();
    }
    if (!plain) {
        std::optional<p2p::InviteTicket> invite;
        try {
            invite = p2p::InviteTicket::parse(text);
        } catch (const std::exception& e) {
            throw RouteError(400, fmt::format("not a share ticket or invite: {}; {}", plain_error, e.what()));
        }
        // The id inside a ticket was written on another device, so it gets the same file-name
        // check as one from the URL.
        if (!core::validate_file_name(invite->share_id)) throw RouteError(400, "invite has a malformed project id");
        return join_encrypted(st, text, invite->share_id);
    }
    const std::string id = plain->share_id;
    if (!core::validate_file_name(id)) throw RouteError(404, "shared project not found: share not found or revoked");
    auto t = share_transport_or_err(st);
    auto guard = lock_share(st, id, "share join");
    // A share hosted here, or joined here encrypted, would end up with documents in two roles,
    // and every later sync of it would fail.
    if (regular_file_exists(plain_hosted_doc(st.share_dir, id)) || regular_file_exists(e2ee_hosted_doc(st.share_dir, id)) ||
        regular_file_exists(e2ee_received_doc(st.share_dir, id))) {
        throw RouteError(409, "share id is already published or mirrored here; unpublish or leave it first");
    }
    model::SharedProject project;
    try {
        project = run_on_node<model::SharedProject>(st, kShareJoinTimeout, "share join timed out",
                                                    [t, tk = *plain]() -> asio::awaitable<model::SharedProject> {
                                                        co_return co_await p2p::transport::sync_share_from_host(*t, tk);
                                                    });
    } catch (const model::ShareError& e) {
        throw share_error_status(e);
    }
    // Without its ticket the share could never sync again; saying it joined would be a lie.
    try {
        write_ticket_sidecar(st.share_dir, project.share_id, text);
    } catch (const std::exception& e) {
        base::logf("share join: could not persist ticket sidecar: {}", e.what());
        throw RouteError(500, std::string("could not persist ticket sidecar: ") + e.what());
    }
    return wire::join_answer_json(project, false);
}

// ---- unpublish, leave, import, unlink ------------------------------------------------------

Json unpublish(ShareState& st, const std::string& id) {
    require_file_name(id);
    // Taken before looking for the document, so that a publish holding the same lock cannot slip
    // in between the look and the rename.
    auto guard = lock_share(st, id, "unpublish");
    const fs::path plain = plain_hosted_doc(st.share_dir, id);
    if (regular_file_exists(plain)) {
        std::error_code ec;
        // The document is renamed, not deleted, so a later publish can restore it with its
        // history. If the rename fails, the share is still hosted and nothing else has been
        // touched.
        fs::rename(plain, unpublished_doc_path(st.share_dir, id), ec);
        if (ec) throw RouteError(500, "could not unpublish: " + ec.message());
        // Peers that still hold the ticket must stop getting the document at once.
        if (auto t = current_share_transport(st)) p2p::transport::withdraw_share(*t, id);
        // A share published again starts from default settings. The error code is not looked at
        // here, since the unpublishing itself is done.
        fs::remove(wire::share_settings_path(st.share_dir, id), ec);
        forget_sync_failure(st, id);
        Json o = Json::object();
        o["unpublished"] = true;
        o["share_id"] = id;
        return o;
    }
    if (regular_file_exists(e2ee_hosted_doc(st.share_dir, id))) {
        auto answer = unpublish_encrypted(st, id);
        forget_sync_failure(st, id);
        return answer;
    }
    throw not_found_share(id);
}

Json leave(ShareState& st, const std::string& id) {
    require_file_name(id);
    auto guard = lock_share(st, id, "leave share");
    const fs::path plain = plain_received_doc(st.share_dir, id);
    const fs::path e2ee = e2ee_received_doc(st.share_dir, id);
    const bool encrypted = regular_file_exists(e2ee);
    fs::path victim;
    if (regular_file_exists(plain)) {
        victim = plain;
    } else if (encrypted) {
        victim = e2ee;
    } else {
        throw RouteError(404, "received share " + id + " not found");
    }
    // Reported to the caller: true for a plain share, for an encrypted one whatever
    // leave_encrypted answers, and false when the node is offline.
    bool forgotten = !encrypted;
    if (encrypted) {
        auto t = current_share_transport(st);
        if (!t) {
            base::logf("share {}: leaving with p2p offline; sorvane entry survives", id);
        } else {
            // Runs before the files are removed. If it throws, the document is still there and
            // leaving can be tried again.
            forgotten = leave_encrypted(st, t, id);
        }
    }
    std::error_code ec;
    // Removing the document decides whether the share was left, so a failure here is a 500. The
    // removals after it are tidying: a missing file is no error to `fs::remove`, and other
    // failures are passed over.
    fs::remove(victim, ec);
    if (ec) throw RouteError(500, "could not leave share: " + ec.message());
    fs::remove(ticket_sidecar_path(st.share_dir, id), ec);
    fs::remove(wire::share_settings_path(st.share_dir, id), ec);
    // Both `applied` copies are removed whatever kind of share it was, so a later share of the
    // same id does not find an old one.
    fs::remove(st.share_dir / model::kReceivedDirName / "applied" / (id + ".automerge"), ec);
    fs::remove(model::e2ee_received_dir(st.share_dir) / "applied" / (id + ".automerge"), ec);
    forget_sync_failure(st, id);
    Json o = Json::object();
    o["left"] = true;
    o["forgotten"] = forgotten;
    return o;
}

Json import_received(AppState& app, ShareState& st, const std::string& id) {
    require_file_name(id);
    auto guard = lock_share(st, id, "share import");
    // Loaded under the lock, and as in received_detail only NotFound leads on to the encrypted
    // document.
    model::SharedProject doc;
    try {
        doc = model::load_received_project(st.share_dir, id);
    } catch (const model::ShareError& e) {
        if (e.kind() != model::ShareError::NotFound) throw;
        doc = model::load_received_e2ee_project(st.share_dir, id);
    }
    const int64_t fk =
        core::with_app_db(*app.db, [&](base::sql::Connection& c) { return model::materialize_shared_project(c, doc); });
    Json o = Json::object();
    o["project_fk"] = fk;
    return o;
}

// Cuts the tie between the project and the share in the database and leaves the received document
// where it is, so the share can be imported again. `unlinked` passes on whether the database
// changed.
Json unlink(AppState& app, ShareState& st, const std::string& id) {
    require_file_name(id);
    if (!regular_file_exists(plain_received_doc(st.share_dir, id)) && !regular_file_exists(e2ee_received_doc(st.share_dir, id))) {
        throw RouteError(404, "received share " + id + " not found");
    }
    auto guard = lock_share(st, id, "share unlink");
    const bool changed =
        core::with_app_db(*app.db, [&](base::sql::Connection& c) { return core::clear_share_id(c, id); });
    Json o = Json::object();
    o["unlinked"] = changed;
    return o;
}

// ---- the table -----------------------------------------------------------------------------

RouteResult dispatch(const ApiRequest& req, AppState& app, ShareState& st, const std::function<void()>& start_sync) {
    const std::string_view path = req.path;
    // Without a question mark `find` gives npos, and `substr(0, npos)` is the whole path.
    // `/api/share/projects?x=1` becomes the three segments api, share, projects.
    const auto q = path.find('?');
    const Segs s = split_path_segments(path.substr(0, q));
    const std::string& m = req.method;
    const bool get = m == "GET";
    const bool post = m == "POST";
    const bool put = m == "PUT";
    const RouteError none(404, "route not found");
    if (s.size() < 3 || s[0] != "api" || s[1] != "share") return none;
    const auto& body = req.body;

    if (s.size() == 3) {
        if (get && s[2] == "received") return list_received(app, st);
        if (get && s[2] == "member_code") return member_code(st);
        if (get && s[2] == "projects") return list_shared_projects(app, st);
        if (get && s[2] == "status") return share_status(st);
        if (post && s[2] == "join") return join(app, st, body);
        if (post && s[2] == "presence") return update_presence(st, body);
        return none;
    }
    if (s.size() == 4) {
        const std::string& a = s[2];
        const std::string& b = s[3];
        // The last word is tried before the first for members and presence, but after it for
        // settings. So `received/members` asks for the members of a share called "received", while
        // `received/settings` asks for the received share called "settings". Reordering these
        // lines changes what such paths mean.
        if (get) {
            if (b == "members") return list_members(st, a);
            if (b == "presence") return get_presence(st, a);
            if (a == "received") return received_detail(st, b);
            if (b == "settings") return get_settings(st, a);
            return none;
        }
        if (m == "DELETE" && a == "relay" && b == "ca") return remove_relay_ca();
        if (!post && !put) return none;
        if (post && a == "relay" && b == "ca") return set_relay_ca(body);
        if (post && b == "sync") return share_sync_one(app, st, a);
        if (post && b == "unpublish") return unpublish(st, a);
        // Settings take both POST and PUT, so this has to stay above the line that turns away what
        // is not a POST.
        if (b == "settings") return put_settings(st, a, body);
        if (!post) return none;
        // Here "relay" is a route word only together with "reconnect"; with other words, such as
        // "pdf", it is taken as a share id.
        if (a == "relay" && b == "reconnect") return relay_reconnect(st, start_sync);
        if (b == "pdf") return fetch_shared_pdf(app, st, a, body);
        if (b == "rekey") return rekey_route(app, st, a);
        if (b == "invite") return invite_member(app, st, a, body);
        if (b == "revoke") return revoke_member(st, a, body);
        if (b == "transfer_admin") return transfer_admin(st, a, body);
        return none;
    }
    // The id sits in the middle: after "received" it is a share id, after "project" it is the
    // number of a local project.
    if (s.size() == 5 && post) {
        if (s[2] == "received") {
            if (s[4] == "leave") return leave(st, s[3]);
            if (s[4] == "import") return import_received(app, st, s[3]);
            if (s[4] == "unlink") return unlink(app, st, s[3]);
        }
        if (s[2] == "project") {
            if (s[4] == "ticket") return ticket(app, st, s[3]);
            if (s[4] == "publish") return publish(app, st, s[3]);
            if (s[4] == "publish_secure") return publish_secure(app, st, s[3]);
        }
        return none;
    }
    // Segment 2 is the share, segment 4 the member and segment 5 the action, as in
    // `/api/share/x/member/y/role`.
    if (s.size() == 6 && post && s[3] == "member") {
        if (s[5] == "remove") return remove_member(st, s[2], s[4]);
        if (s[5] == "role") return change_member_role_route(app, st, s[2], s[4], body);
    }
    return none;
}

}  // namespace

// Catch blocks are tried from top to bottom, so the general one must stay last; placed earlier it
// would turn a 404 or 409 into a 500. Handlers can therefore throw from any depth and still give
// the caller a status.
RouteResult handle_share_route(const ApiRequest& req, AppState& app, ShareState& state,
                               const std::function<void()>& start_background_sync) {
    try {
        return dispatch(req, app, state, start_background_sync);
    } catch (const RouteError& e) {
        return e;
    } catch (const model::ShareError& e) {
        return route_error_from_share_error(e);
    } catch (const core::ServiceError& e) {
        return RouteError::from_service_error(e);
    } catch (const std::exception& e) {
        return RouteError(500, e.what());
    }
}

}  // namespace norvex::server
