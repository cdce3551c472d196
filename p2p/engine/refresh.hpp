#pragma once

// A registered project's document is built up from the commits the engine holds: at start-up
// every project starts empty and is refreshed; after sessions and host syncs the same refresh
// takes in what arrived. Commits already applied are skipped before any decryption.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "automerge/change.hpp"
#include "net/core/watch.hpp"
#include "p2p/auth/content.hpp"
#include "p2p/engine/engine_node.hpp"
#include "p2p/engine/kv_store.hpp"
#include "p2p/node/error.hpp"
#include "sorvane/id_table.hpp"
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

// How many commits are opened (decrypted and decoded) in one go.
inline constexpr std::size_t kCommitsOpenedAtOnce = 512;

// The commits a member's session stores for a project, opened (decrypted and decoded) on the
// pool while the session still fetches the rest. A member far behind fetches thousands, and
// opening them only once the last had arrived kept the refresh after its session busy with
// work that the fetching left room for. Opening begins once a session has stored
// kCommitsOpenedAtOnce of them, so a short session's few commits are opened by its refresh as
// before. Only what is still stored, entry for entry, when the refresh comes is used: the
// refresh opens anything else itself.
class ArrivalOpener : public std::enable_shared_from_this<ArrivalOpener> {
public:
    ArrivalOpener(EngineNode& node, std::string project_id, sorvane::DocumentId doc);

    // Under the engine lock: from now on, until stopped, every entry a drive of the node stores
    // is shown to the opener.
    void attach(EngineCore& core);
    // From anywhere: shown nothing more. The next drive lets it go.
    void stop() noexcept { watching_.store(false, std::memory_order_relaxed); }
    bool watching() const noexcept { return watching_.load(std::memory_order_relaxed); }
    // Under the engine lock, from a drive: an entry a put stored.
    void stored(const sorvane::StorageKey& key, const StoredEntry& entry);
    // On the executor: stops the opener, opens what is left when it has opened anything, and
    // waits until every opening has ended.
    asio::awaitable<void> finish();

    struct NotAChange {
        std::string why;
    };
    struct Opened {
        sorvane::CommitHash hash;
        EntryRef record;  // the commit's record and blob as the session stored them
        EntryRef blob;
        std::optional<SealMark> mark;
        std::variant<automerge::Change, NotAChange> taken;
    };
    // After finish, under the engine lock: the commit as opened, or null.
    Opened* find(const sorvane::CommitHash& hash);
    std::size_t opened() const noexcept { return opened_.size(); }
    // After finish, once the refresh took what it uses: lets go of everything opened.
    void clear();

private:
    // On the executor, once opening_ was set.
    void spawn_opening();
    // One go after another while enough has gathered (all of it once finishing): one opening at
    // a time, in small goes, holds at most one worker of the pool, so the session's own drives,
    // which the fetching waits on, keep the other.
    asio::awaitable<void> open_gathered();
    static constexpr std::size_t kOpenedInOneGo = 128;

    EngineNode& node_;
    const std::string project_id_;
    const sorvane::StorageKey loose_prefix_;
    struct Gathered {
        sorvane::CommitHash hash;
        EntryRef record;
        EntryRef blob;
    };
    // Filled by the drives, taken on the executor.
    std::atomic<bool> watching_{true};
    std::mutex mutex_;
    sorvane::IdTable<Id32, EntryRef> blobs_;  // stored blobs that no stored record named yet
    std::vector<Gathered> gathered_;
    bool started_ = false;    // opening has begun: a large session
    bool opening_ = false;    // open_gathered runs
    bool finishing_ = false;  // what is left is opened, however little
    // On the executor only: counts the ends of open_gathered.
    net::Watch<std::uint64_t> ended_;
    std::vector<Opened> opened_;
    sorvane::IdTable<sorvane::CommitHash, std::uint32_t> by_hash_;
};

// Under the engine lock: lets go of the openers that were stopped.
void forget_stopped_openers(EngineCore& core);

namespace detail {
// The commits of a load result that the document lacks, each once, bundles left out.
struct Unapplied {
    std::vector<sorvane::CommitHash> commits;
    std::vector<Bytes> contents;
    // Per commit, what an ArrivalOpener opened of it already (its contents then stay empty).
    std::vector<ArrivalOpener::Opened*> opened;
};
Unapplied unapplied_commits(std::vector<sorvane::LoadedItem>& items, const sorvane::CommitSet& applied);
}  // namespace detail

// Loads the project's commits from the engine, decrypts the ones not yet applied and applies
// their changes to the document in one step; a success clears the project's refresh mark. What
// `opened` holds of them is taken as it was opened. Throws P2pError: "unknown project <id>",
// the engine's errors, "sorvane story did not complete synchronously", "unexpected story result
// for load_doc", "project <id> vanished", "applying synced changes: …" (then nothing of this
// refresh counts as applied).
asio::awaitable<RefreshReport> refresh_project_doc(EngineNode& node, std::string project_id,
                                                   std::shared_ptr<ArrivalOpener> opened = nullptr);

// Refreshes every registered project in turn; a failure is logged ("sorvane: startup refresh of
// project <id> failed: …") and marks the project, and the next one goes on. Never fails.
asio::awaitable<void> startup_refresh_projects(EngineNode& node);

}  // namespace norvex::p2p
