// The harness's long-lived node: one per data directory, driven by line commands on standard
// input, answering each with one JSON line on standard output. What it holds and does is what
// the application's share node holds and does: it opens through the share transport, so plain
// shares and, when the engine side comes up, end-to-end-encrypted projects, and two or three of
// them in separate processes (or network namespaces) can be tried against each other. It never
// prints a secret: tickets are printed because handing them out is their use, but `inspect`
// shows only whether a ticket carries its secret, and the engine's files only by their shape.

#include <csignal>
#include <deque>
#include <iostream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "base/codec/hex.hpp"
#include "base/codec/record.hpp"
#include "base/crypto/random.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/pdf_storage.hpp"
#include "core/storage/queries/versions.hpp"
#include "mintrel/engine.hpp"
#include "net/blobs/ticket.hpp"
#include "net/core/deadline.hpp"
#include "net/core/signal.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/engine/state_files.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/doc_sync.hpp"
#include "p2p/node/error.hpp"
#include "p2p/node/frames.hpp"
#include "p2p/transport/e2ee.hpp"
#include "p2p/transport/transport.hpp"
#include "share/model/bridge.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/write.hpp"
#include "tools/p2p-harness/harness.hpp"
#include "tools/p2p-harness/session_commands.hpp"

namespace norvex::harness {

namespace {

namespace fs = std::filesystem;
namespace model = share::model;
using base::Json;
using namespace std::chrono_literals;

// The detail text is carried for a refused relay alone. The last return is reached only by a value
// outside the four enumerators, so a state added to the enum would print as "?".
std::string relay_text(const net::RelayStatus& s) {
    switch (s.state) {
        case net::RelayStatus::State::None: return "none";
        case net::RelayStatus::State::Connecting: return "connecting";
        case net::RelayStatus::State::Connected: return "connected";
        case net::RelayStatus::State::Refused: return "refused: " + s.detail;
    }
    return "?";
}

Json heads_json(const automerge::Heads& heads) {
    Json out = Json::array();
    for (const auto& h : heads) out.push_back(h.hex());
    return out;
}

// An address here is either a relay URL or a direct address. The else branch takes the second with
// std::get, which throws if the variant ever holds a third kind.
Json addr_json(const net::NodeAddr& addr) {
    Json out = Json::array();
    for (const auto& t : addr.addrs()) {
        if (const auto* r = std::get_if<net::RelayUrl>(&t)) {
            out.push_back(r->text);
        } else {
            const auto& d = std::get<net::DirectAddr>(t);
            out.push_back(d.address().to_string() + ":" + std::to_string(d.port()));
        }
    }
    return out;
}

Json close_json(const net::CloseInfo& c) {
    // Indexed by the numeric value of c.kind, so the strings must stay in the order of the enum,
    // and a new kind needs a string here or the lookup runs past the array.
    static const char* kinds[] = {"application", "transport", "idle-timeout", "stateless-reset", "endpoint-closed"};
    return Json{{"by_peer", c.by_peer}, {"kind", kinds[static_cast<int>(c.kind)]}, {"code", c.code}, {"reason", c.reason}};
}

// What a ticket says, without its secret.
Json inspect_ticket(const std::string& text) {
    // rfind with position 0 matches at the very start and nowhere else, so it works as a prefix
    // test. Text that matches none of the three prefixes falls through to NodeTicket::parse, whose
    // error is then the one the user sees.
    if (text.rfind(p2p::kShareTicketPrefix, 0) == 0) {
        auto t = p2p::ShareTicket::parse(text);
        return Json{{"kind", "share"}, {"node", t.host.id().hex()}, {"addrs", addr_json(t.host)},
                    {"share_id", t.share_id}, {"secret", t.secret.has_value()}};
    }
    if (text.rfind(p2p::kInviteTicketPrefix, 0) == 0) {
        auto t = p2p::InviteTicket::parse(text);
        return Json{{"kind", "invite"},
                    {"node", t.host.id().hex()},
                    {"addrs", addr_json(t.host)},
                    {"share_id", t.share_id},
                    {"engine_doc", base::codec::encode_hex(t.engine_doc_id)},
                    {"membership_doc", base::codec::encode_hex(t.membership_doc_id)},
                    {"group", base::codec::encode_hex(t.group_id)}};
    }
    if (text.rfind("blob", 0) == 0) {
        auto t = net::blobs::BlobTicket::parse(text);
        return Json{{"kind", "blob"}, {"node", t.provider.id().hex()}, {"addrs", addr_json(t.provider)},
                    {"hash", t.hash.hex()}};
    }
    auto t = p2p::NodeTicket::parse(text);
    return Json{{"kind", "node"}, {"node", t.addr.id().hex()}, {"addrs", addr_json(t.addr)}};
}

// state.bin as it is on disk: its form and what it names, never what it keeps secret.
asio::awaitable<Json> inspect_state(asio::io_context& io, std::shared_ptr<base::rt::WorkerPool> pool,
                                    const fs::path& data, const std::optional<p2p::StoreKey>& dek,
                                    const base::crypto::Ed25519SigningKey& member) {
    // The existence check comes before the loader, so a directory without the file is answered
    // with "file": false. An error from the check itself counts as not there.
    const auto file = data / "mintrel" / p2p::kStateFileName;
    Json out = Json::object();
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        out["file"] = false;
        co_return out;
    }
    const auto bytes = base::read_file(file);
    out["file"] = true;
    // The cast through unsigned char keeps a high first byte positive: 0xff shows as 255, while -1
    // is left to mean an empty file.
    out["version"] = bytes.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(bytes[0]));
    out["size"] = bytes.size();
    // Version and size above come from the raw bytes, whereas the rest comes from the loaded
    // state. If loading throws, the exception leaves this coroutine and the fields gathered so far
    // are dropped with it.
    auto auth = co_await p2p::load_membership_state(io.get_executor(), pool, data / "mintrel", dek, member);
    out["member"] = base::codec::encode_hex(auth->member_id());
    Json projects = Json::array();
    for (const auto& [id, pa] : auth->project_entries()) {
        // A project without a group id gets an explicit null, so the key is present in each entry.
        projects.push_back(Json{{"id", id},
                                {"group", pa.group_id ? Json(base::codec::encode_hex(*pa.group_id)) : Json(nullptr)},
                                {"doc", base::codec::encode_hex(pa.membership_doc_id)}});
    }
    out["projects"] = projects;
    // The counts are turned into a Json value inside the callback, so no reference into the
    // engine's state outlives the with_engine call.
    auto counts = co_await auth->with_engine([](mintrel::Mintrel& m) {
        const auto& p = m.principals();
        return Json{{"individuals", p.individuals.size()}, {"groups", p.groups.size()}, {"documents", p.docs.size()}};
    });
    out["principals"] = counts;
    co_return out;
}

