/*
 * Copies a shared project from one node to another by exchanging automerge sync messages over a
 * single stream. publish_share registers the document and makes a ticket; sync_share_from_host
 * dials with such a ticket and sends the id and secret as the first frame; serve_sync_session
 * checks them and answers. Both ends then run run_sync_loop in opposite roles, each on its own
 * session copy, while only the joiner merges into its registry and writes the result to disk.
 * Generating, applying, loading and saving go through run_blocking.
 */
#include "p2p/node/doc_sync.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/codec/utf8.hpp"
#include "base/crypto/secret.hpp"
#include "base/text.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"

namespace norvex::p2p {

namespace am = automerge;
using share::model::ServedDocs;
using share::model::ShareError;

namespace {

// The next message of this side, encoded, or none when it has nothing to say.
asio::awaitable<std::optional<Bytes>> next_message(base::rt::WorkerPool& pool, std::shared_ptr<SyncSession> s) {
    // The job holds its own reference to the session, because it can go on running after the wait
    // for it is cancelled.
    auto generate = [s]() -> std::optional<Bytes> {
        auto m = am::sync::generate(s->copy, s->state);
        if (!m) return std::nullopt;
        return m->encode();
    };
    co_return co_await run_blocking(pool, std::move(generate));
}

// What a side that never merges takes of a message: no changes and no saved document (a
// plain-ticket holder's edits would only pile up in the session copy, since nothing of them
// reaches the project), and for heads it does not know, its own, so it never asks for the peer's changes, its sync state
// counts the peer as up to date with it, and the rounds end as they would have with the changes
// applied. What it sends the peer still follows the peer's own have and need.
void keep_only_what_a_reader_needs(am::sync::Received& in, const am::Document& copy) {
    in.documents.clear();
    auto& msg = in.message;
    msg.changes.clear();
    // clear keeps the vector's capacity, so this asks for the memory back too.
    msg.changes.shrink_to_fit();
    // An empty list counts as known and stays empty. One unknown head replaces the whole list:
    // with heads {a, x} and only a known, the message then carries this copy's own heads instead.
    const bool all_known = std::all_of(msg.heads.begin(), msg.heads.end(),
                                       [&](const auto& h) { return copy.change_by_hash(h).has_value(); });
    if (!all_known) msg.heads = copy.heads();
}

// Takes one received message into the session copy and, on the joining side, into the
// registered document, so every session of the project sees it at once.
asio::awaitable<void> apply_sync_message(base::rt::WorkerPool& pool, std::shared_ptr<ServedDocs> projects,
                                         std::shared_ptr<SyncSession> s, Bytes body, bool merge) {
    auto apply = [reg = std::move(projects), s, bytes = std::move(body), merge] {
        am::sync::Received msg;
        try {
            // Each step turns its failure into the layer's own error with a context, which
            // run_blocking lets through unchanged instead of reporting a failed task.
            msg = am::sync::Received::decode(bytes);
        } catch (...) {
            throw P2pError::context("decoding sync message", std::current_exception());
        }
        if (!merge) keep_only_what_a_reader_needs(msg, s->copy);
        try {
            am::sync::receive(s->copy, s->state, std::move(msg));
        } catch (...) {
            throw P2pError::context("applying sync message", std::current_exception());
        }
        if (!merge) return;
        bool present = false;
        try {
            present = reg->merge_into(s->project_id, s->copy);
        } catch (...) {
            throw P2pError::context("merging synced changes", std::current_exception());
        }
        if (!present) throw P2pError("project " + s->project_id + " vanished mid-sync");
    };
    co_await run_blocking(pool, std::move(apply));
}

using base::as_text;
}  // namespace

// A round is one frame each way, and an empty frame means nothing to say. Both ends leave in the
// same round, the one where both frames are empty: if the first speaker sends M1, nothing, nothing
// and gets M2, M3, nothing, both return in round 3.
asio::awaitable<void> run_sync_loop(net::SendStream& send, net::RecvStream& recv, std::shared_ptr<ServedDocs> registry,
                                    const std::shared_ptr<SyncSession>& session, const SyncLoop& loop,
                                    base::rt::WorkerPool& pool) {
    const Bytes none;
    std::uint32_t rounds = 0;
    for (;;) {
        // The closing empty round counts as well: a limit of 3 allows three exchanges, and the
        // fourth pass throws before it sends or reads.
        if (rounds >= loop.options.max_rounds) {
            throw P2pError(fmt::format("sync did not converge within {} rounds", loop.options.max_rounds));
        }
        ++rounds;
        ++session->rounds;
        if (loop.speaks_first) {
            auto out = co_await next_message(pool, session);
            const bool sent_none = !out;
            co_await write_frame(send, out ? *out : none);
            // Eight bytes are counted per frame on top of the body: a 100-byte message adds 108,
            // an empty frame 8.
            session->bytes_sent += 8 + (out ? out->size() : 0);
            auto in = co_await read_frame_timed(recv, kSessionFrameCap, loop.options.frame_timeout);
            session->bytes_received += 8 + (in ? in->size() : 0);
            if (!in) {
                // Silence from the peer alone does not end the loop, since the peer has just seen
                // a message from this side and stays for another round.
                if (sent_none) co_return;
                continue;
            }
            co_await apply_sync_message(pool, registry, session, std::move(*in), loop.merge_into_registry);
        } else {
            auto in = co_await read_frame_timed(recv, kSessionFrameCap, loop.options.frame_timeout);
            session->bytes_received += 8 + (in ? in->size() : 0);
            const bool got_none = !in;
            if (in) co_await apply_sync_message(pool, registry, session, std::move(*in), loop.merge_into_registry);
            auto out = co_await next_message(pool, session);
            co_await write_frame(send, out ? *out : none);
            session->bytes_sent += 8 + (out ? out->size() : 0);
            if (got_none && !out) co_return;
        }
    }
}

asio::awaitable<void> serve_sync_session(std::shared_ptr<ServedDocs> projects, std::shared_ptr<AccessCheck> check,
                                         std::shared_ptr<net::Connection> conn,
                                         std::shared_ptr<base::rt::WorkerPool> pool, SyncOptions options) {
    auto bi = co_await conn->accept_bi();
    // Read before anything is checked: a stranger gets no more room than a share id and a secret.
    auto first = co_await read_frame_timed(bi.recv, kAdmissionFrameCap, options.frame_timeout);
    if (!first) throw P2pError("initiator sent empty project id");

    // The share id, a NUL byte, the access secret.
    Bytes& frame = *first;
    // The first NUL splits the frame, so a secret may itself contain zero bytes. "abc", NUL,
    // secret gives id_len 3 and a secret from offset 4; without a NUL the whole frame is the id
    // and the secret is empty.
    const auto nul = std::find(frame.begin(), frame.end(), std::uint8_t{0});
    const auto id_len = static_cast<std::size_t>(nul - frame.begin());
    const auto id_bytes = std::span<const std::uint8_t>(frame).first(id_len);
    const auto secret = nul == frame.end() ? std::span<const std::uint8_t>()
                                           : std::span<const std::uint8_t>(frame).subspan(id_len + 1);
    if (auto bad = base::codec::find_utf8_error(id_bytes)) throw P2pError(bad->text());
    const std::string id(as_text(id_bytes));
    // secret points into the frame while id is a copy, so the check must come before the wipe, and
    // id stays usable after it.
    const bool allowed = check->allows(conn->remote_node_id(), id, secret);
    base::crypto::secure_wipe(frame.data(), frame.size());
    // Denied access and an unknown project get the same refusal, so the refusal does not tell the
    // peer which it was.
    if (!allowed || !projects->contains(id)) {
        refuse_peer(*conn);
        co_return;
    }
    conn->mark_admitted();
    auto doc = projects->get(id);
    if (!doc) throw P2pError("project " + id + " is not registered");
    auto session = std::make_shared<SyncSession>(SyncSession{id, std::move(*doc), {}});
    // A joiner is a reader: what it sends stays in the session copy.
    co_await run_sync_loop(bi.send, bi.recv, projects, session, SyncLoop{false, false, options}, *pool);
    // This side writes the loop's last frame; holding the connection until it is closed gives the
    // joiner time to read that frame.
    co_await conn->closed();
}

asio::awaitable<void> SyncProtocol::accept(std::shared_ptr<net::Connection> conn) {
    co_await serve_sync_session(projects_, check_, std::move(conn), pool_, options_);
}

asio::awaitable<share::model::SharedProject> sync_share_from_host(SyncNode& node, const ShareTicket& ticket,
                                                                  std::filesystem::path dir, SyncStats* stats) {
    const std::string& id = ticket.share_id;
    auto checked = share::model::ShareId::checked(id);
    if (!checked) throw ShareError::not_found("share not found or revoked");
    // The loop merges into a registered project, so an entry must exist first; one that is already
    // there is kept and takes part in the sync.
    node.projects->insert_if_absent(id);

    std::shared_ptr<net::Connection> conn;
    std::exception_ptr failure;
    try {
        conn = co_await node.endpoint()->connect(ticket.host, std::string(kSyncAlpn));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw share::model::transport_error(P2pError::context("dialing share host", failure).what());

    std::shared_ptr<SyncSession> session;
    try {
        net::BiStream bi;
        try {
            bi = co_await conn->open_bi();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw P2pError::context("opening sync stream", failure);
        Bytes first(id.begin(), id.end());
        // A ticket without a secret sends the bare id with no NUL, which the host reads as an
        // empty secret.
        if (ticket.secret) {
            first.push_back(0);
            first.insert(first.end(), ticket.secret->data(), ticket.secret->data() + ticket.secret->size());
        }
        co_await write_frame(bi.send, first);
        base::crypto::secure_wipe(first.data(), first.size());
        auto doc = node.projects->get(id);
        if (!doc) throw P2pError("project " + id + " is not registered");
        session = std::make_shared<SyncSession>(SyncSession{id, std::move(*doc), {}});
        co_await run_sync_loop(bi.send, bi.recv, node.projects, session, SyncLoop{true, true, node.options},
                               *node.pool);
        conn->close(0, "done");
    } catch (...) {
        failure = std::current_exception();
    }
    // Filled in on failure too, once a session exists; before that the caller's value is left as
    // it was.
    if (stats && session) *stats = SyncStats{session->rounds, session->bytes_sent, session->bytes_received};
    if (failure) {
        // A refusal shows up here as a failed stream, so the connection is asked first and the
        // caller gets not_found rather than a transport error.
        if (refused_by_peer(*conn)) throw ShareError::not_found("share not found or revoked");
        throw share::model::transport_error(P2pError::from(failure).what());
    }

    auto synced = node.projects->get(id);
    if (!synced) throw share::model::transport_error(std::string("synced doc missing from registry"));
    try {
        auto finish = [doc = std::move(*synced), to = std::move(dir), sid = *checked] {
            return share::model::share_call([&] {
                auto project = share::model::hydrate_project(doc);
                // Both id checks run before the write, so a document for another share leaves no
                // file behind.
                if (!share::model::ShareId::checked(project.share_id)) {
                    throw share::model::transport_error("remote share_id is unsafe: " + project.share_id);
                }
                if (project.share_id != sid.str()) {
                    throw share::model::transport_error("remote share_id " + project.share_id +
                                                        " does not match ticket id " + sid.str());
                }
                // Taken as it arrived when the host sent the whole document: not encoded again.
                share::model::write_project_doc(to / share::model::kReceivedDirName, sid, doc.saved_form());
                return project;
            });
        };
        co_return co_await run_blocking(*node.pool, std::move(finish));
    } catch (const P2pError& e) {
        throw share::model::transport_error(e.what());
    }
}

asio::awaitable<ShareTicket> publish_share(SyncNode& node, std::filesystem::path dir, std::string share_id) {
    auto id = share::model::ShareId::checked(share_id);
    if (!id) throw ShareError::not_found(share_id);
    am::Document doc;
    try {
        auto read = [from = std::move(dir), sid = *id] {
            return share::model::read_project_doc(from, sid);
        };
        doc = co_await run_blocking(*node.pool, std::move(read));
    } catch (const P2pError& e) {
        throw share::model::transport_error(e.what());
    }
    node.projects->insert(share_id, std::move(doc));
    if (!node.projects->contains(share_id)) {
        throw share::model::transport_error("project " + share_id + " is not registered");
    }
    auto addr = node.endpoint()->node_addr();
    // With a relay known, the ticket carries relay addresses only, no direct ones.
    if (addr.has_relay()) addr = addr.relays_only();
    co_return ShareTicket{std::move(addr), share_id, share_access_secret(*node.access_key, share_id)};
}

// A host session past its checks works on its own copy and does not consult the registry again, so
// withdrawing turns away later joiners but does not end that session.
bool withdraw_share(SyncNode& node, const std::string& share_id) { return node.projects->withdraw(share_id); }

}  // namespace norvex::p2p
