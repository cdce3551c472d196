/*
 * Keeps account of the work that tasks want done outside the engine, and of the caches, change log
 * and snapshots that go with it. Issuing a job files it as fresh and as running and returns a
 * future; the gather calls hand fresh jobs out, and the complete calls fill the future's slot and
 * return the tasks that waited. A put also stays in a pending list until it is confirmed, and it
 * updates or drops cached knowledge of the trees it touches. Forgetting a task removes the jobs
 * nobody else waits for.
 */
#include "sorvane/effects.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <malloc.h>

#include "sorvane/error.hpp"

namespace norvex::sorvane {

namespace {

// Shared by all states in the process, so ids do not collide between them. Relaxed order is
// enough, since only the number itself has to be unique.
std::atomic<IoTaskId> g_io_counter{0};

IoTaskId next_io_id() { return g_io_counter.fetch_add(1, std::memory_order_relaxed); }

void add_waiter(std::vector<TaskId>& list, const TaskId& task) {
    for (const auto& t : list) {
        if (t == task) return;
    }
    list.push_back(task);
}

}  // namespace

// A glibc call that returns free heap pages to the system; the 0 asks for no spare room at the
// top.
void release_freed_memory() { ::malloc_trim(0); }

// A large download releases memory up to three times: here, in downloaded, and once more when the
// next sync starts.
void EffectsState::downloading(std::size_t records) {
    if (records < limits_.release_after_records) return;
    release_at_next_sync_ = true;
    if (limits_.release_memory) limits_.release_memory();
}

void EffectsState::downloaded(std::size_t records) {
    if (records >= limits_.release_after_records && limits_.release_memory) limits_.release_memory();
}

void EffectsState::sync_starting() {
    // The exchange comes first, so the flag is cleared even when there is no release hook.
    if (!std::exchange(release_at_next_sync_, false) || !limits_.release_memory) return;
    limits_.release_memory();
}

EffectsState::EffectsState(PeerId local, Authorizer authorize, EngineLimits limits)
    : local_peer_(std::move(local)), authorize_(std::move(authorize)), limits_(limits) {}

bool EffectsState::authorized(const PeerId& peer, const AccessTarget& target, Access access) const {
    // Without an authorizer, access is refused.
    return authorize_ && authorize_(peer, target, access);
}

// The table and the future share one slot, through which the result arrives. The description waits
// in fresh until the next gather, while running and waiters keep the id until the job is completed
// or forgotten.
template <typename Desc, typename R>
JobFuture<R> EffectsState::issue(JobTable<Desc, R>& table, IoTaskId id, const TaskId& task, Desc desc) {
    auto slot = std::make_shared<Slot<R>>();
    table.fresh.emplace_back(id, std::move(desc));
    table.running.emplace(id, slot);
    add_waiter(table.waiters[id], task);
    return JobFuture<R>(std::move(slot));
}

// An id that is unknown, already completed or forgotten changes nothing and gives an empty list.
template <typename Desc, typename R>
std::vector<TaskId> EffectsState::complete(JobTable<Desc, R>& table, IoTaskId id, R result) {
    if (auto it = table.running.find(id); it != table.running.end()) {
        // The value goes in before the wake, so whoever wakes finds it there.
        it->second->value = std::move(result);
        wake(it->second->waker);
        table.running.erase(it);
    }
    std::vector<TaskId> out;
    if (auto w = table.waiters.find(id); w != table.waiters.end()) {
        out = std::move(w->second);
        table.waiters.erase(w);
    }
    return out;
}

JobFuture<std::optional<Bytes>> EffectsState::issue_load(const TaskId& task, StorageKey key) {
    return issue(loads_, next_io_id(), task, std::move(key));
}

// Copies the unconfirmed puts under the prefix at the moment of issue. They stay with the future
// even if the puts are confirmed while the load is running.
RangeFuture EffectsState::issue_load_range(const TaskId& task, StorageKey prefix) {
    IoTaskId id = next_io_id();
    KvMap pending;
    for (const auto& [pid, kv] : pending_puts_) {
        if (kv.first.matches_prefix(prefix)) pending.insert_or_assign(kv.first, kv.second);
    }
    return RangeFuture(issue(load_ranges_, id, task, std::move(prefix)), std::move(pending));
}

JobFuture<std::monostate> EffectsState::issue_put(const TaskId& task, StorageKey key, Bytes value) {
    follow_put(key);
    IoTaskId id = next_io_id();
    // The pending copy uses the job's own id, by which complete_io and forget_task find it again.
    pending_puts_.emplace(id, std::make_pair(key, value));
    return issue(puts_, id, task, std::make_pair(std::move(key), std::move(value)));
}

// Adjusts the caches to a put at the time it is issued. Known trees that the key belongs to are
// dropped whole, while a document's content commits can take in a new commit and stay.
void EffectsState::follow_put(const StorageKey& key) {
    ++puts_issued_;
    for (auto it = known_trees_.begin(); it != known_trees_.end();) {
        // Shorter forms of the tree's key are part of what its range loads find.
        if (key.matches_prefix(it->first)) {
            it = known_trees_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = content_commits_.begin(); it != content_commits_.end();) {
        auto& known = it->second;
        // Only keys strictly below the tree concern this entry; one of the same depth or less
        // leaves it alone.
        if (!key.matches_prefix(known.tree) || key.components.size() <= known.tree.components.size()) {
            ++it;
            continue;
        }
        // Under the tree's loose-commit prefix, one component more: a commit this record can
        // name exactly as the engine names it. Anything else in the tree (a stratum above all)
        // changes what a whole load would keep loose.
        if (key.components.size() == known.loose.components.size() + 1 && key.matches_prefix(known.loose)) {
            // A last component that does not parse as a lower-case hex hash falls through to the
            // erase below.
            if (const auto bytes = lower_hex_hash(key.components.back())) {
                CommitHash h;
                h.bytes = *bytes;
                // Leaves an existing entry for the commit as it is; a new one starts with a
                // default value.
                known.commits.try_emplace(h);
                ++it;
                continue;
            }
        }
        it = content_commits_.erase(it);
    }
}

// Null means nothing is remembered, not that the document has no commits. The pointer leads into
// the map, and a later put, remember or forget can end its life.
const CommitSet* EffectsState::known_content_commits(const DocumentId& doc) const {
    auto it = content_commits_.find(doc);
    return it == content_commits_.end() ? nullptr : &it->second.commits;
}

void EffectsState::remember_content_commits(const DocumentId& doc, CommitSet commits) {
    // Both keys are built once and stored, so that follow_put need not build them for each put.
    StorageKey tree = StorageKey::stratree(doc, CommitCategory::Content);
    StorageKey loose = StorageKey::loose_commits_prefix(tree);
    content_commits_.insert_or_assign(doc, ContentCommits{std::move(tree), std::move(loose), std::move(commits)});
}

void EffectsState::forget_content_commits(const DocumentId& doc) { content_commits_.erase(doc); }

EffectsState::KnownTree* EffectsState::known_tree(const StorageKey& tree_key) {
    auto it = known_trees_.find(tree_key);
    return it == known_trees_.end() ? nullptr : &it->second;
}

void EffectsState::remember_tree(const StorageKey& tree_key, KnownTree tree) {
    // Makes room only for a key that is new. What goes is the first entry in the container's own
    // order, not the least recently used one.
    if (!known_trees_.contains(tree_key) && known_trees_.size() >= kKnownTreesKept) known_trees_.erase(known_trees_.begin());
    known_trees_.insert_or_assign(tree_key, std::move(tree));
}

bool EffectsState::put_pending_under(const StorageKey& prefix) const {
    return std::any_of(pending_puts_.begin(), pending_puts_.end(),
                       [&](const auto& p) { return p.second.first.matches_prefix(prefix); });
}

const Bytes* EffectsState::pending_put_value(const StorageKey& key) const {
    // The latest put of the key wins, as the host applies them in issue order.
    const Bytes* found = nullptr;
    IoTaskId latest = 0;
    for (const auto& [id, kv] : pending_puts_) {
        // Ids grow in issue order, so the highest is the latest put. The null test is needed
        // because 0 is a real id, the first one handed out.
        if (kv.first == key && (found == nullptr || id > latest)) {
            found = &kv.second;
            latest = id;
        }
    }
    return found;
}

JobFuture<std::set<PeerId>> EffectsState::issue_peer_set(const TaskId& task, DocumentId doc) {
    return issue(peer_sets_, next_io_id(), task, doc);
}

JobFuture<Response> EffectsState::issue_request(const TaskId& task, PeerId target, Request request) {
    RequestId id = RequestId::random();
    while (requests_.contains(id)) id = RequestId::random();
    auto slot = std::make_shared<Slot<Response>>();
    auto& running = requests_[id];
    // Copied here because the target is moved into the outgoing request further down.
    running.target = target;
    running.slot = slot;
    add_waiter(running.waiters, task);
    fresh_requests_.push_back(OutgoingRequest{id, std::move(target), std::move(request)});
    return JobFuture<Response>(std::move(slot));
}

std::vector<TaskId> EffectsState::complete_io(IoTaskId id, IoResult result) {
    // The cases follow the order of the alternatives in IoResult: load, range, put, delete, peer
    // set. Reordering that variant means changing these numbers too.
    switch (result.index()) {
        case 0: return complete(loads_, id, std::move(std::get<0>(result).value));
        case 1: return complete(load_ranges_, id, std::move(std::get<1>(result).entries));
        case 2: {
            // Only a put job with this id is confirmed; a stray id leaves the others pending.
            if (puts_.running.count(id) != 0) pending_puts_.erase(id);
            // This takes the id out of running, so the test above has to come first.
            return complete(puts_, id, std::monostate{});
        }
        case 3: return complete(deletes_, id, std::monostate{});
        default: return complete(peer_sets_, id, std::move(std::get<4>(result).peers));
    }
}

std::vector<TaskId> EffectsState::complete_request(const PeerId& from, const RequestId& id,
                                                   Response response) {
    auto it = requests_.find(id);
    // Only the peer asked answers for the request.
    if (it == requests_.end() || it->second.target != from) return {};
    auto& running = it->second;
    if (running.slot) {
        running.slot->value = std::move(response);
        wake(running.slot->waker);
    }
    std::vector<TaskId> out = std::move(running.waiters);
    requests_.erase(it);
    return out;
}

namespace {

// Takes the task off the list; true when nobody is left on it.
bool drop_waiter(std::vector<TaskId>& list, const TaskId& task) {
    list.erase(std::remove(list.begin(), list.end(), task), list.end());
    return list.empty();
}

}  // namespace

// Removes the task from each job's waiters and drops the jobs left with none, returning their ids.
// Jobs not yet gathered are not sent at all; for those already handed out, a later result finds no
// entry and is ignored.
template <typename Desc, typename R>
std::vector<IoTaskId> EffectsState::forget(JobTable<Desc, R>& table, const TaskId& task) {
    std::vector<IoTaskId> gone;
    for (auto it = table.waiters.begin(); it != table.waiters.end();) {
        if (drop_waiter(it->second, task)) {
            gone.push_back(it->first);
            table.running.erase(it->first);
            it = table.waiters.erase(it);
        } else {
            ++it;
        }
    }
    if (!gone.empty()) {
        // Without this, gather_io would still hand out jobs that nobody waits for.
        std::erase_if(table.fresh, [&](const auto& job) {
            return std::find(gone.begin(), gone.end(), job.first) != gone.end();
        });
    }
    return gone;
}

void EffectsState::forget_task(const TaskId& task) {
    forget(loads_, task);
    forget(load_ranges_, task);
    // The pending copy goes with the job, because no confirmation would remove it later.
    for (IoTaskId id : forget(puts_, task)) pending_puts_.erase(id);
    forget(deletes_, task);
    forget(peer_sets_, task);
    std::unordered_set<RequestId, IdHash> gone;
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (drop_waiter(it->second.waiters, task)) {
            gone.insert(it->first);
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
    // Requests not yet gathered are withdrawn in the same way as fresh storage jobs.
    if (!gone.empty()) {
        std::erase_if(fresh_requests_, [&](const OutgoingRequest& r) { return gone.contains(r.id); });
    }
}

// Order holds within each kind, not across kinds: a load issued after a put still stands before it
// in the batch. Descriptions are moved out, and the jobs stay in running until they complete.
std::vector<IoTask> EffectsState::gather_io() {
    std::vector<IoTask> out;
    out.reserve(loads_.fresh.size() + load_ranges_.fresh.size() + deletes_.fresh.size() +
                puts_.fresh.size() + peer_sets_.fresh.size());
    for (auto& [id, key] : loads_.fresh) out.push_back(IoTask{id, io::Load{std::move(key)}});
    for (auto& [id, key] : load_ranges_.fresh) out.push_back(IoTask{id, io::LoadRange{std::move(key)}});
    for (auto& [id, key] : deletes_.fresh) out.push_back(IoTask{id, io::Delete{std::move(key)}});
    for (auto& [id, kv] : puts_.fresh) {
        out.push_back(IoTask{id, io::Put{std::move(kv.first), std::move(kv.second)}});
    }
    for (auto& [id, doc] : peer_sets_.fresh) out.push_back(IoTask{id, io::PeerSet{doc}});
    loads_.fresh.clear();
    load_ranges_.fresh.clear();
    deletes_.fresh.clear();
    puts_.fresh.clear();
    peer_sets_.fresh.clear();
    return out;
}

std::vector<OutgoingRequest> EffectsState::gather_requests() { return std::exchange(fresh_requests_, {}); }

// Counts jobs from the moment they are issued, whether or not they have been gathered.
std::size_t EffectsState::pending_job_count() const {
    return loads_.running.size() + load_ranges_.running.size() + puts_.running.size() +
           deletes_.running.size() + peer_sets_.running.size() + requests_.size();
}

void EffectsState::log_change(DocumentId doc, PeerId from, UploadItem item, CommitCategory category) {
    change_log_.push_back(ChangeLogEntry{std::move(from), std::move(item), doc, category});
}

// The cursor is a position in the change log: 0 would replay all of it, and the log's current size
// only what follows.
void EffectsState::register_listener(PeerId peer, std::set<DocumentId> docs, std::uint64_t cursor) {
    listeners_.push_back(Listener{std::move(peer), std::move(docs), cursor});
}

// Each listener reads the log from its own cursor to the end. With five entries and a cursor of 3
// it looks at entries 3 and 4, then stands at 5. Entries it filters out are passed for good as
// well.
std::vector<Envelope> EffectsState::forward_changes() {
    std::map<PeerId, std::vector<Notification>> by_peer;
    const std::uint64_t end = change_log_.size();
    for (auto& l : listeners_) {
        for (std::uint64_t i = l.cursor; i < end; ++i) {
            const auto& e = change_log_[i];
            // Changes are not echoed to the peer they came from, and only content changes are
            // forwarded.
            if (e.category != CommitCategory::Content || e.from_peer == l.peer) continue;
            if (l.docs.count(e.doc) == 0) continue;
            by_peer[l.peer].push_back(Notification{local_peer_, e.doc, e.item});
        }
        l.cursor = end;
    }
    std::vector<Envelope> out;
    // Envelopes come out grouped by peer, in the order of the peer ids.
    for (auto& [peer, notes] : by_peer) {
        for (auto& n : notes) out.push_back(Envelope{local_peer_, peer, RpcMessage{std::move(n)}});
    }
    return out;
}

void EffectsState::insert_snapshot(PeerId owner, Snapshot snapshot, RibltEncoder encoder) {
    // Copied first, because the snapshot is moved into its entry at the end.
    SnapshotId id = snapshot.id;
    auto& owned = snapshots_by_owner_[owner];
    // Replacing comes before the limit check, so the old entry does not count. With a limit of 2
    // and a, b stored, inserting b again keeps a.
    if (auto it = snapshots_.find(id); it != snapshots_.end()) {
        // Replacing an entry under the same id: forget it from its previous owner's list.
        auto& prev = snapshots_by_owner_[it->second.owner];
        for (auto p = prev.begin(); p != prev.end(); ++p) {
            if (*p == id) {
                prev.erase(p);
                break;
            }
        }
        snapshots_.erase(it);
    }
    // Drops the owner's oldest snapshots until there is room for one more; a limit of 0 means no
    // limit.
    while (limits_.max_snapshots_per_peer > 0 && owned.size() >= limits_.max_snapshots_per_peer) {
        snapshots_.erase(owned.front());
        owned.pop_front();
    }
    owned.push_back(id);
    snapshots_.insert_or_assign(id, SnapshotEntry{std::move(snapshot), std::move(encoder), std::move(owner)});
}

SnapshotEntry* EffectsState::find_snapshot(const SnapshotId& id) {
    auto it = snapshots_.find(id);
    return it == snapshots_.end() ? nullptr : &it->second;
}

const SnapshotEntry* EffectsState::find_snapshot(const SnapshotId& id) const {
    auto it = snapshots_.find(id);
    return it == snapshots_.end() ? nullptr : &it->second;
}

// Gives no value on success and an error text otherwise. The parameters are taken by value, so the
// coroutine still has them after it was suspended.
Task<std::optional<std::string>> listen(Effects fx, PeerId target, SnapshotId snapshot) {
    Request req = request::Listen{snapshot};
    Response r = co_await fx.request(target, std::move(req));
    if (std::holds_alternative<response::Listen>(r)) {
        // Noted only once the peer has accepted, so a refused request leaves no mark.
        fx.state().note_listening(target);
        co_return std::nullopt;
    }
    if (const auto* e = std::get_if<response::Err>(&r)) co_return e->text;
    co_return std::string(kIncorrectResponseType);
}

}  // namespace norvex::sorvane
