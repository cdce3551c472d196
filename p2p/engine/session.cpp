#include "p2p/engine/session.hpp"

#include <deque>
#include <exception>
#include <iostream>
#include <set>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/codec/record.hpp"
#include "base/codec/utf8.hpp"
#include "base/crypto/blake3.hpp"
#include "base/text.hpp"
#include "mintrel/engine.hpp"
#include "net/core/deadline.hpp"
#include "net/core/watch.hpp"
#include "p2p/auth/member_codes.hpp"
#include "p2p/engine/blobs.hpp"
#include "p2p/engine/commits.hpp"
#include "p2p/engine/core.hpp"
#include "p2p/engine/driver.hpp"
#include "p2p/engine/frame_buffer.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/node/binding.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace {

using base::as_text;
// Why a payload did not decode, as the engine's codec words it.
P2pError decode_failure(const sorvane::DecodeError& e) { return P2pError(e.text()); }

sorvane::WireMessage decode_or_context(std::span<const std::uint8_t> payload, const char* context) {
    auto decoded = sorvane::decode_message(sorvane::ByteView(payload.data(), payload.size()));
    if (!decoded) throw P2pError::context(context, decode_failure(decoded.error()));
    return std::move(decoded).value();
}

// A document scope for the live engine: while a session runs, its peer may use that document
// with the access its member holds, and nothing else. Let go when the session ends.
class ScopedGrant {
public:
    ScopedGrant(PeerGrants& grants, std::string peer, const sorvane::DocumentId& doc, PeerGrants::Level level)
        : grants_(grants), peer_(std::move(peer)), doc_(doc) {
        grants_.admit(peer_, doc_, level);
    }
    ~ScopedGrant() { grants_.withdraw(peer_, doc_); }
    ScopedGrant(const ScopedGrant&) = delete;
    ScopedGrant& operator=(const ScopedGrant&) = delete;

private:
    PeerGrants& grants_;
    std::string peer_;
    sorvane::DocumentId doc_;
};

