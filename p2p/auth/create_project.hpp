#pragma once

// A new end-to-end-encrypted project's membership: a group that manages it and a membership
// document under that group, made by this device's engine and recorded under the project id.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "p2p/auth/membership.hpp"

namespace norvex::p2p {

// Generates the group and the document (on the pool, under the engine's lock), records them as
// the project's entry and saves the state. Throws P2pError: "project <id> already exists"
// (ProjectExists; also when another call recorded the id while this one generated, whose group
// and document then stay unused in the engine), "creating project group: …", "creating
// project doc: …", or the save's error, after which the entry is gone again and the orphaned
// group and document are named on standard error (the engine has no way to delete them).
asio::awaitable<ProjectAuth> create_project(std::shared_ptr<MembershipAuth> auth, std::string id);

}  // namespace norvex::p2p
