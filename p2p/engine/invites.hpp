#pragma once

// Invitations and role changes of an end-to-end-encrypted project as the share level asks for
// them: the invite ticket a member joins with, the invite that starts from a device's member
// code, and moving a member between roles. Failures are ShareErrors here.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "mintrel/access.hpp"
#include "net/core/node_addr.hpp"
#include "p2p/auth/membership.hpp"
#include "p2p/engine/engine_node.hpp"

namespace norvex::p2p {

// The invite ticket for a member that holds a level: this node (`host`, its current address),
// the project and its engine and membership ids. It names no member, so two members of the same
// project get the same text. The project's local edits are flushed into the engine first, and
// the history is sealed again where the member could not open it (reseal_for_current_readers),
// so the member reads everything written before it joined, whoever invited it.
// Throws P2pError: the access check's, "member holds no role on <id>; add_member first", the
// flush's, "unknown project <id>", "no membership group known for <id>".
asio::awaitable<std::string> create_invite(EngineNode& node, net::NodeAddr host, std::string project_id,
                                           MemberId member);

// The invite by member code: the card is taken in, a device without a role is added at `level`
// and given a ticket; one holding `level` gets a ticket again; one holding another level is a
// RoleConflict. A ticket that cannot be written undoes the addition (revoked, key rotated).
// Throws ShareError: NotFound (an unusable share id), Transport ("share transport: …"),
// RoleConflict.
// `added`, when given, receives the member the code names.
asio::awaitable<std::string> add_member_by_code(EngineNode& node, net::NodeAddr host, std::string share_id,
                                                std::string member_code, mintrel::Access level,
                                                MemberId* added = nullptr);

// A non-member is added at `level` (no ticket); the same level changes nothing; else the member
// is moved, the key rotating on a demotion. Throws ShareError: NotFound, Transport, LastReader.
asio::awaitable<void> change_member_role(EngineNode& node, std::string share_id, MemberId member, mintrel::Access level);

}  // namespace norvex::p2p
