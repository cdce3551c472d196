/*
 * Carries out the share layer's operations on end-to-end-encrypted projects by driving the node's
 * engine and reporting its failures as share errors. Roster, presence and admin-marker edits take
 * one path: edit_node_doc edits a copy of the registered document and, if that changed something,
 * merges it back and adds commits. Incoming data passes through accept_invite and sync_e2ee_share,
 * and write_received_copy puts the result on disk. load_share_doc prefers the node's document and
 * falls back to such files. A document file in the hosting directory is what marks a share as
 * hosted by this device.
 */
#include "p2p/transport/e2ee.hpp"

#include <sys/stat.h>

#include "base/text.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/engine/host_sync.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/engine/share_level.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/tickets.hpp"
#include "share/model/device_actor.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p::transport {

namespace model = share::model;

namespace fs = std::filesystem;
using model::ShareError;

namespace {

using p2p::at_share_level;

// Follows symbolic links, and a missing path or any other stat failure counts as no file instead
// of throwing.
bool regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The presence of the file is the whole test; neither its content nor the engine is consulted.
bool hosted_here(const ShareTransport& t, const model::ShareId& id) {
    return regular(model::doc_file_path(t.share_dir / model::kE2eeDirName, id));
}

// The node's document written as the share's received copy, unless it holds no change yet.
asio::awaitable<void> write_received_copy(ShareTransport& t, p2p::EngineNode& node, model::ShareId id,
                                          bool write_empty) {
    auto snapshot = co_await p2p::registered_project_doc(node, id.str());
    if (!snapshot) throw model::transport_error(std::string("synced doc missing from sorvane registry"));
    // With write_empty unset, a document without changes leaves whatever copy is already on disk
    // untouched.
    if (snapshot->heads().empty() && !write_empty) co_return;
    // An empty document has no share id to read yet, so the check is left out for it. Once there
    // are changes, the id inside must equal the one asked for, or a foreign document would be
    // stored under this share's name.
    if (!snapshot->heads().empty()) {
        const std::string remote = model::share_call([&] { return model::read_share_id(*snapshot); });
        if (remote != id.str()) {
            throw model::transport_error("remote share_id " + base::debug_quote(remote) + " does not match invite id " +
                                         base::debug_quote(id.str()));
        }
    }
    const fs::path dir = model::e2ee_received_dir(t.share_dir);
    // Owns the directory, id and document by value, since it runs on the pool. The document is
    // serialized there too, not on the coroutine's own executor.
    auto write = [dir, id, doc = std::move(*snapshot)] { model::write_project_doc(dir, id, doc.save()); };
    try {
        co_await p2p::run_blocking(*node.pool, std::move(write));
    } catch (const ShareError&) {
        // Caught ahead of the general handler so that a share error keeps its own kind and is not
        // wrapped as a transport error.
        throw;
    } catch (const std::exception& e) {
        throw model::transport_error(e);
    }
}

// A copy of the node's document to write on. On a member's device the node's document is the
// only one this device writes into, and it holds every change the device made there, so the
// device's one actor carries the edit. A host also commits the project into its document file,
// which need not hold the node's latest edits yet: its edits here take an actor of their own,
// so that no two of its changes can ever claim one sequence number.
asio::awaitable<automerge::Document> node_doc_copy(const ShareTransport& t, p2p::EngineNode& node, model::ShareId id) {
    auto doc = co_await p2p::registered_project_doc(node, id.str());
    if (!doc) throw ShareError::not_found(id.str());
    const auto device = model::device_actor();
    // A fresh document's actor also serves when the device has none. The actor must be set before
    // the edit, because the changes made afterwards carry it.
    doc->set_actor(device && !hosted_here(t, id) ? *device : automerge::Document().actor());
    co_return std::move(*doc);
}

// Merges an edited copy back and flushes it into the engine, so the next session carries it.
asio::awaitable<void> merge_and_flush(p2p::EngineNode& node, model::ShareId id, automerge::Document doc) {
    // Awaited on a line of its own: g++ 12 miscompiles a co_await inside a condition.
    const bool merged = co_await p2p::merge_into_project_doc(node, id.str(), std::move(doc));
    if (!merged) throw ShareError::not_found(id.str());
    // Comes after the merge, as the commits are made from the node's document and not from the
    // copy passed in.
    co_await at_share_level(p2p::add_commits_to_doc(node, id.str()));
}

// The edit receives the document copy and returns whether it changed anything. It works on a copy,
// so an edit that throws or returns false leaves the node's document as it was.
template <typename Edit>
asio::awaitable<void> edit_node_doc(ShareTransport& t, std::string share_id, Edit edit) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    auto doc = co_await node_doc_copy(t, *e2ee.engine, id);
    const bool changed = model::share_call([&] { return edit(doc); });
    // Stops here when nothing changed, so a repeated edit adds no commit to the engine.
    if (!changed) co_return;
    co_await merge_and_flush(*e2ee.engine, id, std::move(doc));
}

