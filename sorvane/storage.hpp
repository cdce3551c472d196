#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "sorvane/effects.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// The stratree stored under a stratree key (both range loads in flight together); nothing when
// neither prefix holds an entry. Values that do not decode are left out.
Task<std::optional<Stratree>> load_stratree(Effects fx, StorageKey stratree_key);

// The tree those two range loads found, each value read where the answer holds it; `seen` (when
// given) is shown every entry in turn, before it is decoded.
Stratree decode_stratree(const RangeEntries& strata, const RangeEntries& commits,
                         const std::function<void(const RangeEntries::Entry&)>& seen = {});

// A blob that is not stored loads as nothing.
Task<std::optional<Bytes>> load_blob(Effects fx, BlobHash hash);
// A load for each blob the tree names, the strata's in their order and then the loose
// commits', for join_all to run together.
std::vector<Task<std::optional<Bytes>>> blob_loads(Effects fx, const Stratree& tree);

Task<> save_stratum(Effects fx, StorageKey stratree_key, Stratum stratum);
Task<> save_loose_commit(Effects fx, StorageKey stratree_key, LooseCommit commit);
// The same write as save_loose_commit; its callers have stored the blob first.
Task<> save_uploaded_commit(Effects fx, StorageKey stratree_key, LooseCommit commit);
// Stores the content as its blob, waits for the host, then the stratum that names it.
Task<> save_uploaded_stratum(Effects fx, StorageKey stratree_key, Bytes content,
                             std::optional<CommitHash> start, CommitHash end,
                             std::vector<CommitHash> checkpoints);

}  // namespace norvex::sorvane
