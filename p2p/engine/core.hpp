#pragma once

// What the engine lock guards: the engine, its store, the blob-document map and the project
// registry. Only the engine host's own code includes this; everything above it goes through the
// operations of engine_node.hpp, driver.hpp and the rest.

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/engine/kv_store.hpp"
#include "sorvane/engine.hpp"
#include "sorvane/id_table.hpp"

namespace norvex::p2p {

// One registered project.
struct ProjectRecord {
    ProjectHost host;
    // The project's shared document, built up from the engine's commits.
    automerge::Document doc;
    // A project holds one of each per commit of its history. The two that are looked up for
    // every commit of a refresh or a flush are flat tables.
    // Automerge change hash to the engine commit that carries it (any one, when several do).
    sorvane::IdTable<automerge::ChangeHash, sorvane::CommitHash> change_commits;
    // Commits whose change is in `doc`.
    sorvane::CommitSet applied_commits;
    // For each commit of applied_commits: what its seal shows and the change it carries. Kept in
    // memory only; the start-up refresh fills it again.
    struct Seal {
        SealMark mark;
        automerge::ChangeHash change;
    };
    std::map<sorvane::CommitHash, Seal> seals;
    sorvane::DocumentId engine_doc;
    // Set while the last start-up refresh failed: no local edits go to the engine until a
    // refresh succeeds.
    bool refresh_failed = false;
    // The store's change count (EngineCore::stored) when a refresh last left nothing in the
    // engine unapplied; none until one has. While nothing was stored for the document since,
    // a refresh has nothing to find.
    std::optional<std::uint64_t> refreshed_at;
    // What a flush last left with nothing to add or seal again: the document's heads, how many
    // seals the record held, and the heads of the project's key agreement (on the host). While
    // all three stand, a flush would find nothing, so it does not look. Kept in memory only.
    struct Flushed {
        std::vector<automerge::ChangeHash> heads;
        std::size_t seals = 0;
        std::set<SealRef> key_heads;
        friend bool operator==(const Flushed&, const Flushed&) = default;
    };
    std::optional<Flushed> flushed;
};

class ArrivalOpener;

struct EngineCore {
    std::unique_ptr<sorvane::Engine> engine;
    EngineStore store;
    BlobDocs blob_docs;
    std::map<sorvane::StoryId, sorvane::StoryResult> completed_stories;
    bool store_changed = false;
    bool blob_docs_changed = false;
    std::map<std::string, ProjectRecord> registry;
    // Absent when nothing is persisted, and once shutdown took it.
    std::shared_ptr<KvWriter> kv;
    // A drive changed the store: the change is announced to the kv.bin writer on the executor
    // when the drive's job is back there (the writer encodes the store when it writes).
    bool snapshot_due = false;
    // The bytes the drives since then stored (keys and values put), which the writer weighs.
    std::size_t stored_bytes = 0;
    // Counts the storage tasks that changed the store; per document (a drive's scope), the count
    // when one last changed it, and when a drive with no scope last changed it.
    std::uint64_t stored = 0;
    std::map<sorvane::DocumentId, std::uint64_t> doc_stored_at;
    std::uint64_t unscoped_stored_at = 0;
    // The text form of the document the last scoped drive was confined to.
    std::optional<std::pair<sorvane::DocumentId, std::string>> scope_text;
    // Shown every entry a drive stores (refresh.hpp): members' sessions that fetch.
    std::vector<std::shared_ptr<ArrivalOpener>> openers;
};

// The engine every node runs: for this node's peer id, serving a peer only what `grants` holds
// for it (blobs through the document `blob_docs` ties them to).
std::unique_ptr<sorvane::Engine> make_node_engine(const std::string& peer_id, const PeerGrants& grants,
                                                  const EngineCore& core);

// Merges `from` into `into`; the document library's failure as ShareError::Crdt, which a pool
// job hands back unchanged (`into` is left as it was).
void merge_or_crdt_error(automerge::Document& into, const automerge::Document& from);

}  // namespace norvex::p2p
