#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sorvane/effects.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane {

// ---- what a host can ask for -------------------------------------------------------------------

struct NewCommit {
    CommitHash hash;
    std::vector<CommitHash> parents;
    Bytes contents;
};

struct LoadedBundle {
    Bytes contents;
    std::vector<CommitHash> checkpoints;
    CommitHash end;
    std::optional<CommitHash> start;
    friend bool operator==(const LoadedBundle&, const LoadedBundle&) = default;
};

struct LoadedCommit {
    CommitHash hash;
    std::vector<CommitHash> parents;
    Bytes contents;
    friend bool operator==(const LoadedCommit&, const LoadedCommit&) = default;
};

using LoadedItem = std::variant<LoadedBundle, LoadedCommit>;

struct SyncDoc {
    PeerId peer;
    DocumentId root;
};
struct AddCommits {
    std::vector<NewCommit> commits;
    DocumentId doc;
};
// How many blobs a load_doc story has in flight at once.
inline constexpr std::size_t kLoadDocBlobsAtOnce = 256;

struct LoadDoc {
    DocumentId doc;
    // When set, only the loose commits it does not name, and no bundles: a caller that holds
    // most of the document reads just the rest rather than every blob again.
    std::shared_ptr<const CommitSet> except = nullptr;
};
struct CreateDoc {};
struct AddLink {
    DocumentId from;
    DocumentId to;
};
struct AddBundle {
    LoadedBundle bundle;
    DocumentId doc;
};
struct ListenOnPeer {
    PeerId peer;
    SnapshotId snapshot;
};

// Alternatives in kind-number order.
using Story = std::variant<SyncDoc, AddCommits, LoadDoc, CreateDoc, AddLink, AddBundle, ListenOnPeer>;

// ---- what finished stories leave ---------------------------------------------------------------

struct RootSyncOutcome {
    std::set<DocumentId> synced_docs;  // every document whose sync was run
    SnapshotId remote_snapshot_id;
    SnapshotId local_snapshot_id;
    bool found = false;
    // Documents whose sync ended early, with why; what of their records arrived is kept.
    std::map<DocumentId, std::string> failed_docs;
};

struct DocSynced {
    // Absent when the reconciliation itself failed; `error` then says why.
    std::optional<RootSyncOutcome> outcome;
    std::string error;
    // Nothing when every part of the sync went through.
    std::optional<std::string> failure() const;
};

struct NewStratum {
    DocumentId doc;
    std::optional<CommitHash> start;
    CommitHash end;
    std::vector<CommitHash> checkpoints;
    friend bool operator==(const NewStratum&, const NewStratum&) = default;
};

struct CommitsAdded {
    std::vector<NewStratum> strata;
};
struct LinkAdded {};
struct BundleAdded {};
struct DocCreated {
    DocumentId doc;
};
struct DocLoaded {
    std::optional<std::vector<LoadedItem>> items;  // absent: nothing stored for the document
};
struct Listening {
    std::optional<std::string> error;  // the peer's refusal, when it refused
};

using StoryResult = std::variant<DocSynced, CommitsAdded, LinkAdded, BundleAdded, DocCreated,
                                 DocLoaded, Listening>;

// The story's future, run by the engine under the story's own effects handle.
Task<StoryResult> run_story(Effects fx, Story story);

Task<CommitsAdded> add_commits_story(Effects fx, DocumentId doc, std::vector<NewCommit> commits);

}  // namespace norvex::sorvane
