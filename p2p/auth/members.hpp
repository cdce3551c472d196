#pragma once

// Changing who belongs to an end-to-end-encrypted project: members are added to and revoked
// from the project's membership group; their level in the project is what its membership
// document's transitive membership gives them, and the content key follows the document. A
// revocation or a demotion rotates the key, so what is written afterwards is closed to the
// member who lost access.

#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "mintrel/access.hpp"
#include "p2p/auth/membership.hpp"

namespace norvex::p2p {

// The project's entry when this device can change its membership (the entry names a group the
// engine knows). Throws P2pError "unknown project <id>", "this device does not manage
// membership of <id>", "group for project <id> vanished".
asio::awaitable<ProjectAuth> check_manages_membership(std::shared_ptr<MembershipAuth> auth, std::string project_id);

// Adds the member to the project's group with `level` and saves. Throws P2pError: the member
// id's, "unknown member; exchange contact cards first", check_manages_membership's, "adding
// member: …", the save's (the addition stays in memory).
asio::awaitable<void> add_member_to_doc(std::shared_ptr<MembershipAuth> auth, std::string project_id, MemberId member,
                                        mintrel::Access level);

// Revokes the member and rotates the project's content key, under op_lock, then saves. Throws
// P2pError: check_manages_membership's, the member id's, "revoking member: …", the document
// lookup's, "rotating project key: …", the save's (after the line "revoke_member: key rotation
// for <id> is live in-memory but not yet durable: …").
asio::awaitable<void> revoke_member_with_rotation(std::shared_ptr<MembershipAuth> auth, std::string project_id,
                                                  MemberId member);

// Moves a member from `from` to `to` under op_lock: revoked, re-added at `to`, and on a
// demotion the key rotated. A member never ends without a role: when the re-add fails it is
// re-added at `from`; when that fails too, both errors are named. The last member of the
// project's key agreement is not moved (LastReader; it keeps `from`). Throws P2pError.
asio::awaitable<void> move_member_level(std::shared_ptr<MembershipAuth> auth, std::string project_id, MemberId member,
                                        mintrel::Access from, mintrel::Access to);

}  // namespace norvex::p2p