// The engine's state files as they are on disk: whether each is there and decodes, and what it
// names. No value, key or invite ticket is shown.
Json inspect_engine(const fs::path& data) {
    const auto dir = data / p2p::kEngineDirName;
    // Returns nothing when the path is missing, is not a regular file or cannot be examined, so
    // the caller reports these three cases alike as "file": false.
    auto bytes_of = [&](const char* name) -> std::optional<p2p::Bytes> {
        std::error_code ec;
        if (!fs::is_regular_file(dir / name, ec)) return std::nullopt;
        auto s = base::read_file(dir / name);
        return p2p::Bytes(s.begin(), s.end());
    };
    // Reads one state file and lets describe add what is particular to it. A decoding error is
    // caught here and becomes "ok": false with its text, so one damaged file does not hide what
    // the other two say. The size is set before decoding and therefore shows for a damaged file
    // too.
    auto section = [&](const char* name, auto describe) {
        Json out = Json::object();
        auto bytes = bytes_of(name);
        out["file"] = bytes.has_value();
        if (!bytes) return out;
        out["size"] = bytes->size();
        try {
            describe(*bytes, out);
            out["ok"] = true;
        } catch (const std::exception& e) {
            out["ok"] = false;
            out["error"] = e.what();
        }
        return out;
    };
    // Indexed by the numeric value of a registry entry's host kind, so the order must match that
    // enum.
    static const char* host_kinds[] = {"none", "ticket", "unreadable"};
    Json out = Json::object();
    out["registry"] = section(p2p::kRegistryFileName, [&](const p2p::Bytes& b, Json& o) {
        auto reg = p2p::decode_registry_file(b);
        Json projects = Json::array();
        for (const auto& e : reg.projects) {
            // Of the host only its kind is written out. A ticket stored in the entry stays out of
            // the answer.
            projects.push_back(Json{{"id", e.project_id},
                                    {"engine_doc", e.doc.to_base58()},
                                    {"host", host_kinds[static_cast<int>(e.host.kind)]}});
        }
        o["projects"] = projects;
        o["peers"] = reg.peers.size();
    });
    out["pending"] = section(p2p::kPendingFileName, [&](const p2p::Bytes& b, Json& o) {
        Json ids = Json::array();
        // The ticket is bound only because the entries are pairs; the id alone goes into the
        // answer.
        for (const auto& [id, ticket] : p2p::decode_pending_file(b)) ids.push_back(id);
        o["projects"] = ids;
    });
    out["kv"] = section(p2p::kKvFileName, [&](const p2p::Bytes& b, Json& o) {
        auto kv = p2p::decode_kv_file(b);
        // The optional blob_docs tells the two forms apart. A count of 0 therefore has two
        // meanings: with "current" the list is empty, with "older" the file has no such list.
        o["form"] = kv.blob_docs ? "current" : "older";
        o["entries"] = kv.entries.size();
        o["blob_docs"] = kv.blob_docs ? kv.blob_docs->size() : 0;
    });
    // What a damaged or interrupted write left beside the files.
    Json left = Json::array();
    std::error_code ec;
    // The error_code overloads keep a missing directory from throwing: ec is set, the loop body
    // does not run and the list stays empty.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // extension() gives the last suffix alone, so kv.bin.tmp yields ".tmp" and is listed,
        // while a name such as kv.bin.corrupt.1 yields ".1" and is not.
        const auto ext = it->path().extension().string();
        if (ext == ".corrupt" || ext == ".unreadable" || ext == ".tmp") left.push_back(name);
    }
    out["set_aside"] = left;
    return out;
}

