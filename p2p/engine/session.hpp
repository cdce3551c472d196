#pragma once

// A sync-engine session: one bidirectional stream under "norvex/sorvane/0" that brings one
// end-to-end-encrypted project up to date between a member (the initiator) and a device that
// has the project registered, normally its host (the responder). In order: the project id, the
// membership preamble (each side proves its node and member keys belong together, shows its
// contact card and hands over the membership events the other may see), the engine handshake,
// the engine's rounds for the project's document when asked, and the end marker answered by
// the end marker.
//
// The responder admits a peer before it takes anything in: the peer's binding must match the
// connection and its card the binding, and its member must hold at least Read in the project.
// Everyone else meets the refusal (application close code 1, "refused") with nothing of theirs
// ingested, saved, flushed or answered. Read members are served from a private copy of the
// engine, so nothing they send reaches the project.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/core/endpoint.hpp"
#include "net/core/router.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/node/frames.hpp"
#include "sorvane/messages.hpp"
#include "sorvane/stories.hpp"

namespace norvex::p2p {

inline constexpr std::string_view kSorvaneAlpn = "norvex/sorvane/0";

enum SessionTag : std::uint8_t { kEngineFrameTag = 0, kPreambleFrameTag = 1 };

// The largest preamble payload (the frame body without its tag), inclusive.
inline constexpr std::uint64_t kPreamblePayloadCap = 1u << 20;
// The largest `PreambleHello` payload, inclusive. A hello is a 194-byte device binding and one
// contact card (a signed key operation of fixed-size keys, a few hundred bytes); it is read
// before the peer is admitted, so a stranger's first message costs no more than this.
inline constexpr std::uint64_t kPreambleHelloCap = 4096;
// Rounds of the initiator's document sync, and frames the responder reads after the handshake.
inline constexpr std::uint64_t kSessionRoundLimit = 10'000;

struct SessionOptions {
    std::chrono::milliseconds frame_timeout = kFrameTimeout;
    // Rounds of the initiator's document sync, and frames the responder reads after the
    // handshake (the end marker among them). Tests lower it; peers expect the default.
    std::uint64_t frame_limit = kSessionRoundLimit;
    // How long the responder waits for the initiator to close after the acknowledgement.
    std::chrono::milliseconds close_wait = kFrameTimeout;
};

// ---- frames ----

// The tag byte, then the payload, as one frame.
asio::awaitable<void> send_session_frame(net::SendStream& send, std::uint8_t tag, std::span<const std::uint8_t> payload);
struct SessionFrame {
    std::uint8_t tag = 0;
    Bytes payload;
};
// One frame (64 MiB cap, one timed wait); none for the end marker.
asio::awaitable<std::optional<SessionFrame>> read_session_frame(net::RecvStream& recv, std::chrono::milliseconds timeout);
// "peer ended the session early", "expected frame tag E, peer sent T".
asio::awaitable<Bytes> expect_session_frame(net::RecvStream& recv, std::uint8_t tag, std::chrono::milliseconds timeout);
// A tag-1 frame of at most `cap` payload bytes: "oversized mintrel preamble frame (N bytes)",
// raised from the announced length before any of the body is read.
asio::awaitable<Bytes> read_preamble_frame(net::RecvStream& recv, std::chrono::milliseconds timeout,
                                           std::uint64_t cap = kPreamblePayloadCap);

// "sorvane hello peer id C does not match connection remote R".
void check_hello_peer_id(const std::string& claimed, const net::NodeId& remote);
// Sends the engine's messages for the peer in order; "sorvane addressed X on a connection to P"
// for the first one meant for someone else (it and the rest stay unsent).
asio::awaitable<void> send_outgoing_messages(net::SendStream& send, const std::string& peer,
                                             std::span<const sorvane::Envelope> envelopes);
// An engine message that asks to upload a blob, recognised before decoding: kind 2, direction
// request, request type 3 after the 16-byte request id.
bool is_upload_blob_request(std::span<const std::uint8_t> payload);

// ---- the membership preamble ----

// What a checked hello proved: the binding matches the connection and the card names the
// binding's member. Nothing of it has been taken in yet.
struct CheckedHello {
    MemberId member{};
    Bytes card;
};
// Throws P2pError: "malformed preamble hello: …", the binding's own errors, "device binding
// endpoint B does not match connection remote R", "malformed contact card: …", "contact card
// member does not match device binding".
CheckedHello check_contact_card_binding(std::span<const std::uint8_t> hello, const net::NodeId& remote);

// The events payload for the member: every static event it may see. "member id is not a valid
// Ed25519 key: …", "unknown member; exchange contact cards first", "encoding events: …".
asio::awaitable<Bytes> events_for_peer(std::shared_ptr<MembershipAuth> auth, MemberId member);

struct IngestCounts {
    bool malformed = false;
    std::size_t received = 0;
    std::size_t stuck = 0;
    std::size_t rejected = 0;
};
// Takes in a peer's events payload and saves what applied. Never fails: a payload that does not
// decode (or holds more events than the membership engine keeps waiting) is taken in not at
// all, stuck and rejected events are counted; anything short of a clean ingest, and a failed
// save, is one line on standard error.
asio::awaitable<IngestCounts> ingest_preamble_events(std::shared_ptr<MembershipAuth> auth, Bytes payload);

// Decides, once the peer's hello checked out and before anything of the peer is taken in or
// anything is sent, whether the session goes on.
using PreambleAdmission = std::function<asio::awaitable<bool>(const MemberId&)>;
// Both sides' preamble: hello, hello, events, events, the initiator (`speak_first`) first. Gives
// the peer's member id; none when `admit` refused (then nothing was sent or taken in).
asio::awaitable<std::optional<MemberId>> exchange_membership_preamble(EngineNode& node, net::BiStream& stream,
                                                                      const net::NodeId& remote, bool speak_first,
                                                                      const SessionOptions& options,
                                                                      PreambleAdmission admit = {});

// ---- the two sides ----

struct SessionOutcome {
    // The document sync stopped before its end because the responder would read no more
    // frames: a member far behind fetches one request per commit. What arrived is kept, and the
    // next session fetches the rest.
    bool cut_short = false;
};

// The initiator's whole session on an open connection; with `sync_doc` false it ends after the
// handshake. It sends no more engine frames than the responder reads: once the next would be
// one too many, it waits for the answers still due and ends the session, cut short. Succeeds
// only after the responder's acknowledgement and after kv.bin holds what this side's engine
// stored. Throws P2pError with the session's texts; a document sync that does not finish,
// whether cut short or failed, is ended in the engine, keeping what it stored. `while_writing`,
// when given, runs once the acknowledgement is in, while kv.bin is being written (work that needs
// what the session fetched but not the file on disk); it does not run when the session failed
// before, and what it throws is the session's error once kv.bin has been waited for.
using WhileWriting = std::function<asio::awaitable<void>()>;

// A member's document sync begun before its session is open: the story's first engine run,
// which needs nothing from the host, made while the connection is still being dialled. The
// session it is given to goes on from there, and ends the story whichever way it ends.
struct StartedDocSync {
    std::uint64_t story = 0;
    std::string peer;  // the host's engine peer id: the one the handshake must confirm
    std::vector<std::vector<sorvane::Envelope>> out;  // per event driven: what waits to be sent
    std::optional<sorvane::StoryResult> result;       // the story's, when it finished at once
    KvTicket durable;
};
// Throws the drive's errors (the story is ended then).
asio::awaitable<StartedDocSync> start_doc_sync(EngineNode& node, std::string peer, sorvane::DocumentId engine_doc);
// Ends a started sync that no session will take; what it stored stays. Never throws: an end
// that fails is logged with `why` (the sync's own fate, e.g. "that found no host").
asio::awaitable<void> abandon_doc_sync(EngineNode& node, const StartedDocSync& started, std::string_view why);

// A started document sync that may still be running its first engine run: over a long history
// that run costs more than the dial, so it goes on while the session opens its stream and makes
// its preamble and handshake, and the session waits for it only once it has a host to send to.
class StartingDocSync {
public:
    // start_doc_sync, begun now on the node's executor. The node must outlive the wait.
    static std::shared_ptr<StartingDocSync> begin(EngineNode& node, std::string peer, sorvane::DocumentId engine_doc);
    // One that has already started.
    static std::shared_ptr<StartingDocSync> ready(StartedDocSync started);
    // The host's engine peer id the sync was begun for.
    const std::string& peer() const noexcept { return peer_; }
    // Waits for the start and gives it, once; throws what start_doc_sync threw (which ended
    // the story).
    asio::awaitable<StartedDocSync> take();
    // Waits for the start and ends it as abandon_doc_sync does; never throws. Does nothing
    // once taken.
    asio::awaitable<void> abandon(EngineNode& node, std::string_view why);