// Whole seconds since the Unix epoch, used as the time of a commit.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The ticket is parsed here just to learn and check its share id; the node is given the original
// text. The id is checked before the node accepts anything, since it later names a file.
asio::awaitable<AcceptResult> accept_invite(ShareTransport& t, std::string ticket) {
    auto e2ee = require_e2ee_auth(t);
    std::optional<p2p::InviteTicket> parsed;
    try {
        parsed = p2p::InviteTicket::parse(ticket);
    } catch (const std::exception& e) {
        throw model::transport_error(e);
    }
    // Tested separately from require() below, so that a bad id is reported as a transport error
    // quoting the id.
    if (!model::ShareId::checked(parsed->share_id)) {
        throw model::transport_error("invite share_id is unsafe: " + base::debug_quote(parsed->share_id));
    }
    const auto id = model::ShareId::require(parsed->share_id);
    auto outcome = co_await at_share_level(p2p::accept_invite_on_node(*e2ee.engine, *e2ee.endpoint, ticket));
    // A parked invite leaves an empty document; it is written too, so the received list shows
    // the share as pending.
    co_await write_received_copy(t, *e2ee.engine, id, true);
    // Asks the node again after the write, besides looking at the outcome, so an invite that is
    // parked by either account is returned as pending, without a sync.
    if (outcome.parked || e2ee.engine->parked_invite(id.str())) co_return AcceptResult{id.str(), true};
    // Fetches the project's content and rewrites the received copy with it. The sync's statistics
    // are dropped here; a failure reaches the caller.
    co_await sync_e2ee_share(t, id.str());
    co_return AcceptResult{id.str(), false};
}

// Pulls a received project from its host, counts what could not be decrypted and refreshes the
// copy on disk. Failed decryption does not throw: it is told through the statistics, and what did
// apply is still written.
asio::awaitable<E2eeSyncStats> sync_e2ee_share(ShareTransport& t, std::string share_id) {
    auto e2ee = require_e2ee_auth(t);
    const auto id = model::ShareId::require(share_id);
    // The received copy belongs to members. A hosted share is turned away before any network work.
    if (hosted_here(t, id)) {
        throw model::transport_error("sync_e2ee on hosted share " + id.str() +
                                     ": hosted docs update via publish_secure");
    }
    p2p::RefreshReport report;
    try {
        report = co_await p2p::sync_received_project(*e2ee.engine, *e2ee.endpoint, id.str());
    } catch (const ShareError&) {
        throw;
    } catch (const p2p::P2pError& e) {
        // A refusal by the host becomes not found, so callers can tell lost access from a
        // connection that failed. The other engine errors stay transport errors.
        if (const auto* host = e.find<p2p::HostError>(); host && host->kind == p2p::HostError::Kind::Refused) {
            throw ShareError::not_found("access revoked or removed");
        }
        throw model::transport_error(e);
    } catch (const std::exception& e) {
        throw model::transport_error(e);
    }
    E2eeSyncStats stats;
    stats.applied = report.applied;
    // With three failures, one of them KeyNotFound, no_key ends at 1 and undecryptable at 2.
    for (const auto& f : report.decrypt_failures) {
        if (f.kind == p2p::ContentKeyError::Kind::KeyNotFound) {
            ++stats.no_key;
        } else {
            ++stats.undecryptable;
        }
    }
    // Passes false, so a sync that brought no change yet does not overwrite an earlier copy with
    // an empty document.
    co_await write_received_copy(t, *e2ee.engine, id, false);
    co_return stats;
}