// The key file keeps the 32-byte seed, and the signing key is rebuilt from it on each call, so the
// same auth.key gives the same member in the node and in `inspect state`. The lambda supplies a
// fresh seed for when the file has to be made, which means a call can write to the data directory.
base::crypto::Ed25519SigningKey member_key(const fs::path& data, const std::optional<p2p::StoreKey>& dek) {
    auto seed = p2p::load_or_create_key_file(data / "auth.key", dek, [] {
        return p2p::Key32(p2p::generate_signing_key().seed().span());
    });
    return base::crypto::Ed25519SigningKey::from_seed(seed.span());
}

model::SharedPaper paper(const std::string& id, const std::string& title) {
    model::SharedPaper p;
    p.source_id = id;
    p.version = 1;
    p.published = "2024-01-15";
    p.title = title;
    p.summary = "A summary long enough to look like one, for " + id + ".";
    p.authors = {"Ada Lovelace", "Grace Hopper"};
    p.tags = {"harness"};
    // Runs parallel to authors: two names, two empty entries. Change both together.
    p.author_orcids = {std::nullopt, std::nullopt};
    return p;
}

// Commands arrive from a reader thread; the node's coroutine takes them one at a time.
struct Inbox {
    // Has no lock because the fields are touched only on the thread that runs the io_context: the
    // reader thread posts its changes there, and the signal handler runs there as well. A change
    // made directly from another thread would be a data race. Setting closed ends the waiting but
    // does not discard lines already queued.
    explicit Inbox(const asio::any_io_executor& ex) : signal(ex) {}
    std::deque<std::string> lines;
    bool closed = false;
    net::detail::Signal signal;
};

// Owns the share transport and answers commands one after another. start() has to finish before
// serve(), since the command handlers dereference transport_ and member_ without checking them.
// Whether sessions_.engine is set decides which commands exist and how the process ends.
class HarnessNode {
public:
    HarnessNode(asio::io_context& io, const Args& a) : io_(io), args_(a), data_(a.one("--data")) {}

    asio::awaitable<void> start() {
        // Comes first because both the transport and the member key below are opened with this
        // key.
        dek_ = store_key(args_);
        auto o = node_options(args_);
        p2p::transport::TransportOptions options;
        options.node.bind.bind = o.bind;
        options.node.bind.direct_paths = o.direct_paths;
        if (args_.has("--frame-timeout-ms")) {
            // A value that is not a number makes std::stol throw, which ends start() and with it
            // the node before the ready line is printed.
            options.node.bind.sync.frame_timeout = std::chrono::milliseconds(std::stol(args_.one("--frame-timeout-ms")));
        }
        // The device key in DATA/device.key is the one node_options just made or read.
        transport_ = co_await p2p::transport::open_share_transport(io_, share_dir(), data_, std::move(o.relay), dek_,
                                                                   std::move(options));
        // Without an engine auth_ stays null, and auth() turns that into an error for the commands
        // that need the membership state.
        if (transport_->node.engine) auth_ = transport_->node.engine->membership;
        member_.emplace(member_key(data_, dek_));
        if (transport_->node.engine) {
            sessions_.transport = transport_;
            sessions_.engine = transport_->node.engine;
            sessions_.endpoint = node().endpoint();
            // Points into the optional emplaced just above. Emplacing member_ again, or moving
            // this object after start(), would leave the session commands with a stale pointer.
            sessions_.member = &*member_;
        } else if (args_.has("--engine")) {
            // A missing engine is an error only when --engine asked for it. Otherwise the node
            // carries on with plain shares and says "engine": false in the ready line.
            throw std::runtime_error("the engine node did not start");
        }
        Json ready{{"event", "ready"},
                   {"node", node().endpoint()->node_id().hex()},
                   {"ticket", p2p::NodeTicket{node().endpoint()->node_addr()}.encode()},
                   {"membership", auth_ != nullptr},
                   {"engine", transport_->node.engine != nullptr}};
        // Printed last, so a driver that waits for this event can send commands at once.
        say(base::to_compact(ready));
    }

