/*
 * Maps a command word and its arguments to calls on the engine node, the share transport and the
 * endpoint held in the context, and answers in JSON. session_command compares the word with one
 * command after another and gives nullopt when none fits, while bad arguments and failed work
 * surface as exceptions. The document commands share one path: look up the registered document,
 * edit or read it through the small helpers, merge edits back and report the heads. Reading and
 * writing of files goes through run_blocking on the worker pool, so the coroutines don't block on
 * the disk.
 */
#include "tools/p2p-harness/session_commands.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/codec/hex.hpp"
#include "base/codec/record.hpp"
#include "mintrel/events.hpp"
#include "mintrel/records.hpp"
#include "net/core/deadline.hpp"
#include "p2p/auth/create_project.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/members.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/create.hpp"
#include "p2p/engine/host_sync.hpp"
#include "p2p/engine/invites.hpp"
#include "p2p/engine/session.hpp"
#include "p2p/node/binding.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/frames.hpp"
#include "p2p/node/tickets.hpp"
#include "p2p/transport/e2ee.hpp"
#include "share/model/doc_files.hpp"

namespace norvex::harness {

namespace {

using base::Json;

// A missing word throws here, where plain w[i] would be undefined behaviour. The reference points
// into `w`, so it is good only as long as that vector is.
const std::string& arg(const std::vector<std::string>& w, std::size_t i) {
    if (i >= w.size()) throw std::runtime_error("missing argument");
    return w[i];
}

// Two spellings lead to each level, matched exactly and with case. An unknown word throws instead
// of falling back to some level.
mintrel::Access role_of(const std::string& word) {
    if (word == "read" || word == "viewer") return mintrel::Access::Read;
    if (word == "edit" || word == "editor") return mintrel::Access::Edit;
    if (word == "admin" || word == "co-admin") return mintrel::Access::Admin;
    throw std::runtime_error("unknown role " + word);
}

// The size is checked before the copy because std::copy has no bound of its own: 66 hex digits
// would give 33 bytes, one more than the id takes.
p2p::MemberId member_of(const std::string& hex) {
    auto bytes = base::codec::decode_hex_pairs(hex);
    if (bytes.size() != 32) throw std::runtime_error("a member id is 64 hex digits");
    p2p::MemberId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// Gives nullopt in three cases: the key is absent, it holds something other than a scalar, or the
// scalar is not text. doc-get therefore answers null for all three alike.
std::optional<std::string> root_text(const automerge::Document& d, const std::string& key) {
    auto v = d.get(automerge::ObjId::root(), key);
    if (!v) return std::nullopt;
    const auto* s = std::get_if<automerge::Scalar>(&*v);
    if (!s) return std::nullopt;
    const auto* t = std::get_if<std::string>(&s->data);
    if (!t) return std::nullopt;
    return *t;
}

// In Automerge the heads are the hashes of the changes no other change builds on, so two nodes
// that report the same set of heads hold the same history.
Json heads_of(const automerge::Document& d) {
    Json out = Json::array();
    for (const auto& h : d.heads()) out.push_back(h.hex());
    return out;
}

// Each call opens and commits its own transaction, so a caller that loops over it makes one change
// per call.
void put_text(automerge::Document& d, const std::string& key, const std::string& value) {
    auto tx = d.transaction();
    tx.put(automerge::ObjId::root(), key, automerge::Scalar::str(value));
    tx.commit(1'700'000'000);
}

// File name and bytes are taken by value and moved on into the closure, so the job on the pool
// owns all it touches and needs nothing from the caller's frame.
asio::awaitable<void> write_bytes(base::rt::WorkerPool& pool, std::string file, p2p::Bytes bytes) {
    auto write = [file = std::move(file), b = std::move(bytes)] {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        // A stream that failed to open stays in its failed state through write, so this one check
        // also reports a file that could not be opened.
        if (!out) throw std::runtime_error("cannot write " + file);
    };
    co_await p2p::run_blocking(pool, std::move(write));
}

using SignedGrant = mintrel::Signed<mintrel::StaticDelegation>;

// Eight bytes read as a little-endian number: only the last is set, to 0x80, which gives 0x80 *
// 2^56 = 2^63.
p2p::Bytes huge_length() {
    p2p::Bytes len(8, 0);
    len[7] = 0x80;
    return len;
}

// The bytes ff 00 ff ff. rogue_session sends them inside a properly framed preamble frame, so what
// the host has to refuse is the content and not the framing.
p2p::Bytes garbage_hello() {
    p2p::Bytes junk(4, 0xff);
    junk[1] = 0;
    return junk;
}

// Two grants of `target` no honest engine sends: this member's own grant with `target` put in
// its place (the issuer's signature no longer covers it), and an admin grant signed by this
// member on the strength of its own grant.
asio::awaitable<p2p::Bytes> forged_grants(const SessionContext& ctx, const p2p::MemberId& target) {
    auto& node = *ctx.engine;
    const auto mine = co_await p2p::events_for_peer(node.membership, node.membership->member_id());
    base::codec::RecordReader r(mine);
    const auto events = mintrel::read_static_events(r);
    // Points into `events`, which must stay alive and unchanged until both grants are built.
    const SignedGrant* own = nullptr;
    for (const auto& e : events) {
        const auto* d = std::get_if<SignedGrant>(&e.value());
        // There is no break, so when several grants name this member the last one in the list is
        // used.
        if (d && d->payload().delegate == mintrel::Identifier{node.membership->member_id()}) own = d;
    }
    if (!own) throw std::runtime_error("this member holds no grant to forge from");
    auto moved = own->payload();
    moved.delegate = mintrel::Identifier{target};
    mintrel::StaticDelegation beyond;
    // Admin is asked for whatever the own grant allows, so this goes beyond the proof only when
    // the member itself holds less than admin.
    beyond.can = mintrel::Access::Admin;
    beyond.proof = mintrel::delegation_digest(*own);
    beyond.delegate = mintrel::Identifier{target};
    // Signed after the last field is set, since the signature covers the canonical bytes; a later
    // change to `beyond` would turn this into a second grant with a bad signature.
    const auto signature = ctx.member->sign(mintrel_crypto::to_canonical_bytes(beyond));
    std::vector<mintrel::StaticEvent> list = {
        mintrel::StaticEvent(SignedGrant(moved, own->issuer(), own->signature())),
        mintrel::StaticEvent(SignedGrant(beyond, mintrel::Identifier{ctx.member->public_key()}, signature)),
    };
    base::codec::RecordWriter w;
    mintrel::write_static_events(w, list);
    co_return w.take();
}

// The revocations among the membership events this member holds, as an events payload: what
// a member could hand its host again long after they were news.
asio::awaitable<p2p::Bytes> held_revocations(const SessionContext& ctx) {
    auto& node = *ctx.engine;
    const auto mine = co_await p2p::events_for_peer(node.membership, node.membership->member_id());
    base::codec::RecordReader r(mine);
    std::vector<mintrel::StaticEvent> revoked;
    for (auto& e : mintrel::read_static_events(r)) {
        // Events are moved out of the decoded list, which is dropped after the loop. With no
        // revocations held, an empty list is still encoded, and the `revocations` command counts
        // it as 0.
        if (e.kind() == mintrel::StaticEvent::Kind::Revoked) revoked.push_back(std::move(e));
    }
    base::codec::RecordWriter w;
    mintrel::write_static_events(w, revoked);
    co_return w.take();
}

// A session by hand to the ticket's host, doing what no honest initiator does. Gives how the
// host ended it.
asio::awaitable<Json> rogue_session(const SessionContext& ctx, const std::vector<std::string>& w) {
    using namespace std::chrono_literals;
    auto& node = *ctx.engine;
    const auto ticket = p2p::InviteTicket::parse(arg(w, 0));
    const std::string mode = arg(w, 1);
    auto conn = co_await net::within(15s, ctx.endpoint->connect(ticket.host, std::string(p2p::kSorvaneAlpn)));
    // An empty result means the 15 s ran out; the message states the same limit in milliseconds,
    // so change both together.
    if (!conn) throw std::runtime_error("no answer within 15000 ms");
    auto c = *conn;
    auto stream = co_await c->open_bi();
    const p2p::Bytes project(ticket.share_id.begin(), ticket.share_id.end());
    // Everything sent is made before the first write: the compiler mishandles temporaries
    // built inside a co_await's arguments.
    const auto card = co_await p2p::local_contact_card_bytes(node.membership);
    const auto own_hello = p2p::encode_preamble_hello(node.binding, card);
    // Hex as printed by session-hello, possibly on another node. It goes out in place of
    // own_hello, so the host gets a hello this session did not make.
    const auto replayed = mode == "hello" ? base::codec::decode_hex_pairs(arg(w, 2)) : p2p::Bytes();
    // The events this session hands the host: forged grants, or a payload given as hex.
    p2p::Bytes forged;
    // In this mode the third word is a member id, the one the forged grants name; in `events` mode
    // it is the payload itself, such as the hex the `revocations` command prints.
    if (mode == "forged") forged = co_await forged_grants(ctx, member_of(arg(w, 2)));
    if (mode == "events") forged = base::codec::decode_hex_pairs(arg(w, 2));
    const auto engine_hello = sorvane::encode_message(sorvane::WireMessage(sorvane::Hello{node.peer_id}));
    const auto huge = huge_length();
    const auto junk = garbage_hello();
    bool acked = false;
    try {
        if (mode == "huge") {
            // A length of 2^63 where the project id belongs.
            co_await stream.send.write_all(huge);
        } else if (mode == "garbage") {
            // The project id is sent in good form, so that the host gets as far as reading the
            // preamble frame that follows.
            co_await p2p::write_frame(stream.send, project);
            co_await p2p::send_session_frame(stream.send, p2p::kPreambleFrameTag, junk);
        } else if (mode == "hello") {
            co_await p2p::write_frame(stream.send, project);
            co_await p2p::send_session_frame(stream.send, p2p::kPreambleFrameTag, replayed);
        } else if (mode == "forged" || mode == "events") {
            // These two modes go through the whole exchange in turn: project id and hello, then
            // events, then engine hello, waiting for the host's frame after each of the three
            // steps.
            co_await p2p::write_frame(stream.send, project);
            co_await p2p::send_session_frame(stream.send, p2p::kPreambleFrameTag, own_hello);
            // The answer is awaited but not looked at. It keeps the two sides in step, and a host
            // that ends the session at this point shows up as a P2pError.
            co_await p2p::read_preamble_frame(stream.recv, 20s);
            co_await p2p::send_session_frame(stream.send, p2p::kPreambleFrameTag, forged);
            co_await p2p::read_preamble_frame(stream.recv, 20s);
            co_await p2p::send_session_frame(stream.send, p2p::kEngineFrameTag, engine_hello);
            co_await p2p::expect_session_frame(stream.recv, p2p::kEngineFrameTag, 20s);
            co_await p2p::write_frame(stream.send, {});
            // True only when the read after the empty frame gives no further frame. Any P2pError
            // on the way leaves it false.
            acked = !(co_await p2p::read_session_frame(stream.recv, 20s));
        } else {
            // Not a P2pError, so it passes the handler below and reaches the caller as a failed
            // command, unlike a session the host cut short.
            throw std::runtime_error("unknown rogue mode " + mode);
        }
    } catch (const p2p::P2pError&) {
        // The host cut the session short: how it closed says the rest.
    }
    // After a full exchange this side closes, with code 0. Otherwise nothing is closed here, so
    // the wait below can report the host's own close, its code included.
    if (acked) c->close(0, "");
    auto closed = co_await net::within(20s, c->closed());
    if (!closed) throw std::runtime_error("the host kept the connection open");
    co_return Json{{"acked", acked}, {"by_peer", closed->by_peer}, {"code", closed->code}};
}

// What a host's invite goes on to do in the share routes: the history sealed again under the
// current key, and every PDF sealed again with its new ticket written into its paper, so that
// the new member can read what was published before it came. Gives the new tickets.
asio::awaitable<Json> reseal_hosted(const SessionContext& ctx, const std::string& id) {
    namespace model = share::model;
    auto& t = *ctx.transport;
    co_await p2p::transport::rekey_share_document(t, id);
    // Captures the directory and the id by value, because it runs on a pool thread.
    auto read = [dir = t.share_dir / model::kE2eeDirName, id] {
        return model::load_project_doc(dir, model::ShareId::require(id));
    };
    auto project = co_await p2p::run_blocking(*ctx.engine->pool, std::move(read));
    Json blobs = Json::object();
    for (auto& p : project.papers) {
        // A paper without a PDF is skipped and gets no entry in the answer.
        if (!p.pdf_blob) continue;
        auto plain = co_await p2p::transport::fetch_share_blob(t, id, *p.pdf_blob, UINT64_MAX);
        // Replaces the ticket only in the project loaded into memory; the new tickets reach the
        // stored document through create_e2ee_doc after the loop.
        p.pdf_blob = co_await p2p::transport::add_share_blob(t, id, std::move(plain));
        blobs[p.source_id] = *p.pdf_blob;
    }
    // With no PDF sealed again the papers are unchanged, so the document is not written a second
    // time and the answer is an empty object.
    if (!blobs.empty()) {
        co_await p2p::transport::create_e2ee_doc(t, std::move(project));
        co_await p2p::transport::flush_e2ee_share(t, id);
    }
    co_return blobs;
}

// Decides whether `invite` goes on to reseal_hosted. The error_code overload makes a file system
// error read as false instead of throwing.
bool hosted_file(const SessionContext& ctx, const std::string& id) {
    namespace model = share::model;
    std::error_code ec;
    return std::filesystem::is_regular_file(
        model::doc_file_path(ctx.transport->share_dir / model::kE2eeDirName, model::ShareId::require(id)), ec);
}

}  // namespace

// The arguments are references and the coroutine frame doesn't copy them, so the caller must keep
// all three alive until the answer is there. Order matters for `fetch-blob`: its `anyway` form has
// to be tested before the plain one, which would otherwise take it.
asio::awaitable<std::optional<Json>> session_command(const SessionContext& ctx, const std::string& cmd,
                                                     const std::vector<std::string>& w) {
    auto& node = *ctx.engine;
    if (cmd == "e2ee-host") {
        const std::string id = arg(w, 0);
        automerge::Document doc;
        // The share id a member's received copy is checked against.
        put_text(doc, "share_id", id);
        // The title is optional and falls back to the share id.
        put_text(doc, "title", w.size() > 1 ? w[1] : id);
        co_await p2p::create_project(node.membership, id);
        co_await p2p::create_engine_doc(node, id, std::move(doc));
        co_return Json{{"share_id", id}};
    }
    if (cmd == "my-member") co_return Json{{"member", base::codec::encode_hex(node.membership->member_id())}};
    if (cmd == "invite") {
        const std::string id = arg(w, 0);
        auto ticket = co_await p2p::add_member_by_code(node, ctx.endpoint->node_addr(), id, arg(w, 1), role_of(arg(w, 2)));
        // "ticket" is in every answer, "blobs" only when a document file exists for the project;
        // it then maps source ids to new tickets.
        Json out{{"ticket", ticket}};
        // A project published from a document file is re-sealed as the share routes do it.
        if (hosted_file(ctx, id)) out["blobs"] = co_await reseal_hosted(ctx, id);
        co_return out;
    }
    if (cmd == "accept") {
        auto out = co_await p2p::transport::accept_invite(*ctx.transport, arg(w, 0));
        co_return Json{{"share_id", out.share_id}, {"parked", out.parked}};
    }
    if (cmd == "sync") {
        auto stats = co_await p2p::transport::sync_e2ee_share(*ctx.transport, arg(w, 0));
        co_return Json{{"applied", stats.applied}, {"no_key", stats.no_key}, {"undecryptable", stats.undecryptable}};
    }
    if (cmd == "revocations") {
        auto payload = co_await held_revocations(ctx);
        base::codec::RecordReader r(payload);
        // The payload is decoded again just for the count. The hex beside it can be given to
        // rogue-session in `events` mode.
        const auto count = mintrel::read_static_events(r).size();
        co_return Json{{"count", count}, {"events", base::codec::encode_hex(payload)}};
    }
    if (cmd == "pending") {
        Json out = Json::array();
        // Only the ids are listed; the tickets stay out of the answer.
        for (const auto& [id, ticket] : node.parked_invites()) out.push_back(id);
        co_return Json{{"parked", out}};
    }
    if (cmd == "doc-set") {
        const std::string id = arg(w, 0);
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        put_text(*doc, arg(w, 1), arg(w, 2));
        co_await p2p::merge_into_project_doc(node, id, *doc);
        co_return Json{{"heads", heads_of(*doc)}};
    }
    if (cmd == "doc-get") {
        const std::string id = arg(w, 0);
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        Json out{{"heads", heads_of(*doc)}};
        if (w.size() > 1) {
            auto v = root_text(*doc, w[1]);
            // "value" is missing when no key was asked for, and null when the key holds no text.
            out["value"] = v ? Json(*v) : Json(nullptr);
        }
        co_return out;
    }
    if (cmd == "doc-fill") {
        // COUNT changes of SIZE bytes each, for syncs that take a while.
        const std::string id = arg(w, 0);
        // std::stoul throws on a word that doesn't start with a number or is out of range, before
        // the document is touched.
        const auto count = std::stoul(arg(w, 1));
        const auto size = std::stoul(arg(w, 2));
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        for (std::size_t i = 0; i < count; ++i) {
            // With COUNT 28 and SIZE 3, fill-0 is "aaa", fill-25 is "zzz", fill-26 starts over
            // with "aaa" and fill-27 is "bbb". Running it again writes to the same keys.
            put_text(*doc, "fill-" + std::to_string(i), std::string(size, static_cast<char>('a' + i % 26)));
        }
        // Merged once after the loop, so the engine is handed all COUNT changes together.
        co_await p2p::merge_into_project_doc(node, id, *doc);
        co_return Json{{"heads", heads_of(*doc)}};
    }
    if (cmd == "doc-save") {
        const std::string id = arg(w, 0);
        auto doc = co_await p2p::registered_project_doc(node, id);
        if (!doc) throw std::runtime_error("unknown project " + id);
        co_await write_bytes(*node.pool, arg(w, 1), doc->save());
        co_return Json{{"heads", heads_of(*doc)}};
    }
    if (cmd == "learn-card") {
        auto card = p2p::read_member_code(arg(w, 0));
        if (!card) throw std::runtime_error("not a member code");
        // The id that comes back is printed in the hex form that `access`, `revoke` and `role`
        // take.
        auto member = co_await p2p::receive_contact_card_bytes(node.membership, *card);
        co_return Json{{"member", base::codec::encode_hex(member)}};
    }
    if (cmd == "access") {
        const auto member = member_of(arg(w, 1));
        auto level = co_await p2p::check_member_access(node.membership, arg(w, 0), member);
        // No level is reported as null, which keeps it apart from a command that failed.
        co_return Json{{"access", level ? Json(std::string(mintrel::access_name(*level))) : Json(nullptr)}};
    }
    if (cmd == "session-hello") {
        const auto card = co_await p2p::local_contact_card_bytes(node.membership);
        auto hello = p2p::encode_preamble_hello(node.binding, card);
        co_return Json{{"hello", base::codec::encode_hex(hello)}};
    }
    if (cmd == "rogue-session") co_return co_await rogue_session(ctx, w);
    if (cmd == "add-blob") {
        const std::string file = arg(w, 1);
        auto read = [file] {
            std::ifstream in(file, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + file);
            // Stream buffer iterators take the bytes as they are, with no skipping of white space;
            // an empty file gives empty Bytes.
            return p2p::Bytes(std::istreambuf_iterator<char>(in), {});
        };
        auto bytes = co_await p2p::run_blocking(*node.pool, std::move(read));
        auto ticket = co_await p2p::add_blob(node, ctx.endpoint->node_addr(), arg(w, 0), std::move(bytes));
        co_return Json{{"ticket", ticket}};
    }
    // Words keep the places of the plain form, though project and output file go unread: `P T 1000
    // out anyway Q` downloads ticket T with cap 1000 and announces Q.
    if (cmd == "fetch-blob" && w.size() > 4 && w[4] == "anyway") {
        // Straight to the ticket's provider, trusted or not, announcing the project given (or
        // nothing): only the provider's gate stands in the way. What comes stays in the store.
        const std::uint64_t cap = std::stoull(arg(w, 2));
        std::optional<p2p::Bytes> announce;
        // Without a sixth word nothing is announced, which differs from an empty sixth word: that
        // announces zero bytes.
        if (w.size() > 5) announce = p2p::Bytes(w[5].begin(), w[5].end());
        co_await p2p::download_blob(node, *ctx.endpoint, arg(w, 1), cap, std::move(announce));
        co_return Json{{"downloaded", true}};
    }
    if (cmd == "fetch-blob") {
        const std::uint64_t cap = std::stoull(arg(w, 2));
        auto bytes = co_await p2p::fetch_blob(node, *ctx.endpoint, arg(w, 0), arg(w, 1), cap);
        const std::string out_file = arg(w, 3);
        // Taken before the bytes are moved into the closure, after which `bytes` can no longer be
        // relied on for its size.
        const auto size = bytes.size();
        auto write = [out_file, b = std::move(bytes)] {
            std::ofstream out(out_file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            if (!out) throw std::runtime_error("cannot write " + out_file);
        };
        co_await p2p::run_blocking(*node.pool, std::move(write));
        co_return Json{{"size", size}};
    }
    if (cmd == "revoke") {
        co_await p2p::revoke_member_with_rotation(node.membership, arg(w, 0), member_of(arg(w, 1)));
        // An empty object says the command ran; nullopt would tell the caller that the word is
        // unknown.
        co_return Json::object();
    }
    if (cmd == "role") {
        co_await p2p::change_member_role(node, arg(w, 0), member_of(arg(w, 1)), role_of(arg(w, 2)));
        co_return Json::object();
    }
    co_return std::nullopt;
}

}  // namespace norvex::harness