// The registered document comes first because edits are merged there, while the files on disk may
// lag behind it.
asio::awaitable<automerge::Document> load_share_doc(ShareTransport& t, std::string share_id) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    auto registered = co_await p2p::registered_project_doc(*e2ee.engine, id.str());
    if (registered) co_return std::move(*registered);
    // The hosting directory is tried before the received one, and the first regular file found is
    // read.
    for (const fs::path& dir : {t.share_dir / model::kE2eeDirName, model::e2ee_received_dir(t.share_dir)}) {
        if (regular(model::doc_file_path(dir, id))) co_return model::read_project_doc(dir, id);
    }
    throw ShareError::not_found(id.str());
}

asio::awaitable<std::vector<model::MemberMeta>> read_share_members(ShareTransport& t, std::string share_id) {
    auto doc = co_await load_share_doc(t, std::move(share_id));
    // share_call wraps the read, as it does the edits, so a malformed roster is reported the same
    // way as other document faults.
    co_return model::share_call([&] { return model::read_member_meta_strict(doc); });
}

asio::awaitable<std::vector<model::PresenceEntry>> read_share_presence(ShareTransport& t, std::string share_id) {
    auto doc = co_await load_share_doc(t, std::move(share_id));
    co_return model::hydrate_presence(doc);
}

// Gives nullopt both when the marker is absent and when its value is not a string, so callers
// cannot tell the two apart.
asio::awaitable<std::optional<std::string>> read_admin_marker(ShareTransport& t, std::string share_id) {
    auto doc = co_await load_share_doc(t, std::move(share_id));
    const auto value = doc.get(automerge::ObjId::root(), "admin_member");
    if (!value) co_return std::nullopt;
    // The value may be a nested object instead of a scalar, in which case the pointer is null.
    const auto* scalar = std::get_if<automerge::Scalar>(&*value);
    if (scalar == nullptr || scalar->as_str() == nullptr) co_return std::nullopt;
    co_return *scalar->as_str();
}

asio::awaitable<void> seed_admin_marker(ShareTransport& t, std::string share_id, std::string member_hex) {
    // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
    auto edit = [&](automerge::Document& doc) {
        auto tx = doc.transaction();
        tx.put(automerge::ObjId::root(), "admin_member", automerge::Scalar::str(member_hex));
        // A commit that yields no value counts as no change, and edit_node_doc then skips the
        // merge. The captured member_hex lives in this coroutine's frame, which outlasts the await
        // below.
        return tx.commit(now_seconds()).has_value();
    };
    co_await edit_node_doc(t, std::move(share_id), std::move(edit));
}

asio::awaitable<void> add_roster_member(ShareTransport& t, std::string share_id, model::MemberMeta entry) {
    // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
    auto edit = [&](automerge::Document& doc) {
        // Whether the member was added is read off the heads: they move when the document gains a
        // change and stay equal otherwise.
        const auto before = doc.heads();
        model::add_member_meta(doc, entry);
        return doc.heads() != before;
    };
    co_await edit_node_doc(t, std::move(share_id), std::move(edit));
}

asio::awaitable<void> remove_roster_member(ShareTransport& t, std::string share_id, std::string member_hex) {
    // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
    auto edit = [&](automerge::Document& doc) { return model::remove_member_meta(doc, member_hex) != 0; };
    co_await edit_node_doc(t, std::move(share_id), std::move(edit));
}

// Refreshes this device's own presence entry, whose key is the hex form of the local id, and
// returns whether the document changed.
asio::awaitable<bool> write_presence(ShareTransport& t, std::string share_id, model::ReadingUpdate update,
                                     base::Timestamp now) {
    const std::string me = model::hex_id32(e2ee_local_id(t));
    bool changed = false;
    // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
    auto edit = [&](automerge::Document& doc) {
        // The lambda is moved into edit_node_doc, which returns nothing, so the result comes back
        // through this captured local.
        changed = model::refresh_presence(doc, me, now, update);
        return changed;
    };
    co_await edit_node_doc(t, std::move(share_id), std::move(edit));
    co_return changed;
}

// Takes a document the caller has already edited, so no actor is set and no comparison made here:
// it is merged and flushed even if it holds nothing new.
asio::awaitable<void> merge_share_edits(ShareTransport& t, std::string share_id, automerge::Document edits) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    co_await merge_and_flush(*e2ee.engine, id, std::move(edits));
}