    asio::awaitable<void> serve(Inbox& inbox) {
        for (;;) {
            while (inbox.lines.empty() && !inbox.closed) co_await inbox.signal.wait();
            // The wait above ends on a line or on closing. An empty queue here therefore means
            // closed and drained, so commands queued before the end of input still get their
            // answers.
            if (inbox.lines.empty()) break;
            std::string line = std::move(inbox.lines.front());
            inbox.lines.pop_front();
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            // A blank line is skipped without an answer, so a driver must not count on one reply
            // per line sent.
            if (cmd.empty()) continue;
            std::vector<std::string> words;
            // Splitting on whitespace loses the original spacing, which is why the whole line is
            // passed on to command() as well.
            for (std::string w; in >> w;) words.push_back(w);
            Json answer{{"cmd", cmd}};
            bool quit = false;
            // A failing command costs its own answer and nothing more: the exception text goes
            // into "error" and the loop takes the next line.
            try {
                if (cmd == "quit") {
                    quit = true;
                } else {
                    Json got = co_await command(cmd, words, line);
                    for (auto& [k, v] : got.items()) answer[k] = v;
                }
                answer["ok"] = true;
            } catch (const std::exception& e) {
                answer["ok"] = false;
                answer["error"] = e.what();
            }
            // The reply to "quit" is printed before the shutdown below starts, so it confirms that
            // the command was taken and not that the node has stopped.
            say(base::to_compact(answer));
            if (quit) break;
        }
        co_await p2p::transport::shutdown_share_transport(*transport_);
        if (sessions_.engine) {
            // Everything acknowledged is on disk (the shutdown drained kv.bin); the engine node's
            // remaining tasks end with the process. Not fflush(nullptr): the reader thread holds
            // standard input's lock in getline.
            std::fflush(stdout);
            std::fflush(stderr);
            // Ends the process from inside the coroutine, so with an engine the exit status is 0
            // and run_node's code after io.run() is not reached. _Exit does not flush stdio
            // buffers, hence the two flushes before it.
            std::_Exit(0);
        }
    }

private:
    fs::path share_dir() const { return data_ / "share"; }
    fs::path e2ee_dir() const { return share_dir() / model::kE2eeDirName; }
    p2p::SyncNode& node() { return transport_->node.node; }
    // Judges by the document file in the end-to-end-encrypted directory. A project that was
    // received and is only registered with the engine has no such file and yields false; `edit`
    // relies on that difference.
    bool is_e2ee(const std::string& id) const {
        std::error_code ec;
        return fs::is_regular_file(model::doc_file_path(e2ee_dir(), model::ShareId::require(id)), ec);
    }
    // The registered document's heads and change hashes, as the engine node holds them.
    asio::awaitable<Json> engine_doc_json(const std::string& id) {
        auto doc = co_await p2p::registered_project_doc(*p2p::transport::require_e2ee_auth(*transport_).engine, id);
        // An id the engine does not hold is reported as an error, so it cannot be mistaken for a
        // document with no changes.
        if (!doc) throw std::runtime_error("project " + id + " is not registered");
        Json changes = Json::array();
        for (const auto& c : doc->changes()) changes.push_back(c.hash().hex());
        co_return Json{{"heads", heads_json(doc->heads())}, {"changes", changes}};
    }

    // Turns a missing word into an error answer instead of an out-of-range read. The reference
    // points into w, which lives in serve() until the command has been answered.
    static const std::string& arg(const std::vector<std::string>& w, std::size_t i) {
        if (i >= w.size()) throw std::runtime_error("missing argument");
        return w[i];
    }

    // Commands call this for its check and then pass the shared pointer auth_ itself to the
    // functions that want ownership.
    p2p::MembershipAuth& auth() {
        if (!auth_) throw std::runtime_error("membership state unavailable");
        return *auth_;
    }

