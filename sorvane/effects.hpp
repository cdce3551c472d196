#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvane/id_table.hpp"
#include "sorvane/io.hpp"
#include "sorvane/messages.hpp"
#include "sorvane/riblt.hpp"
#include "sorvane/stratree.hpp"
#include "sorvane/task.hpp"

namespace norvex::sorvane {

// Which task owns a job: the handler of a peer's request, a story, or a notification handler.
struct TaskId {
    enum class Kind : std::uint8_t { OfRequest, OfStory, OfNotification };
    Kind kind = Kind::OfStory;
    PeerId peer;           // Request: the requesting peer
    RequestId request;     // Request
    std::uint64_t number = 0;  // Story id or notification task number

    static TaskId for_request(PeerId peer, RequestId id) { return {Kind::OfRequest, std::move(peer), id, 0}; }
    static TaskId for_story(std::uint64_t id) { return {Kind::OfStory, {}, {}, id}; }
    static TaskId for_notification(std::uint64_t n) { return {Kind::OfNotification, {}, {}, n}; }
    friend auto operator<=>(const TaskId&, const TaskId&) = default;
    friend bool operator==(const TaskId&, const TaskId&) = default;
};

// What the host decides, per peer, before the engine serves or accepts anything.
enum class Access : std::uint8_t { Read, Write };
using AccessTarget = std::variant<DocumentId, BlobHash>;
using Authorizer = std::function<bool(const PeerId& peer, const AccessTarget& target, Access access)>;

// Gives the allocator's free pages back to the system.
void release_freed_memory();

// Bounds on what a peer can make this engine hold or do.
struct EngineLimits {
    std::size_t max_symbol_rounds = 1000;        // SnapshotSymbols requests per reconciliation
    std::size_t max_snapshots_per_peer = 16;     // snapshot-table entries each peer can own
    // Per document category being fetched. A member far behind fetches one blob per request,
    // and each window's answers cost a round trip and an engine run on either side whatever
    // their number: a window of a few hundred takes thousands of commits in a few dozen trips,
    // while the fetches in flight are only small requests and their coroutine frames.
    std::size_t max_concurrent_blob_fetches = 256;
    // A download of at least this many records frees at once much of what it held: the peer's
    // listing as the download starts, the records waiting for their blobs as it ends, and what
    // the host then does with what arrived frees as much again. Those pages stay with the
    // allocator, spread over the threads the engine ran on, and a member far behind would hold
    // them beside everything it stored: the engine asks for them to be given back as such a
    // download starts, as it ends and once more as the next sync has taken its snapshot, through
    // `release_memory` (a host or a test may put its own there).
    std::size_t release_after_records = 1024;
    std::function<void()> release_memory = release_freed_memory;
};

struct ChangeLogEntry {
    PeerId from_peer;
    UploadItem item;
    DocumentId doc;
    CommitCategory category = CommitCategory::Content;
};

struct Listener {
    PeerId peer;
    std::set<DocumentId> docs;
    std::uint64_t cursor = 0;
};

// A root document's reachable documents with the digests of their content trees.
struct Snapshot {
    std::map<DocumentId, ByteArray<32>> docs;
    std::map<PeerId, SnapshotId> remote_snapshots;
    DocumentId root;
    SnapshotId id;
    std::uint64_t log_cursor = 0;
    bool root_present = false;
};

// Data a peer pushed to this node, reported to the host.
struct NewData {
    PeerId sender;
    DocumentId doc;
    TreePart part;
    Bytes blob;
};

template <typename T>
struct Slot {
    std::optional<T> value;
    std::shared_ptr<Waker> waker;  // of the join child that waits on it, if any
};

// The future of one job: finished once the host's answer sits in its slot.
template <typename T>
class JobFuture final : public Pollable, public AwaitableBy<JobFuture<T>> {
public:
    explicit JobFuture(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
    bool poll() override {
        if (taken_) return true;
        if (!slot_->value) {
            slot_->waker = current_waker();
            return false;
        }
        taken_ = std::move(slot_->value);
        slot_->value.reset();
        return true;
    }
    T take() { return std::move(*taken_); }

private:
    std::shared_ptr<Slot<T>> slot_;
    std::optional<T> taken_;
};

// A range load: what the host answers, overlaid with the puts that were still unconfirmed
// when the load was issued.
class RangeFuture final : public Pollable, public AwaitableBy<RangeFuture> {
public:
    RangeFuture(JobFuture<RangeEntries> job, KvMap pending) : job_(std::move(job)), pending_(std::move(pending)) {}
    bool poll() override { return job_.poll(); }
    RangeEntries take() { return job_.take().overlaid(std::move(pending_)); }

private:
    JobFuture<RangeEntries> job_;
    KvMap pending_;
};

struct OutgoingRequest {
    RequestId id;
    PeerId target;
    Request request;
};

struct SnapshotEntry {
    Snapshot snapshot;
    RibltEncoder encoder;
    PeerId owner;
};

class EffectsState {
public:
    EffectsState(PeerId local, Authorizer authorize, EngineLimits limits);

