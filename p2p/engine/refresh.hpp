#pragma once

// A registered project's document is built up from the commits the engine holds: at start-up
// every project starts empty and is refreshed; after sessions and host syncs the same refresh
// takes in what arrived. Commits already applied are skipped before any decryption.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/engine/engine_node.hpp"
#include "p2p/node/error.hpp"
#include "sorvane/stories.hpp"

namespace norvex::p2p {

// What a successful refresh left out: commits that did not decrypt (tried again next time) and
// commits whose plaintext is no change (set aside, each logged with its hash). Neither stops the
// other commits from applying.
struct RefreshReport {
    std::vector<ContentKeyError> decrypt_failures;
    // Commits without a key here whose content this device holds from another commit sealed
    // with the same reference: the same content sealed again for later members. Not failures.
    std::size_t opened_elsewhere = 0;
    std::vector<sorvane::CommitHash> not_changes;
    std::size_t applied = 0;  // commits whose change went into the document
    // Set by a host sync whose session stopped at the host's frame limit before the document
    // sync finished (a member far behind): what arrived is in, and the next sync fetches the rest.
    bool cut_short = false;
};

namespace detail {
// The commits of a load result that the document lacks, each once, bundles left out.
struct Unapplied {
    std::vector<sorvane::CommitHash> commits;
    std::vector<Bytes> contents;
};
Unapplied unapplied_commits(std::vector<sorvane::LoadedItem>& items, const std::set<sorvane::CommitHash>& applied);
}  // namespace detail

// Loads the project's commits from the engine, decrypts the ones not yet applied and applies
// their changes to the document in one step; a success clears the project's refresh mark.
// Throws P2pError: "unknown project <id>", the engine's errors, "sorvane story did not complete
// synchronously", "unexpected story result for load_doc", "project <id> vanished", "applying
// synced changes: …" (then nothing of this refresh counts as applied).
asio::awaitable<RefreshReport> refresh_project_doc(EngineNode& node, std::string project_id);

// Refreshes every registered project in turn; a failure is logged ("sorvane: startup refresh of
// project <id> failed: …") and marks the project, and the next one goes on. Never fails.
asio::awaitable<void> startup_refresh_projects(EngineNode& node);

}  // namespace norvex::p2p