    // The parameters are references although this is a coroutine. That holds because serve()
    // awaits it at once and keeps the strings in its own frame; spawning it detached would leave
    // them dangling.
    asio::awaitable<Json> command(const std::string& cmd, const std::vector<std::string>& w, const std::string& line) {
        // The session commands are asked first, and an empty result means the name is not theirs.
        // A name known to both would be handled there. Without an engine they are skipped, so
        // their names end in "unknown command".
        if (sessions_.engine) {
            if (auto got = co_await session_command(sessions_, cmd, w)) co_return std::move(*got);
        }
        if (cmd == "addr" || cmd == "status") {
            const p2p::NodeTicket own{node().endpoint()->node_addr()};
            Json out{{"node", node().endpoint()->node_id().hex()},
                     {"ticket", own.encode()},
                     {"relay", relay_text(node().endpoint()->relay_status())}};
            co_return out;
        }
        if (cmd == "seed") {
            const std::string id = arg(w, 0);
            const auto count = std::stoul(arg(w, 1));
            // Captures by value, since the lambda runs on a pool thread and should share nothing
            // with this frame.
            auto make = [dir = share_dir(), id, count] {
                model::SharedProject p;
                p.share_id = id;
                p.name = "Harness project";
                p.description = "made by the harness";
                p.tags = {"harness"};
                for (std::size_t i = 0; i < count; ++i) {
                    // Counting from 10000 keeps the number at five digits: `seed ID 3` makes
                    // 2401.10000 to 2401.10002, and the width holds up to 90000 papers.
                    p.papers.push_back(paper("arxiv:2401." + std::to_string(10000 + i), "Paper " + std::to_string(i)));
                }
                return model::commit_project_doc(dir, p);
            };
            auto doc = co_await p2p::run_blocking(*node().pool, std::move(make));
            co_return Json{{"heads", heads_json(doc.heads())}};
        }
        // Must be tested before the plain form below, which would take "--library" for a project
        // id. With no words at all, arg() throws here already.
        if (cmd == "create-e2ee" && arg(w, 0) == "--library") {
            co_return co_await create_e2ee_from_library(arg(w, 1), std::stoll(arg(w, 2)));
        }
        if (cmd == "create-e2ee") {
            const std::string id = arg(w, 0);
            const auto count = w.size() > 1 ? std::stoul(w[1]) : 1;
            model::SharedProject p;
            p.share_id = id;
            p.name = "Harness secure project";
            p.tags = {"harness"};
            for (std::size_t i = 0; i < count; ++i) {
                p.papers.push_back(paper("arxiv:2402." + std::to_string(10000 + i), "Paper " + std::to_string(i)));
            }
            co_await p2p::transport::create_e2ee_doc(*transport_, std::move(p));
            // The flush is awaited before the heads are read, so the answer is not given ahead of
            // it.
            co_await p2p::transport::flush_e2ee_share(*transport_, id);
            co_return co_await engine_doc_json(id);
        }
        if (cmd == "edit") {
            const std::string id = arg(w, 0);
            // The new name is cut from the raw line so that its inner spaces survive. The search
            // starts after "edit" so that an id such as "ed" is not found in the command word. For
            // "edit p1 New  name" the id is at 5, its end is 7 and the name starts at 8. When the
            // id ends the line nothing is skipped and the name is empty.
            const auto at = line.find(id, line.find("edit") + 4);
            const std::string name = line.substr(at + id.size() + (at + id.size() < line.size() ? 1 : 0));
            if (is_e2ee(id)) {
                // As the share routes do: the document file, then the merge into the engine
                // node's document, then the flush, answered once kv.bin holds it.
                auto change = [dir = e2ee_dir(), id, name] {
                    auto p = model::load_project_doc(dir, model::ShareId::require(id));
                    p.name = name;
                    // The id uses the paper count before the new one is added: a project of three
                    // papers gets local:edit-3, and the next edit local:edit-4.
                    p.papers.push_back(paper("local:edit-" + std::to_string(p.papers.size()), name));
                    return model::commit_project_doc(dir, p);
                };
                auto doc = co_await p2p::run_blocking(*node().pool, std::move(change));
                auto engine = p2p::transport::require_e2ee_auth(*transport_).engine;
                if (!co_await p2p::merge_into_project_doc(*engine, id, std::move(doc))) {
                    throw std::runtime_error("project " + id + " is not registered");
                }
                co_await p2p::transport::flush_e2ee_share(*transport_, id);
                co_return co_await engine_doc_json(id);
            }
            // Stays empty without an engine or when the engine does not know the id; the edit then
            // goes to a plain share's document file.
            std::optional<automerge::Document> received;
            if (transport_->node.engine) received = co_await p2p::registered_project_doc(*transport_->node.engine, id);
            if (received) {
                // A member's edit, as the share sync writes one: the node's document read as a
                // project, changed, and merged back on a copy with an actor of its own.
                received->set_actor(automerge::Document().actor());
                auto p = model::hydrate_project(*received);
                p.name = name;
                p.papers.push_back(paper("local:edit-" + std::to_string(p.papers.size()), name));
                {
                    // The inner block ends the transaction's life before the document it refers to
                    // is moved into the merge below.
                    auto tx = received->transaction();
                    model::write_project_root(tx, p);
                    tx.commit(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
                }
                // Hands over the edited copy. The answer is then read from the engine node's own
                // document, so it shows the result of the merge and not the copy.
                co_await p2p::transport::merge_share_edits(*transport_, id, std::move(*received));
                co_return co_await engine_doc_json(id);
            }
            auto change = [dir = share_dir(), id, name] {
                auto p = model::load_project_doc(dir, model::ShareId::require(id));
                p.name = name;
                p.papers.push_back(paper("local:edit-" + std::to_string(p.papers.size()), name));
                return model::commit_project_doc(dir, p);
            };
            auto doc = co_await p2p::run_blocking(*node().pool, std::move(change));
            co_return Json{{"heads", heads_json(doc.heads())}};
        }
        if (cmd == "heads") {
            const std::string id = arg(w, 0);
            if (w.size() > 1 && w[1] == "e2ee") co_return co_await engine_doc_json(id);
            // The second word picks the source: "e2ee" the engine's document, "received" the
            // directory for received shares. Anything else, or no word, reads the node's own share
            // directory.
            const bool received = w.size() > 1 && w[1] == "received";
            auto dir = received ? share_dir() / model::kReceivedDirName : share_dir();
            auto read = [dir, id] {
                return model::read_project_doc(dir, model::ShareId::require(id));
            };
            auto doc = co_await p2p::run_blocking(*node().pool, std::move(read));
            co_return Json{{"heads", heads_json(doc.heads())}};
        }
        if (cmd == "publish") {
            auto ticket = co_await p2p::publish_share(node(), share_dir(), arg(w, 0));
            co_return Json{{"ticket", ticket.encode()}};
        }
        if (cmd == "unpublish") {
            co_return Json{{"withdrawn", p2p::withdraw_share(node(), arg(w, 0))}};
        }
        if (cmd == "join") {
            auto ticket = p2p::ShareTicket::parse(arg(w, 0));
            // Without a second word the limit is 120000 ms, two minutes for the whole sync.
            const auto limit = std::chrono::milliseconds(w.size() > 1 ? std::stol(w[1]) : 120'000);
            p2p::SyncStats stats;
            auto got = co_await net::within(limit, p2p::sync_share_from_host(node(), ticket, share_dir(), &stats));
            if (!got) throw std::runtime_error("no answer within " + std::to_string(limit.count()) + " ms");
            // The sync returns the project but not its document, so the heads are taken from the
            // file it left in the received directory.
            auto read = [dir = share_dir(), id = ticket.share_id] {
                return model::read_project_doc(dir / model::kReceivedDirName, model::ShareId::require(id));
            };
            auto doc = co_await p2p::run_blocking(*node().pool, std::move(read));
            co_return Json{{"share_id", got->share_id},
                           {"papers", got->papers.size()},
                           {"heads", heads_json(doc.heads())},
                           {"rounds", stats.rounds},
                           {"bytes_received", stats.bytes_received}};
        }
        if (cmd == "probe") co_return co_await probe(arg(w, 0), arg(w, 1));
        if (cmd == "inspect-ticket") co_return inspect_ticket(arg(w, 0));
        if (cmd == "inspect-engine") co_return inspect_engine(data_);
        // Loads the state anew from disk and does not look at auth_, so it shows what has been
        // saved and not what is in memory.
        if (cmd == "inspect-state") co_return co_await inspect_state(io_, node().pool, data_, dek_, *member_);
        if (cmd == "member-code") {
            (void)auth();
            auto card = co_await p2p::local_contact_card_bytes(auth_);
            co_return Json{{"code", p2p::member_code_text(card)}};
        }
        if (cmd == "save-loop") {
            (void)auth();
            const auto count = std::stoul(arg(w, 0));
            for (std::size_t i = 0; i < count; ++i) {
                // Each round a member this state has not seen: the state grows and is saved.
                auto card = co_await p2p::run_blocking(*node().pool, [] {
                    // The stranger lives only inside this pool job; its serialized contact card is
                    // what comes back.
                    auto stranger = mintrel::Mintrel::generate(p2p::generate_signing_key());
                    base::codec::RecordWriter wr;
                    mintrel::write_compact(wr, stranger.get_existing_contact_card());
                    return wr.take();
                });
                // Awaited before the next round, so the cards are taken in strictly one after
                // another.
                co_await p2p::receive_contact_card_bytes(auth_, card);
            }
            co_return Json{{"saves", count}};
        }
        throw std::runtime_error("unknown command " + cmd);
    }

    // A library's project published end-to-end encrypted as a secure publish does it: the
    // project's document, its papers' stored PDFs sealed into the blob store, their tickets
    // written into the papers, and all of it flushed.
    asio::awaitable<Json> create_e2ee_from_library(const fs::path& library, std::int64_t project_fk) {
        // The database and the PDF files are read in one pool job, which keeps slow disk work off
        // the node's thread. The connection is opened and closed within it.
        auto read = [library, project_fk] {
            auto conn = core::open_db(library / "papers.db");
            auto project = model::prepare_project_for_share(conn, project_fk);
            // Pairs an index into project.papers with the file's bytes. Papers without a PDF have
            // no entry, so the position in this list is not the paper's position.
            std::vector<std::pair<std::size_t, std::string>> pdfs;
            for (std::size_t i = 0; i < project.papers.size(); ++i) {
                const auto& p = project.papers[i];
                std::optional<std::string> stored;
                // The result is an optional inside an optional. Both layers must be set before a
                // stored path is passed on; otherwise the lookup below gets none and has the id
                // and version to go by.
                if (auto path = core::pdf_path_for_version(conn, p.source_id, p.version); path && *path) stored = **path;
                const auto file = core::pdf_file_path(library / "pdfs", p.source_id, p.version, stored);
                if (file) pdfs.emplace_back(i, base::read_file(*file));
            }
            return std::make_pair(std::move(project), std::move(pdfs));
        };
        auto [project, pdfs] = co_await p2p::run_blocking(*node().pool, std::move(read));
        const std::string id = project.share_id;
        // Blobs are added under the project's id, so the project is created before them. It is
        // passed as a copy because its papers are still to be given their tickets.
        co_await p2p::transport::create_e2ee_doc(*transport_, project);
        Json blobs = Json::object();
        for (auto& [i, bytes] : pdfs) {
            std::vector<std::uint8_t> pdf(bytes.begin(), bytes.end());
            auto ticket = co_await p2p::transport::add_share_blob(*transport_, id, std::move(pdf));
            project.papers[i].pdf_blob = ticket;
            blobs[project.papers[i].source_id] = ticket;
        }
        // The second call carries the same project with pdf_blob filled in. Without it the tickets
        // would be in the answer but not in the document, and the flush after it is what covers
        // them.
        co_await p2p::transport::create_e2ee_doc(*transport_, project);
        co_await p2p::transport::flush_e2ee_share(*transport_, id);
        auto out = co_await engine_doc_json(id);
        out["share_id"] = id;
        out["papers"] = project.papers.size();
        out["blobs"] = blobs;
        co_return out;
    }

    // A peer that does what no joiner should: every way in that must be turned away.
    asio::awaitable<Json> probe(const std::string& ticket_text, const std::string& mode) {
        auto ticket = p2p::ShareTicket::parse(ticket_text);
        // The "lane" mode connects with the other protocol name, opens no stream and goes straight
        // to waiting for the close.
        const bool lane = mode == "lane";
        auto conn = co_await net::within(
            15s, node().endpoint()->connect(ticket.host, std::string(lane ? p2p::kApiAlpn : p2p::kSyncAlpn)));
        if (!conn) throw std::runtime_error("no answer within 15000 ms");
        auto c = *conn;
        if (!lane) {
            auto bi = co_await c->open_bi();
            p2p::Bytes frame(ticket.share_id.begin(), ticket.share_id.end());
            if (mode == "nosecret") {
                co_await p2p::write_frame(bi.send, frame);
            } else if (mode == "wrongsecret") {
                frame.push_back(0);
                auto fake = base::crypto::random_array<32>();
                frame.insert(frame.end(), fake.begin(), fake.end());
                co_await p2p::write_frame(bi.send, frame);
            } else if (mode == "garbage") {
                p2p::Bytes junk = {0xff, 0xfe, 0xfd, 0x00, 0x80};
                co_await p2p::write_frame(bi.send, junk);
            } else if (mode == "huge") {
                p2p::Bytes len = {0, 0, 0, 0, 0, 0, 0, 0x80};
                // Written straight to the stream and not through write_frame, so these eight bytes
                // are everything the host gets.
                co_await bi.send.write_all(len);
            } else if (mode == "empty") {
                co_await p2p::write_frame(bi.send, {});
            } else {
                throw std::runtime_error("unknown probe " + mode);
            }
            // Whatever the host does next, it sends this peer nothing.
            try {
                auto frame_back = co_await net::within(10s, p2p::read_frame(bi.recv, p2p::kSessionFrameCap));
                // This runtime_error is not a P2pError, so it passes the catch below and fails the
                // probe. A P2pError from the read is an expected outcome.
                if (frame_back) throw std::runtime_error("the host answered a peer it should have turned away");
            } catch (const p2p::P2pError&) {
                // The connection went: what comes next says how.
            }
        }
        // The probe passes only if the connection really closes. The bounded waits add up to at
        // most 15 + 10 + 10 = 35 seconds, or 25 in lane mode, and serve() takes no other command
        // meanwhile.
        auto closed = co_await net::within(10s, c->closed());
        if (!closed) throw std::runtime_error("the host kept the connection open");
        co_return Json{{"closed", close_json(*closed)}};
    }

    asio::io_context& io_;
    // Kept by reference, so the caller's Args must outlive the node.
    const Args& args_;
    fs::path data_;
    std::optional<p2p::StoreKey> dek_;
    std::shared_ptr<p2p::transport::ShareTransport> transport_;
    // Optional because the key is read in start(), not at construction. sessions_ keeps a pointer
    // to the value.
    std::optional<base::crypto::Ed25519SigningKey> member_;
    std::shared_ptr<p2p::MembershipAuth> auth_;
    SessionContext sessions_;
};

}  // namespace

// Runs everything on one io_context thread, with a second thread that does nothing but read input.
// The lambdas below capture locals by reference, which works because the function does not return
// after starting: it leaves through _Exit.
int run_node(const Args& a) {
    if (!a.has("--data")) throw Usage("--data is required");
    asio::io_context io;
    Inbox inbox(io.get_executor());
    int rc = 0;
    HarnessNode node(io, a);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        // A signal is treated like the end of input: queued commands are still answered and the
        // transport is shut down in order. The wait is not renewed, so a second signal has no
        // handler to run.
        inbox.closed = true;
        inbox.signal.notify();
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await node.start();
        co_await node.serve(inbox);
        // The pending signal wait counts as work, so without the cancel io.run() would not return
        // after serve() ends.
        signals.cancel();
    }, [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::cerr << "norvex-p2p-harness: node failed: " << x.what() << "\n";
        }
        rc = 1;
        signals.cancel();
        // After a failure the transport may still have work pending, so cancelling the signal wait
        // alone might not end io.run().
        io.stop();
    });
    // Standard input is read on a thread of its own so the node never waits on it.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // The line is captured by value because the reader overwrites its own copy with the
            // next getline.
            asio::post(io, [&inbox, line] {
                inbox.lines.push_back(line);
                inbox.signal.notify();
            });
        }
        // Reached at end of input. It is posted after the lines read before it, so closing does
        // not overtake them.
        asio::post(io, [&inbox] {
            inbox.closed = true;
            inbox.signal.notify();
        });
    });
    reader.detach();
    io.run();
    // The reader may still sit in getline; the process ends under it.
    std::fflush(nullptr);
    // Skips the destructors on purpose of the detached reader: it still refers to io and inbox,
    // and destroying them under it could let a late line be posted to a dead context.
    std::_Exit(rc);
}