asio::awaitable<InviteOutcome> invite_by_member_code(ShareTransport& t, std::string share_id, std::string member_code,
                                                     mintrel::Access level) {
    auto e2ee = require_e2ee_auth(t);
    InviteOutcome out;
    // One call gives both results: the ticket is returned, and the member is filled in through the
    // pointer into out, which stays in this frame during the await.
    out.ticket = co_await at_share_level(p2p::add_member_by_code(
        *e2ee.engine, e2ee.endpoint->node_addr(), std::move(share_id), std::move(member_code), level, &out.member));
    co_return out;
}

// Works through the auth part of the e2ee state, unlike the role change below, which goes through
// the engine.
asio::awaitable<void> revoke_share_member(ShareTransport& t, std::string share_id, p2p::MemberId member) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    co_await at_share_level(p2p::revoke_member_with_rotation(e2ee.auth, id.str(), member));
}

asio::awaitable<void> change_share_member_role(ShareTransport& t, std::string share_id, p2p::MemberId member,
                                               mintrel::Access level) {
    auto e2ee = require_e2ee_auth(t);
    co_await at_share_level(p2p::change_member_role(*e2ee.engine, std::move(share_id), member, level));
}

asio::awaitable<void> rekey_share_document(ShareTransport& t, std::string share_id) {
    const auto id = model::ShareId::require(share_id);
    // Open to the host alone. A share this device merely received is reported as not found, before
    // the engine is asked.
    if (!hosted_here(t, id)) throw ShareError::not_found(id.str());
    auto e2ee = require_e2ee_auth(t);
    const auto registered = co_await p2p::registered_project_doc(*e2ee.engine, id.str());
    // A document file exists at this point, so a project the node does not know is a transport
    // error and not a missing share.
    if (!registered) throw model::transport_error("unknown project " + id.str());
    // No edit precedes this call. The extra argument is what sets it apart from the flush in
    // merge_and_flush.
    co_await at_share_level(p2p::add_commits_to_doc(*e2ee.engine, id.str(), true));
}

asio::awaitable<std::string> add_share_blob(ShareTransport& t, std::string share_id, std::vector<std::uint8_t> pdf) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    // The engine gets this node's own address along with the bytes, and the string it returns is
    // handed on unchanged.
    co_return co_await at_share_level(
        p2p::add_blob(*e2ee.engine, e2ee.endpoint->node_addr(), id.str(), std::move(pdf)));
}

namespace {

// A blob fetch's failure as the share layer reports it.
template <typename T>
asio::awaitable<T> as_share_blob_fetch(asio::awaitable<T> fetch) {
    // An asio awaitable starts running when it is awaited, so errors from inside the fetch are
    // thrown within this try, even though the caller created it.
    try {
        co_return co_await std::move(fetch);
    } catch (const ShareError&) {
        throw;
    } catch (const p2p::P2pError& e) {
        // TooLarge keeps its kind, and each other blob error is reported as Decrypt. An engine
        // error that carries no blob error falls through to the transport error below.
        if (const auto* blob = e.find<p2p::BlobFetchError>()) {
            throw model::blob_error_to_share_error(model::BlobFailure{blob->kind == p2p::BlobFetchError::Kind::TooLarge
                                                                          ? model::BlobFailure::Kind::TooLarge
                                                                          : model::BlobFailure::Kind::Decrypt,
                                                                      e.what()});
        }
        throw model::transport_error(e);
    } catch (const std::exception& e) {
        throw model::transport_error(e);
    }
}

}  // namespace

// Returns the blob in memory, with cap passed on to the engine as its limit. The variant below
// takes a file path and returns a number instead of the bytes.
asio::awaitable<std::vector<std::uint8_t>> fetch_share_blob(ShareTransport& t, std::string share_id,
                                                            std::string reference, std::uint64_t cap) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    co_return co_await as_share_blob_fetch(
        p2p::fetch_blob(*e2ee.engine, *e2ee.endpoint, id.str(), std::move(reference), cap));
}

asio::awaitable<std::uint64_t> fetch_share_blob_to_file(ShareTransport& t, std::string share_id, std::string reference,
                                                        std::uint64_t cap, std::filesystem::path tmp) {
    const auto id = model::ShareId::require(share_id);
    auto e2ee = require_e2ee_auth(t);
    // The error mapping is the same as for the in-memory fetch. This function does not remove tmp
    // when the fetch throws, so its cleanup is not settled here.
    co_return co_await as_share_blob_fetch(
        p2p::fetch_blob_to_file(*e2ee.engine, *e2ee.endpoint, id.str(), std::move(reference), cap, std::move(tmp)));
}

}  // namespace norvex::p2p::transport
