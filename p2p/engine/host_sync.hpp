#pragma once

// A member's side of a received end-to-end-encrypted project: syncing it with its host (dial,
// one session as initiator, the membership record an invite brings, the refresh of the
// project's document) and accepting an invite, which parks the ticket while the host cannot be
// reached so that a later sync finishes the job.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "net/core/endpoint.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/engine/refresh.hpp"
#include "p2p/engine/session.hpp"

namespace norvex::p2p {

// The membership ids an invite ticket names.
struct InviteIds {
    MemberId membership_doc{};
    MemberId group{};
};

struct HostSyncOptions {
    std::chrono::milliseconds dial_deadline{15'000};
    SessionOptions session;
};

// Records the project's membership document (and group) once the engine knows them, and saves.
// Throws P2pError: a member id error, "unknown doc for project <id>; ingest the invite events
// first", "unknown group for project <id>; ingest the invite events first", "project <id>
// already exists", or the save's error (the record is removed again).
asio::awaitable<void> register_project_auth(std::shared_ptr<MembershipAuth> auth, std::string project_id,
                                            MemberId membership_doc, std::optional<MemberId> group);

// One round trip with the project's host; a member far behind may need several, each taking in
// what its session fetched (`cut_short` in the report while more is left). Throws P2pError
// carrying HostError: Refused when the host closed with code 1, else Other with the failure
// (HostUnreachable inside when the host did not answer within the dial deadline or the dial
// failed).
asio::awaitable<RefreshReport> sync_doc_with_host(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                  std::optional<InviteIds> invite, bool sync_doc,
                                                  HostSyncOptions options = {});

struct AcceptOutcome {
    std::string project_id;
    bool parked = false;
};

// Registers the invite's project and runs the membership-only first session. An unreachable
// host parks the ticket (pending.bin) and succeeds; any other failure undoes the registration:
// a new project is removed, a known one gets its previous host back. Throws P2pError:
// "malformed invite: …", "this node hosts project <id>; refusing an invite for it", "invite
// sorvane doc does not match known project <id>", the registry write's, or the sync's (HostError).
asio::awaitable<AcceptOutcome> accept_invite_on_node(EngineNode& node, net::Endpoint& endpoint, std::string ticket,
                                                     HostSyncOptions options = {});

// The next sync of a received project: with the parked invite's ids while one is parked (and
// then it is unparked), the document synced. A parked ticket that does not parse is named on
// standard error and stays parked.
asio::awaitable<RefreshReport> sync_received_project(EngineNode& node, net::Endpoint& endpoint, std::string project_id,
                                                     HostSyncOptions options = {});

}  // namespace norvex::p2p
