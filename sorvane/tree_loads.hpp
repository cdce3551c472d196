#pragma once

// Whole loads of a stratree that an engine keeps between its stories while nothing it stores
// could have changed the tree (EffectsState::KnownTree): the snapshot, the summary a peer asks
// for and a member's next sync each take the same decoded and reduced tree instead of loading
// a long history again.

#include <memory>

#include "sorvane/effects.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// What load_stratree gives, shared; null when neither prefix holds an entry. A kept tree costs
// one load of its witness record; any other costs the two range loads, and is kept when no put
// of this engine could have reached what they read.
Task<std::shared_ptr<const Stratree>> load_known_tree(Effects fx, StorageKey stratree_key);

// The tree's minimal() and its content digest, worked out once for a kept tree.
std::shared_ptr<const Stratree> minimal_of(EffectsState& state, const StorageKey& stratree_key,
                                           const std::shared_ptr<const Stratree>& loaded);
ByteArray<32> content_digest_of(EffectsState& state, const StorageKey& stratree_key,
                                const std::shared_ptr<const Stratree>& loaded);

}  // namespace norvex::sorvane