int run_inspect(const Args& a) {
    if (a.positional.empty()) throw Usage("inspect needs ticket TEXT, state or engine");
    if (a.positional[0] == "ticket") {
        if (a.positional.size() != 2) throw Usage("inspect ticket needs the ticket");
        say(base::to_compact(inspect_ticket(a.positional[1])));
        return 0;
    }
    if (a.positional[0] == "engine") {
        if (!a.has("--data")) throw Usage("inspect engine needs --data");
        // Needs no key and starts no node, since the files are decoded as they lie on disk.
        say(base::to_compact(inspect_engine(a.one("--data"))));
        return 0;
    }
    // Catches two mistakes with one message: an unknown first word, and "state" without --data.
    if (a.positional[0] != "state" || !a.has("--data")) throw Usage("inspect state needs --data");
    asio::io_context io;
    auto pool = std::make_shared<base::rt::WorkerPool>(1);
    // Starts as failure and is cleared only once the result has been printed, so the error path
    // has nothing to set.
    int rc = 1;
    const fs::path data = a.one("--data");
    const auto dek = store_key(a);
    const auto member = member_key(data, dek);
    // inspect_state takes its path and keys by reference and does its work during io.run(), so
    // data, dek and member must be locals that live until that call returns. Temporaries in their
    // place would dangle.
    asio::co_spawn(io, inspect_state(io, pool, data, dek, member), [&](std::exception_ptr e, Json out) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                std::cerr << "norvex-p2p-harness: " << x.what() << "\n";
            }
            return;
        }
        say(base::to_compact(out));
        rc = 0;
    });
    io.run();
    return rc;
}

}  // namespace norvex::harness
