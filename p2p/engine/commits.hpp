#pragma once

// Local edits of an end-to-end-encrypted project, carried from its document into the engine:
// every change without a commit, in dependency order, encrypted for the project's members and
// added as one batch of commits.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "automerge/document.hpp"
#include "p2p/engine/engine_node.hpp"
#include "sorvane/id_table.hpp"
#include "sorvane/ids.hpp"

namespace norvex::p2p {

using ChangeCommits = sorvane::IdTable<automerge::ChangeHash, sorvane::CommitHash>;

// The document's changes that have no commit, grouped by generation (first those whose
// dependencies all have commits, then those that depend only on those, …) and in the document's
// order within a generation. Linear in changes and dependencies. Throws P2pError "change
// dependency cycle or unmapped dep".
std::vector<automerge::Change> order_changes_by_deps(const automerge::Document& doc,
                                                     const ChangeCommits& change_commits);

// The same grouping for a batch about to be applied, in any order (as the engine loads them):
// a dependency outside the batch counts as in place. The document library takes a batch whose
// changes come before their dependencies only by retrying the rest after each one it places,
// which is quadratic in the batch. Linear in changes and dependencies.
std::vector<automerge::Change> order_changes_for_apply(std::vector<automerge::Change> changes);

// The commits that carry a change's dependencies, in the same order; "change dep <hex> has no
// commit mapping" for the first one without.
std::vector<sorvane::CommitHash> map_deps_to_commits(const std::vector<automerge::ChangeHash>& deps,
                                                     const ChangeCommits& change_commits);

// Flushes the project's changes that the engine lacks (all of them, as new commits, with
// `re_add_all`; each then keeps the content reference of its earlier seal) and answers once
// kv.bin holds them: an acknowledged flush survives a crash. On a project hosted here it then
// re-seals as reseal_for_current_readers does, so members admitted since the history was sealed
// (by any admin) read all of it after their next sync. Nothing changes in memory unless the
// engine took the commits. Throws P2pError: "unknown project <id>", "project <id> failed its
// last refresh; sync it before flushing", the ordering and mapping errors, the encryption's,
// the engine's, "unexpected story result for add_commits", and the kv.bin writer's ("kv.bin
// write failed", "kv writer stopped before the write landed"). With `later`, it answers once the
// commits are the engine's and leaves the wait to the caller: `later` gets what to wait for.
asio::awaitable<void> add_commits_to_doc(EngineNode& node, std::string project_id, bool re_add_all = false,
                                         KvTicket* later = nullptr);

// Seals again, under the current key, each content of the project's history that no commit
// carries under a key every member now reading the project holds (a member added after it was
// sealed cannot open it). The copy keeps the content's reference, by which such a member
// knows the older seal as a content it holds, and hangs off the copies of its change's
// dependencies, so the copies are a history such a member opens whole. A history already
// whole costs no encryption and adds nothing. How many contents were sealed again, once kv.bin
// holds them. Throws as add_commits_to_doc does, "unknown project <id>" included.
asio::awaitable<std::size_t> reseal_for_current_readers(EngineNode& node, std::string project_id);

}  // namespace norvex::p2p
