#pragma once

// Creating an end-to-end-encrypted project on this device: its document file in the share
// folder's "e2ee" folder, its membership (a group and a membership document), and its engine
// document with the registry entry that holds the project's document. A project created before
// only has its registry document brought up to date.

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "automerge/document.hpp"
#include "p2p/engine/engine_node.hpp"
#include "share/model/model.hpp"

namespace norvex::p2p {

// A new engine document for the project and its registry entry holding `doc`, hosted here;
// registry.bin is rewritten before the engine lock is let go. A project that got registered
// meanwhile is merged into instead. Throws P2pError: the engine's, "unexpected story result for
// create_doc", and the registry write's.
asio::awaitable<void> create_engine_doc(EngineNode& node, std::string project_id, automerge::Document doc);

// The whole creation, or the update of a project created before. A project whose membership
// entry exists without a registry entry (an earlier engine creation failed) gets its engine
// document now. Throws ShareError: NotFound (a share id that cannot name a file; nothing is
// written), the document file's errors (Io, Crdt), Crdt for a failed merge, Transport
// ("share transport: …") for the membership and engine failures.
asio::awaitable<void> create_e2ee_doc(EngineNode& node, std::filesystem::path share_dir,
                                      share::model::SharedProject project);

}  // namespace norvex::p2p