    struct State;
    StartingDocSync(std::string peer, std::shared_ptr<State> state);

private:
    std::string peer_;
    std::shared_ptr<State> state_;
};

// `started`, with `sync_doc`, replaces the session's own start of the document sync; a session
// that fails before the sync, or whose host is not the started sync's peer, ends it.
asio::awaitable<SessionOutcome> run_sorvane_session(EngineNode& node, std::shared_ptr<net::Connection> conn,
                                                    std::string project_id, sorvane::DocumentId engine_doc,
                                                    bool sync_doc, SessionOptions options = {},
                                                    WhileWriting while_writing = {},
                                                    std::shared_ptr<StartingDocSync> started = nullptr);

// The responder for one accepted connection. A refusal is a success; errors end the session
// without a further frame. The acknowledgement is sent only once the project's document took
// in what the peer sent and kv.bin holds it.
asio::awaitable<void> serve_sorvane_session(std::shared_ptr<EngineNode> node, std::shared_ptr<net::Connection> conn,
                                            SessionOptions options = {});

class SorvaneProtocol final : public net::ProtocolHandler {
public:
    SorvaneProtocol(std::shared_ptr<EngineNode> node, SessionOptions options = {})
        : node_(std::move(node)), options_(options) {}
    std::string debug_name() const override { return "SorvaneProtocol"; }
    asio::awaitable<void> accept(std::shared_ptr<net::Connection> conn) override;
    bool gates_admission() const override { return true; }

private:
    std::shared_ptr<EngineNode> node_;
    SessionOptions options_;
};

net::RouterBuilder register_sorvane_protocol(net::RouterBuilder builder, std::shared_ptr<EngineNode> node,
                                             SessionOptions options = {});

// Every protocol the engine node answers beside the plain node's: the sessions, then the
// gated blobs. The node's start-up calls it once, before the router starts.
net::RouterBuilder register_engine_protocols(net::RouterBuilder builder, std::shared_ptr<EngineNode> node);

}  // namespace norvex::p2p
