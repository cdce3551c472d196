#pragma once

#include <utility>

#include "sorvane/effects.hpp"
#include "sorvane/stories.hpp"

namespace norvex::sorvane {

// Brings one document up to date with a peer in both directions and both categories.
// Throws SorvaneError when the sync of the document cannot finish.
Task<> sync_doc_with_peer(Effects fx, DocumentId doc, PeerId peer);

// Finds the documents under the local snapshot's root that differ from the peer's, then syncs
// each of them. Throws SorvaneError when the reconciliation fails; failures of single
// documents are listed in the outcome.
Task<RootSyncOutcome> sync_root_doc(Effects fx, PeerId peer, const Snapshot& local);

// One reconciliation for the snapshot handling of a peer's request: the peer with its
// outcome, or with nothing when the reconciliation failed.
Task<std::pair<PeerId, std::optional<RootSyncOutcome>>> sync_root_doc_for_peer(Effects fx, PeerId peer,
                                                                             const Snapshot& local);

}  // namespace norvex::sorvane