    const PeerId& local_peer() const { return local_peer_; }
    const EngineLimits& limits() const { return limits_; }
    bool authorized(const PeerId& peer, const AccessTarget& target, Access access) const;

    JobFuture<std::optional<Bytes>> issue_load(const TaskId& task, StorageKey key);
    RangeFuture issue_load_range(const TaskId& task, StorageKey prefix);
    JobFuture<std::monostate> issue_put(const TaskId& task, StorageKey key, Bytes value);
    JobFuture<std::set<PeerId>> issue_peer_set(const TaskId& task, DocumentId doc);
    JobFuture<Response> issue_request(const TaskId& task, PeerId target, Request request);

    // The tasks waiting on the job; empty when nothing matched (wrong id or wrong kind).
    std::vector<TaskId> complete_io(IoTaskId id, IoResult result);
    std::vector<TaskId> complete_request(const PeerId& from, const RequestId& id, Response response);
    std::vector<IoTask> gather_io();
    std::vector<OutgoingRequest> gather_requests();

    // Change log and listeners.
    void log_change(DocumentId doc, PeerId from, UploadItem item, CommitCategory category);
    std::uint64_t change_log_length() const { return change_log_.size(); }
    const std::vector<ChangeLogEntry>& change_log() const { return change_log_; }
    void register_listener(PeerId peer, std::set<DocumentId> docs, std::uint64_t cursor);
    const std::vector<Listener>& listeners() const { return listeners_; }
    std::vector<Envelope> forward_changes();

    // Peers that acknowledged a Listen from this engine: the only ones whose notifications
    // it accepts.
    void note_listening(const PeerId& peer) { listening_to_.insert(peer); }
    bool is_listening_to(const PeerId& peer) const { return listening_to_.count(peer) != 0; }

    void push_new_data(NewData d) { new_data_.push_back(std::move(d)); }
    std::vector<NewData> take_new_data() { return std::exchange(new_data_, {}); }

    // Snapshot table; each owner keeps at most limits().max_snapshots_per_peer entries.
    void insert_snapshot(PeerId owner, Snapshot snapshot, RibltEncoder encoder);
    SnapshotEntry* find_snapshot(const SnapshotId& id);
    const SnapshotEntry* find_snapshot(const SnapshotId& id) const;

    // The loose commits of a document's content tree, as a whole load of it found them and as
    // this engine's puts added to them since: a caller that wants only the few commits it lacks
    // need not load and decode the whole tree again. A superset of what is stored (a put the
    // host refused still counts), never less, so each is read back before it is used. None while
    // the tree holds strata (which decide what stays loose) or was never loaded whole here, or
    // after a put this record cannot follow.
    const CommitSet* known_content_commits(const DocumentId& doc) const;
    void remember_content_commits(const DocumentId& doc, CommitSet commits);
    void forget_content_commits(const DocumentId& doc);
    // The value of a put still waiting for the host, as a range load overlays it.
    const Bytes* pending_put_value(const StorageKey& key) const;

    // Stratrees as a whole load found them, kept until this engine puts anything under their
    // key: the store changes only through this engine's puts, so one that saw none since is
    // still right, and a session that asks for a long history's tree several times (for a
    // snapshot, then for its summary; a member's next sync) decodes and reduces it once. The
    // host may hide the tree from a drive (another document's scope), so a kept tree is used
    // only once a load of its witness, one of the records it was read from, gives the same
    // bytes again.
    struct KnownTree {
        StorageKey witness;
        Bytes witness_value;
        std::shared_ptr<const Stratree> loaded;   // as the load decoded it
        std::shared_ptr<const Stratree> minimal;  // once asked for; `loaded` when the same
        std::optional<ByteArray<32>> digest;      // once asked for
    };
    static constexpr std::size_t kKnownTreesKept = 8;
    KnownTree* known_tree(const StorageKey& tree_key);
    void remember_tree(const StorageKey& tree_key, KnownTree tree);
    void forget_tree(const StorageKey& tree_key) { known_trees_.erase(tree_key); }
    // Puts issued so far, and whether one under `prefix` still waits for the host: a load that
    // saw either may hold what the host has not (or never will have) stored.
    std::uint64_t puts_issued() const { return puts_issued_; }
    bool put_pending_under(const StorageKey& prefix) const;