// Records the peer's member id and writes registry.bin when that is news; a failed write only
// costs a line.
asio::awaitable<void> record_peer(EngineNode& node, const net::NodeId& remote, const MemberId& member) {
    // A peer met again under the same member is already in the map that registry.bin was read
    // from or written with: rewriting the file would change no byte of it.
    if (node.peer_member(remote) == member) co_return;
    node.record_peer_member(remote, member);
    std::exception_ptr failure;
    try {
        auto held = co_await lock_engine(node);
        co_await persist_registry(node, std::move(held));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::cerr << "sorvane: persisting peer map: " << P2pError::from(failure).what() << '\n';
}

// Work begun now and waited for later, on the executor; it runs to its end even when nobody
// waits for it any more.
class Background {
public:
    static std::shared_ptr<Background> start(const asio::any_io_executor& ex, std::function<asio::awaitable<void>()> work) {
        auto self = std::make_shared<Background>(ex);
        asio::co_spawn(
            ex,
            [self, work = std::move(work)]() -> asio::awaitable<void> {
                try {
                    co_await work();
                } catch (...) {
                    self->failure_ = std::current_exception();
                }
                self->done_.send(true);
            },
            asio::detached);
        return self;
    }
    explicit Background(const asio::any_io_executor& ex) : done_(ex, false) {}
    // Throws what the work threw.
    asio::awaitable<void> wait() {
        co_await done_.wait_for([](bool done) { return done; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    net::Watch<bool> done_;
    std::exception_ptr failure_;
};

// The later of two durability tickets (generations grow; a ticket without a writer is nothing).
void keep_latest(KvTicket& kept, KvTicket next) {
    if (!next.writer) return;
    if (!kept.writer || next.generation >= kept.generation) kept = std::move(next);
}

// At most this many of the peer's frames go into one engine run. A member far behind and its
// host each answer hundreds of frames a round; in runs of this size, each side's answers go out
// while it takes in the rest, so the other side works on them meanwhile instead of waiting for
// the whole round.
constexpr std::size_t kFramesPerDrive = 64;

// The initiator's engine frames within what the responder reads, and the answers still due.
class FrameBudget {
public:
    explicit FrameBudget(std::uint64_t frames) : left_(frames) {}

    // Sends what fits; once something did not, nothing more is sent.
    asio::awaitable<void> send(net::SendStream& stream, const std::string& peer,
                               const std::vector<sorvane::Envelope>& envelopes) {
        std::size_t fits = envelopes.size();
        if (spent_ || fits > left_) {
            fits = spent_ ? 0 : static_cast<std::size_t>(left_);
            spent_ = true;
        }
        std::span<const sorvane::Envelope> now(envelopes.data(), fits);
        for (const auto& env : now) {
            const auto* rpc = std::get_if<sorvane::RequestMessage>(&env.message);
            if (rpc) awaiting_.insert(rpc->id);
        }
        left_ -= fits;
        co_await send_outgoing_messages(stream, peer, now);
    }
    void answered(const sorvane::WireMessage& msg) {
        const auto* rpc = std::get_if<sorvane::RpcMessage>(&msg);
        if (!rpc) return;
        if (const auto* resp = std::get_if<sorvane::ResponseMessage>(rpc)) awaiting_.erase(resp->id);
    }
    // Held something back, and nothing that was sent waits for its answer.
    bool exhausted() const { return spent_ && awaiting_.empty(); }

private:
    std::uint64_t left_;
    bool spent_ = false;
    std::unordered_set<sorvane::RequestId, sorvane::IdHash> awaiting_;
};

}  // namespace

// ---- frames ----

asio::awaitable<void> send_session_frame(net::SendStream& send, std::uint8_t tag, std::span<const std::uint8_t> payload) {
    Bytes body;
    body.reserve(payload.size() + 1);
    body.push_back(tag);
    body.insert(body.end(), payload.begin(), payload.end());
    co_await write_frame(send, body);
}

asio::awaitable<std::optional<SessionFrame>> read_session_frame(net::RecvStream& recv, std::chrono::milliseconds timeout) {
    auto body = co_await read_frame_timed(recv, kSessionFrameCap, timeout);
    if (!body) co_return std::nullopt;
    SessionFrame f;
    f.tag = (*body)[0];
    f.payload.assign(body->begin() + 1, body->end());
    co_return f;
}

asio::awaitable<Bytes> expect_session_frame(net::RecvStream& recv, std::uint8_t tag, std::chrono::milliseconds timeout) {
    auto f = co_await read_session_frame(recv, timeout);
    if (!f) throw P2pError("peer ended the session early");
    if (f->tag != tag) throw P2pError(fmt::format("expected frame tag {}, peer sent {}", tag, f->tag));
    co_return std::move(f->payload);
}

namespace {

// The body holds the tag byte in front of the payload. A body no session frame may have at all
// fails as any frame read does.
std::string oversized_preamble_text(std::uint64_t body_length) {
    if (body_length > kSessionFrameCap) return fmt::format("peer sent oversized frame ({} bytes)", body_length);
    return fmt::format("oversized mintrel preamble frame ({} bytes)", body_length - 1);
}

}  // namespace

asio::awaitable<Bytes> read_preamble_frame(net::RecvStream& recv, std::chrono::milliseconds timeout,
                                           std::uint64_t cap) {
    // The cap applies to the announced length: a peer's oversized frame is refused before any of
    // it is buffered.
    auto body = co_await read_frame_timed(recv, cap + 1, timeout, &oversized_preamble_text);
    if (!body) throw P2pError("peer ended the session early");
    const std::uint8_t tag = (*body)[0];
    if (tag != kPreambleFrameTag) {
        throw P2pError(fmt::format("expected frame tag {}, peer sent {}", kPreambleFrameTag, tag));
    }
    body->erase(body->begin());
    co_return std::move(*body);
}

void check_hello_peer_id(const std::string& claimed, const net::NodeId& remote) {
    const auto hex = remote.hex();
    if (claimed != hex) {
        throw P2pError(fmt::format("sorvane hello peer id {} does not match connection remote {}", claimed, hex));
    }
}

asio::awaitable<void> send_outgoing_messages(net::SendStream& send, const std::string& peer,
                                             std::span<const sorvane::Envelope> envelopes) {
    for (const auto& env : envelopes) {
        if (env.recipient != peer) {
            throw P2pError(fmt::format("sorvane addressed {} on a connection to {}", env.recipient, peer));
        }
        auto bytes = sorvane::encode_message(sorvane::WireMessage(env.message));
        co_await send_session_frame(send, kEngineFrameTag, bytes);
    }
}

bool is_upload_blob_request(std::span<const std::uint8_t> payload) {
    return payload.size() >= 19 && payload[0] == 2 && payload[1] == 0 && payload[18] == 3;
}

// ---- preamble ----

CheckedHello check_contact_card_binding(std::span<const std::uint8_t> hello, const net::NodeId& remote) {
    std::optional<DeviceBinding::Hello> decoded;
    try {
        decoded.emplace(DeviceBinding::decode(hello));
    } catch (const std::exception& e) {
        throw P2pError(std::string("malformed preamble hello: ") + e.what());
    }
    verify_device_binding(decoded->binding);
    const auto bound = binding_node_id(decoded->binding);
    if (!(bound == remote)) {
        throw P2pError(fmt::format("device binding endpoint {} does not match connection remote {}", bound.hex(),
                                   remote.hex()));
    }
    // The card is compared before anything takes it in: a card of another member never
    // reaches the membership engine.
    std::optional<mintrel::ContactCard> card;
    try {
        base::codec::RecordReader r(decoded->contact_card);
        card.emplace(mintrel::read_key_op(r));
    } catch (const std::exception& e) {
        throw P2pError(std::string("malformed contact card: ") + e.what());
    }
    if (card->issuer().bytes != decoded->binding.member_key) {
        throw P2pError("contact card member does not match device binding");
    }
    return CheckedHello{decoded->binding.member_key, std::move(decoded->contact_card)};
}

asio::awaitable<Bytes> events_for_peer(std::shared_ptr<MembershipAuth> auth, MemberId member) {
    const auto id = parse_member_id(member);
    auto collect = [id](mintrel::Mintrel& m) {
        auto agent = m.get_agent(mintrel::Identifier{id});
        if (!agent) throw P2pError("unknown member; exchange contact cards first");
        auto events = m.static_events_for_agent(*agent);
        std::vector<mintrel::StaticEvent> list;
        list.reserve(events.size());
        for (auto& [digest, event] : events) list.push_back(std::move(event));
        try {
            base::codec::RecordWriter w;
            mintrel::write_static_events(w, list);
            return w.take();
        } catch (const std::exception& e) {
            throw P2pError(std::string("encoding events: ") + e.what());
        }
    };
    co_return co_await auth->with_engine(std::move(collect));
}

asio::awaitable<IngestCounts> ingest_preamble_events(std::shared_ptr<MembershipAuth> auth, Bytes payload) {
    IngestCounts counts;
    std::exception_ptr failure;
    // The peer sends all its events every session, nearly all of them applied here the session
    // before: only the others go to the engine, and nothing at all (nor a save) when there are
    // none and nothing waits that they might free. A payload of exactly the bytes of one whose
    // events were all applied is not even decoded again.
    using Digest = std::array<std::uint8_t, 32>;
    struct Step {
        bool malformed = false;
        std::size_t received = 0;
        bool ran = false;
        std::vector<Digest> applied;
        std::size_t fresh = 0;
        std::size_t stuck = 0;
        std::size_t rejected = 0;
    };
    const auto payload_digest = base::crypto::blake3(payload);
    auto remember_payload = [auth, payload_digest](std::size_t received) {
        auto& memo = auth->applied_payloads;
        if (!memo.contains(payload_digest) && memo.size() >= MembershipAuth::kMaxAppliedPayloads) memo.clear();
        memo.insert_or_assign(payload_digest, received);
    };
    auto ingest = [auth, payload_digest, remember_payload, bytes = std::move(payload)](mintrel::Mintrel& m) {
        Step step;
        std::vector<mintrel::StaticEvent> evs;
        if (auto known = auth->applied_payloads.find(payload_digest); known != auth->applied_payloads.end()) {
            step.received = known->second;
        } else {
            try {
                base::codec::RecordReader r(bytes);
                evs = mintrel::read_static_events(r);
            } catch (const std::exception&) {
                step.malformed = true;
                return step;
            }
            // More events than the engine keeps waiting would push out what already waits.
            if (evs.size() > mintrel::Mintrel::kMaxPendingEvents) {
                step.malformed = true;
                return step;
            }
            step.received = evs.size();
        }
        std::vector<mintrel::StaticEvent> fresh;
        std::vector<Digest> digests;
        for (auto& e : evs) {
            auto d = e.digest().raw;
            if (auth->applied_events.contains(d)) continue;
            digests.push_back(d);
            fresh.push_back(std::move(e));
        }
        step.fresh = fresh.size();
        if (fresh.empty() && !evs.empty()) remember_payload(step.received);
        if (fresh.empty() && m.pending_events().empty()) return step;
        step.ran = true;
        auto r = m.ingest_unsorted_static_events(std::move(fresh));
        std::set<Digest> not_applied;
        for (const auto& e : r.stuck) not_applied.insert(e.digest().raw);
        for (const auto& e : r.rejected) not_applied.insert(e.event.digest().raw);
        for (const auto& d : digests) {
            if (!not_applied.contains(d)) step.applied.push_back(d);
        }
        step.stuck = r.stuck.size();
        step.rejected = r.rejected.size();
        return step;
    };
    try {
        auto step = co_await auth->with_engine(std::move(ingest));
        counts.malformed = step.malformed;
        counts.received = step.malformed ? 0 : step.received;
        counts.stuck = step.stuck;
        counts.rejected = step.rejected;
        if (step.ran) {
            co_await save_membership_state(auth);
            // Only once saved: events whose save failed are applied and saved again when
            // they next arrive.
            const bool all_applied = step.fresh > 0 && step.applied.size() == step.fresh;
            auto remember = [auth, remember_payload, all_applied, received = step.received,
                             applied = std::move(step.applied)](mintrel::Mintrel&) {
                auth->applied_events.insert(applied.begin(), applied.end());
                if (all_applied) remember_payload(received);
            };
            co_await auth->with_engine(std::move(remember));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (counts.malformed || counts.stuck || counts.rejected || failure) {
        std::cerr << "sorvane: preamble events: " << counts.received << " received, " << counts.stuck << " stuck, "
                  << counts.rejected << " rejected" << (counts.malformed ? ", payload malformed" : "");
        if (failure) std::cerr << ", not saved: " << P2pError::from(failure).what();
        std::cerr << '\n';
    }
    co_return counts;
}

asio::awaitable<std::optional<MemberId>> exchange_membership_preamble(EngineNode& node, net::BiStream& stream,
                                                                      const net::NodeId& remote, bool speak_first,
                                                                      const SessionOptions& options,
                                                                      PreambleAdmission admit) {
    Bytes card;
    try {
        card = co_await local_contact_card_bytes(node.membership);
    } catch (const std::exception& e) {
        throw P2pError(std::string("encoding contact card: ") + e.what());
    }
    Bytes hello;
    try {
        hello = encode_preamble_hello(node.binding, card);
    } catch (const std::exception& e) {
        throw P2pError(std::string("encoding preamble hello: ") + e.what());
    }

    if (speak_first) co_await send_session_frame(stream.send, kPreambleFrameTag, hello);
    auto peer_hello = co_await read_preamble_frame(stream.recv, options.frame_timeout, kPreambleHelloCap);
    auto checked = check_contact_card_binding(peer_hello, remote);
    if (admit && !co_await admit(checked.member)) co_return std::nullopt;
    co_await receive_contact_card_bytes(node.membership, checked.card);
    if (!speak_first) co_await send_session_frame(stream.send, kPreambleFrameTag, hello);

    Bytes peer_events;
    if (speak_first) {
        auto mine = co_await events_for_peer(node.membership, checked.member);
        co_await send_session_frame(stream.send, kPreambleFrameTag, mine);
        peer_events = co_await read_preamble_frame(stream.recv, options.frame_timeout);
    } else {
        peer_events = co_await read_preamble_frame(stream.recv, options.frame_timeout);
        auto mine = co_await events_for_peer(node.membership, checked.member);
        co_await send_session_frame(stream.send, kPreambleFrameTag, mine);
    }
    co_await ingest_preamble_events(node.membership, std::move(peer_events));
    co_return checked.member;
}

// ---- the initiator ----

namespace {

// What the initiator's engine runs of the document sync gave.
struct StoryRun {
    std::vector<std::vector<sorvane::Envelope>> out;  // per event driven, in order
    std::optional<sorvane::StoryResult> result;       // the story's, once it finished
};

// The events in order, each its own drive, stopping once the story has finished; all in one
// engine run.
asio::awaitable<StoryRun> drive_story(EngineNode& node, sorvane::DocumentId engine_doc, std::uint64_t story_id,
                                      std::vector<sorvane::Event> events, KvTicket& durable) {
    auto held = co_await lock_engine(node);
    auto job = [evs = std::move(events), engine_doc, story_id](EngineCore& core) mutable {
        StoryRun r;
        for (auto& ev : evs) {
            r.out.push_back(drive_engine(core, std::move(ev), DocScope(engine_doc)));
            if (auto it = core.completed_stories.find(story_id); it != core.completed_stories.end()) {
                r.result = std::move(it->second);
                core.completed_stories.erase(it);
                break;
            }
        }
        return r;
    };
    KvTicket ticket;
    auto out = co_await with_core(node, held, std::move(job), &ticket);
    keep_latest(durable, std::move(ticket));
    co_return out;
}

// Nothing more will answer this sync: it ends in the engine, and whatever it stored stays
// (published with the drive that stored it).
asio::awaitable<void> end_story(EngineNode& node, std::uint64_t story_id) {
    auto held = co_await lock_engine(node);
    auto drop = [story_id](EngineCore& core) {
        core.engine->abandon_story(story_id);
        core.completed_stories.erase(story_id);
    };
    co_await with_core(node, held, std::move(drop));
}

}  // namespace

asio::awaitable<StartedDocSync> start_doc_sync(EngineNode& node, std::string peer, sorvane::DocumentId engine_doc) {
    auto story = sorvane::sync_doc(peer, engine_doc);
    StartedDocSync started;
    started.story = story.first;
    started.peer = std::move(peer);
    std::vector<sorvane::Event> first;
    first.push_back(std::move(story.second));
    std::exception_ptr failure;
    try {
        auto run = co_await drive_story(node, engine_doc, started.story, std::move(first), started.durable);
        started.out = std::move(run.out);
        started.result = std::move(run.result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await abandon_doc_sync(node, started, "that failed");
        std::rethrow_exception(failure);
    }
    co_return started;
}

asio::awaitable<void> abandon_doc_sync(EngineNode& node, const StartedDocSync& started, std::string_view why) {
    if (started.result) co_return;
    try {
        co_await end_story(node, started.story);
    } catch (const std::exception& e) {
        // The caller has its own failure, or none, to report: this one is only told.
        std::cerr << "sorvane: ending a sync " << why << ": " << e.what() << '\n';
    }
}

struct StartingDocSync::State {
    std::shared_ptr<Background> work;
    std::optional<StartedDocSync> started;
    bool taken = false;
};

StartingDocSync::StartingDocSync(std::string peer, std::shared_ptr<State> state)
    : peer_(std::move(peer)), state_(std::move(state)) {}

std::shared_ptr<StartingDocSync> StartingDocSync::begin(EngineNode& node, std::string peer,
                                                        sorvane::DocumentId engine_doc) {
    auto state = std::make_shared<State>();
    auto work = [&node, state, peer, engine_doc]() -> asio::awaitable<void> {
        state->started = co_await start_doc_sync(node, peer, engine_doc);
    };
    state->work = Background::start(node.executor, std::move(work));
    return std::make_shared<StartingDocSync>(std::move(peer), std::move(state));
}

std::shared_ptr<StartingDocSync> StartingDocSync::ready(StartedDocSync started) {
    auto state = std::make_shared<State>();
    auto peer = started.peer;
    state->started = std::move(started);
    return std::make_shared<StartingDocSync>(std::move(peer), std::move(state));
}

asio::awaitable<StartedDocSync> StartingDocSync::take() {
    if (state_->taken) throw P2pError("a started document sync was taken twice");
    state_->taken = true;
    if (state_->work) co_await state_->work->wait();
    co_return std::move(*state_->started);
}

asio::awaitable<void> StartingDocSync::abandon(EngineNode& node, std::string_view why) {
    if (state_->taken) co_return;
    state_->taken = true;
    if (state_->work) {
        std::exception_ptr failure;
        try {
            co_await state_->work->wait();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // start_doc_sync ended the story when it failed; the caller has its own fate to
            // report, so this one is only told.
            std::cerr << "sorvane: starting a sync " << why << ": " << P2pError::from(failure).what() << '\n';
            co_return;
        }
    }
    co_await abandon_doc_sync(node, *state_->started, why);
}

asio::awaitable<SessionOutcome> run_sorvane_session(EngineNode& node, std::shared_ptr<net::Connection> conn,
                                                    std::string project_id, sorvane::DocumentId engine_doc,
                                                    bool sync_doc, SessionOptions options,
                                                    WhileWriting while_writing,
                                                    std::shared_ptr<StartingDocSync> starting) {
    const auto remote = conn->remote_node_id();
    const auto peer = remote.hex();
    if (starting && (!sync_doc || starting->peer() != peer)) {
        co_await starting->abandon(node, "begun for another peer");
        starting.reset();
    }
    net::BiStream stream;
    std::optional<ScopedGrant> grant;
    std::optional<sorvane::PeerPair> peers;
    std::exception_ptr failure;
    try {
        try {
            stream = co_await conn->open_bi();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw P2pError::context("opening sorvane stream", failure);

        const Bytes id_bytes(project_id.begin(), project_id.end());
        co_await write_frame(stream.send, id_bytes);
        auto member = co_await exchange_membership_preamble(node, stream, remote, true, options);
        co_await record_peer(node, remote, *member);

        // The host may serve this side what the project holds, and store what it sends for it.
        grant.emplace(node.grants, peer, engine_doc, PeerGrants::Level::Write);

        const auto hello = sorvane::encode_message(sorvane::WireMessage(sorvane::Hello{node.peer_id}));
        co_await send_session_frame(stream.send, kEngineFrameTag, hello);
        auto reply_bytes = co_await expect_session_frame(stream.recv, kEngineFrameTag, options.frame_timeout);
        auto reply = decode_or_context(reply_bytes, "decoding handshake reply");
        auto outcome = sorvane::handle_hello(node.peer_id, reply);
        if (!outcome) throw P2pError::context("sorvane handshake", P2pError(sorvane::UnexpectedMessage::text));
        if (outcome->reply) throw P2pError("sorvane handshake did not finish in one round trip");
        check_hello_peer_id(outcome->peers.remote, remote);
        peers = sorvane::PeerPair{node.peer_id, outcome->peers.remote};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (starting) co_await starting->abandon(node, "whose session failed");
        std::rethrow_exception(failure);
    }

    KvTicket durable;
    SessionOutcome ended;
    FrameBuffer frames(stream.recv, options.frame_timeout);
    // Frames read but not used yet (none: the end marker), and those the story ended before.
    std::deque<std::optional<SessionFrame>> unused;
    if (sync_doc) {
        std::uint64_t story_id = 0;
        std::optional<sorvane::Event> first_event;
        // Its first run went on beside the opening above; a start that failed ended its story.
        std::optional<StartedDocSync> started;
        if (starting) started = co_await starting->take();
        if (started) {
            story_id = started->story;
        } else {
            auto story = sorvane::sync_doc(peer, engine_doc);
            story_id = story.first;
            first_event = std::move(story.second);
        }
        auto drive = [&node, engine_doc, story_id, &durable](std::vector<sorvane::Event> events) {
            return drive_story(node, engine_doc, story_id, std::move(events), durable);
        };
        // The responder reads the end marker too.
        FrameBudget budget(options.frame_limit > 0 ? options.frame_limit - 1 : 0);
        bool finished = false;
        try {
            StoryRun run;
            if (started) {
                run.out = std::move(started->out);
                run.result = std::move(started->result);
                keep_latest(durable, std::move(started->durable));
            } else {
                std::vector<sorvane::Event> first;
                first.push_back(std::move(*first_event));
                run = co_await drive(std::move(first));
            }
            std::uint64_t rounds = 0;
            for (;;) {
                for (const auto& out : run.out) co_await budget.send(stream.send, peer, out);
                if (run.result) {
                    finished = true;
                    if (!std::holds_alternative<sorvane::DocSynced>(*run.result)) {
                        throw P2pError("unexpected story result for sync_doc");
                    }
                    break;
                }
                if (budget.exhausted()) break;
                // Every frame that has arrived is a round of its own, taken in order until one
                // fails; the ones before it are driven and answered first, kFramesPerDrive to an
                // engine run.
                if (unused.empty()) {
                    for (auto& f : co_await frames.next_batch()) unused.push_back(std::move(f));
                }
                std::vector<sorvane::Event> events;
                std::exception_ptr bad;
                for (auto& item : unused) {
                    if (events.size() == kFramesPerDrive) break;
                    try {
                        if (rounds + events.size() + 1 > options.frame_limit) {
                            throw P2pError(
                                fmt::format("sorvane sync did not converge within {} rounds", options.frame_limit));
                        }
                        if (!item) throw P2pError("peer ended the session early");
                        auto& f = *item;
                        if (f.tag != kEngineFrameTag) {
                            throw P2pError(fmt::format("expected frame tag {}, peer sent {}", +kEngineFrameTag, f.tag));
                        }
                        auto msg = decode_or_context(f.payload, "decoding sorvane message");
                        // The decoded message is all the drive needs: a long history's summary
                        // is not held twice meanwhile.
                        Bytes().swap(f.payload);
                        budget.answered(msg);
                        auto env = sorvane::make_rpc_envelope(*peers, std::move(msg));
                        if (!env) {
                            throw P2pError::context("routing sorvane message", P2pError(sorvane::UnexpectedMessage::text));
                        }
                        env->recipient = node.peer_id;
                        events.push_back(sorvane::incoming(std::move(*env)));
                    } catch (...) {
                        bad = std::current_exception();
                        break;
                    }
                }
                if (events.empty() && bad) std::rethrow_exception(bad);
                run = co_await drive(std::move(events));
                // The frames the story ended before stay unread, as far as the session goes: the
                // peer answers for them at the end of the session.
                rounds += run.out.size();
                unused.erase(unused.begin(), unused.begin() + static_cast<std::ptrdiff_t>(run.out.size()));
                if (bad && !run.result) {
                    for (const auto& out : run.out) co_await budget.send(stream.send, peer, out);
                    std::rethrow_exception(bad);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!finished) {
            try {
                co_await end_story(node, story_id);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        ended.cut_short = !finished;
    }

    // kv.bin is written while the responder finishes its side.
    start_durable(durable);
    co_await write_frame(stream.send, {});
    std::optional<SessionFrame> ack;
    if (!unused.empty()) {
        ack = std::move(unused.front());
    } else {
        ack = co_await frames.next();
    }
    if (ack) throw P2pError("expected end-of-session ack");
    // The write started above; what needs no file on disk overlaps it rather than following it.
    if (while_writing) {
        try {
            co_await while_writing();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // What this side stored must be on disk before the session counts as done.
    co_await wait_durable(durable);
    if (failure) std::rethrow_exception(failure);
    co_return ended;
}

// ---- the responder ----

namespace {

// Everything one served session needs besides the stream.
struct Served {
    std::string project_id;
    sorvane::DocumentId engine_doc;
    bool refresh_failed = false;
    std::optional<mintrel::Access> access;
    // A Read member's engine: copies of the store, with its own grants.
    std::unique_ptr<PeerGrants> reader_grants;
    std::unique_ptr<EngineCore> reader;
};

}  // namespace

asio::awaitable<void> serve_sorvane_session(std::shared_ptr<EngineNode> node_ptr, std::shared_ptr<net::Connection> conn,
                                            SessionOptions options) {
    EngineNode& node = *node_ptr;
    const auto remote = conn->remote_node_id();
    const auto peer = remote.hex();
    auto stream = co_await conn->accept_bi();
    auto first = co_await read_frame_timed(stream.recv, kSmallFrameCap, options.frame_timeout);
    if (!first) throw P2pError("initiator sent empty project id");
    if (auto bad = base::codec::find_utf8_error(*first)) throw P2pError(bad->text());

    Served s;
    s.project_id = std::string(as_text(*first));
    {
        auto held = co_await lock_engine(node);
        auto look = [id = s.project_id](EngineCore& core) -> std::optional<std::pair<sorvane::DocumentId, bool>> {
            auto it = core.registry.find(id);
            if (it == core.registry.end()) return std::nullopt;
            return std::pair(it->second.engine_doc, it->second.refresh_failed);
        };
        auto found = co_await with_core(node, held, std::move(look));
        if (!found) {
            refuse_peer(*conn);
            co_return;
        }
        s.engine_doc = found->first;
        s.refresh_failed = found->second;
    }

    // Admission comes before anything of the peer is taken in and before this side says
    // anything: only a member with Read or more goes on.
    PreambleAdmission admit = [&node, &s](const MemberId& member) -> asio::awaitable<bool> {
        s.access = co_await check_member_access(node.membership, s.project_id, member);
        co_return s.access && *s.access != mintrel::Access::Relay;
    };
    auto member = co_await exchange_membership_preamble(node, stream, remote, false, options, std::move(admit));
    if (!member) {
        refuse_peer(*conn);
        co_return;
    }
    conn->mark_admitted();
    const bool live = *s.access != mintrel::Access::Read;

    // The engine takes in this side's own edits while the handshake runs: the peer can ask for
    // nothing before it, and the flush must follow the preamble, whose events may admit readers
    // that the flush seals again for.
    std::shared_ptr<Background> flush;
    if (!s.refresh_failed) {
        flush = Background::start(node.executor, [node_ptr, id = s.project_id]() -> asio::awaitable<void> {
            co_await add_commits_to_doc(*node_ptr, id);
        });
    }

    if (!live) {
        // A reader is served from a copy, which must hold the flush.
        if (flush) {
            co_await flush->wait();
            flush.reset();
        }
        s.reader_grants = std::make_unique<PeerGrants>();
        // Write inside the copy only: the reader's engine hands back records it derived, and a
        // refusal would fail every reader's sync. The copy and all it takes in end with the
        // session.
        s.reader_grants->admit(peer, s.engine_doc, PeerGrants::Level::Write);
        auto held = co_await lock_engine(node);
        auto copy = [](EngineCore& core) {
            auto out = std::make_unique<EngineCore>();
            out->store = core.store;
            out->blob_docs = core.blob_docs;
            return out;
        };
        s.reader = co_await with_core(node, held, std::move(copy));
        s.reader->engine = make_node_engine(node.peer_id, *s.reader_grants, *s.reader);
    }
    std::optional<ScopedGrant> grant;
    if (live) grant.emplace(node.grants, peer, s.engine_doc, PeerGrants::Level::Write);

    co_await record_peer(node, remote, *member);

    auto hello_bytes = co_await expect_session_frame(stream.recv, kEngineFrameTag, options.frame_timeout);
    auto hello = decode_or_context(hello_bytes, "decoding handshake hello");
    auto outcome = sorvane::handle_hello(node.peer_id, hello);
    if (!outcome) throw P2pError::context("sorvane handshake", P2pError(sorvane::UnexpectedMessage::text));
    if (!outcome->reply) throw P2pError("sorvane handshake did not finish on hello");
    check_hello_peer_id(outcome->peers.remote, remote);
    const sorvane::PeerPair peers{node.peer_id, outcome->peers.remote};
    co_await send_session_frame(stream.send, kEngineFrameTag, sorvane::encode_message(*outcome->reply));
    // The engine holds every local change before the peer can ask for anything.
    if (flush) co_await flush->wait();

    KvTicket durable;
    // Whether the peer's frames stored anything here: only then has the document something of
    // the session's to take in.
    auto took_in = std::make_shared<bool>(false);
    FrameBuffer reader(stream.recv, options.frame_timeout);
    std::uint64_t frames = 0;
    for (bool ended = false; !ended;) {
        // Every frame that has arrived, in order, up to the first that fails: those before it
        // are driven (kFramesPerDrive to an engine run, each run answered as it ends) and
        // answered before the failure ends the session.
        auto batch = co_await reader.next_batch();
        std::vector<sorvane::Event> events;
        std::exception_ptr bad;
        for (auto& f : batch) {
            try {
                if (frames >= options.frame_limit) {
                    throw P2pError(fmt::format("sorvane session exceeded {} frames without ending", options.frame_limit));
                }
                ++frames;
                if (!f) {
                    ended = true;
                    break;
                }
                if (f->tag != kEngineFrameTag) throw P2pError(fmt::format("unexpected frame tag {} mid-session", f->tag));
                if (is_upload_blob_request(f->payload)) throw P2pError("peer sent an UploadBlob request (unsupported)");
                auto decoded = sorvane::decode_message(sorvane::ByteView(f->payload.data(), f->payload.size()));
                if (!decoded) throw decode_failure(decoded.error());
                Bytes().swap(f->payload);
                auto env = sorvane::make_rpc_envelope(peers, std::move(decoded).value());
                if (!env) throw P2pError(sorvane::UnexpectedMessage::text);
                env->recipient = node.peer_id;
                events.push_back(sorvane::incoming(std::move(*env)));
            } catch (...) {
                bad = std::current_exception();
                break;
            }
        }
        auto run = [doc = s.engine_doc](EngineCore& core, std::vector<sorvane::Event> evs) {
            std::vector<sorvane::Envelope> all;
            for (auto& ev : evs) {
                auto more = drive_engine(core, std::move(ev), DocScope(doc));
                all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            }
            return all;
        };
        for (std::size_t from = 0; from < events.size(); from += kFramesPerDrive) {
            const std::size_t to = std::min(events.size(), from + kFramesPerDrive);
            std::vector<sorvane::Event> chunk(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(from)),
                                              std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(to)));
            std::vector<sorvane::Envelope> out;
            if (live) {
                auto held = co_await lock_engine(node);
                auto job = [run, evs = std::move(chunk), took_in](EngineCore& core) mutable {
                    const auto before = core.stored;
                    auto sent = run(core, std::move(evs));
                    if (core.stored != before) *took_in = true;
                    return sent;
                };
                KvTicket ticket;
                out = co_await with_core(node, held, std::move(job), &ticket);
                keep_latest(durable, std::move(ticket));
            } else {
                auto job = [run, reader_core = s.reader.get(), evs = std::move(chunk)]() mutable {
                    return run(*reader_core, std::move(evs));
                };
                out = co_await run_blocking(*node.pool, std::move(job));
            }
            co_await send_outgoing_messages(stream.send, peer, out);
        }
        if (bad) std::rethrow_exception(bad);
    }

    // A session that stored nothing leaves the document nothing to take in: this side's own
    // edits, which the flush handed to the engine, came from the document. Refreshing anyway
    // would read back the whole history after every local edit, while the peer waits for the
    // acknowledgement. A refresh that failed before is tried again all the same.
    if (live) {
        start_durable(durable);
        std::size_t applied = 0;
        if (*took_in || s.refresh_failed) applied = (co_await refresh_project_doc(node, s.project_id)).applied;
        // The acknowledgement promises the peer that what it sent is kept, whatever the drives
        // counted as stored.
        co_await wait_durable(durable);
        if (applied > 0) node.peer_changes_stored(s.project_id);
    }
    co_await write_frame(stream.send, {});
    auto closed = conn->closed();
    co_await net::within(options.close_wait, std::move(closed));
}

asio::awaitable<void> SorvaneProtocol::accept(std::shared_ptr<net::Connection> conn) {
    co_await serve_sorvane_session(node_, std::move(conn), options_);
}

net::RouterBuilder register_sorvane_protocol(net::RouterBuilder builder, std::shared_ptr<EngineNode> node,
                                             SessionOptions options) {
    return std::move(builder).accept(std::string(kSorvaneAlpn), std::make_shared<SorvaneProtocol>(std::move(node), options));
}

net::RouterBuilder register_engine_protocols(net::RouterBuilder builder, std::shared_ptr<EngineNode> node) {
    auto with_sessions = register_sorvane_protocol(std::move(builder), node);
    return register_blob_protocol(std::move(with_sessions), std::move(node));
}

}  // namespace norvex::p2p