    // A download of `records`, as it starts and as it ends: when it is large
    // (EngineLimits::release_after_records), memory is given back at both and as the next sync
    // starts (once it has its snapshot), even when it was cut short.
    void downloading(std::size_t records);
    void downloaded(std::size_t records);
    void sync_starting();

    std::size_t pending_job_count() const;
    // Forgets the task as a waiter; jobs and requests nobody else waits on are dropped, and an
    // answer that comes for one later is ignored.
    void forget_task(const TaskId& task);

private:
    template <typename Desc, typename R>
    struct JobTable {
        std::vector<std::pair<IoTaskId, Desc>> fresh;
        std::unordered_map<IoTaskId, std::shared_ptr<Slot<R>>> running;
        std::unordered_map<IoTaskId, std::vector<TaskId>> waiters;
    };
    template <typename Desc, typename R>
    JobFuture<R> issue(JobTable<Desc, R>& table, IoTaskId id, const TaskId& task, Desc desc);
    template <typename Desc, typename R>
    std::vector<TaskId> complete(JobTable<Desc, R>& table, IoTaskId id, R result);
    // The jobs of the table that only `task` waited on, dropped; their ids.
    template <typename Desc, typename R>
    std::vector<IoTaskId> forget(JobTable<Desc, R>& table, const TaskId& task);

    PeerId local_peer_;
    Authorizer authorize_;
    EngineLimits limits_;

    JobTable<StorageKey, std::optional<Bytes>> loads_;
    JobTable<StorageKey, RangeEntries> load_ranges_;
    JobTable<std::pair<StorageKey, Bytes>, std::monostate> puts_;
    JobTable<StorageKey, std::monostate> deletes_;
    JobTable<DocumentId, std::set<PeerId>> peer_sets_;
    std::unordered_map<IoTaskId, std::pair<StorageKey, Bytes>> pending_puts_;
    struct ContentCommits {
        StorageKey tree;   // the content tree's key
        StorageKey loose;  // its loose-commit prefix
        CommitSet commits;
    };
    std::map<DocumentId, ContentCommits> content_commits_;
    std::map<StorageKey, KnownTree> known_trees_;
    std::uint64_t puts_issued_ = 0;
    bool release_at_next_sync_ = false;
    void follow_put(const StorageKey& key);

    std::vector<OutgoingRequest> fresh_requests_;
    // Requests waiting for their answer, by id (each is random and used for one target only):
    // a member far behind has hundreds in flight and completes one per fetched commit.
    struct RunningRequest {
        PeerId target;
        std::shared_ptr<Slot<Response>> slot;  // none once its answer came
        std::vector<TaskId> waiters;
    };
    std::unordered_map<RequestId, RunningRequest, IdHash> requests_;

    std::vector<ChangeLogEntry> change_log_;
    std::vector<Listener> listeners_;
    std::set<PeerId> listening_to_;
    std::vector<NewData> new_data_;
    std::map<SnapshotId, SnapshotEntry> snapshots_;
    std::map<PeerId, std::deque<SnapshotId>> snapshots_by_owner_;
};

// What a task uses for all its storage and peer work: its own id and the shared state.
class Effects {
public:
    Effects(TaskId task, EffectsState* state) : task_(std::move(task)), state_(state) {}

    const TaskId& task() const { return task_; }
    EffectsState& state() const { return *state_; }

    JobFuture<std::optional<Bytes>> load(StorageKey key) const {
        return state_->issue_load(task_, std::move(key));
    }
    RangeFuture load_range(StorageKey prefix) const {
        return state_->issue_load_range(task_, std::move(prefix));
    }
    JobFuture<std::monostate> put(StorageKey key, Bytes value) const {
        return state_->issue_put(task_, std::move(key), std::move(value));
    }
    JobFuture<std::set<PeerId>> peer_set(DocumentId doc) const {
        return state_->issue_peer_set(task_, doc);
    }
    JobFuture<Response> request(PeerId target, Request request) const {
        return state_->issue_request(task_, std::move(target), std::move(request));
    }

private:
    TaskId task_;
    EffectsState* state_;
};

// Asks a peer to push the changes of a snapshot it holds; the failure text, or nothing.
Task<std::optional<std::string>> listen(Effects fx, PeerId target, SnapshotId snapshot);

}  // namespace norvex::sorvane
