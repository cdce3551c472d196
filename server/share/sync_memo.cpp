/*
 * Decides whether a hosted share's last step still holds by numbering the folds of library
 * changes. fold() marks touched projects with its number, and in_step() gives back a remembered
 * step unless a later mark hits its project or everything. One mutex guards the maps, and lookups
 * return copies, so no caller keeps a reference into them.
 */
#include "server/share/sync_memo.hpp"

#include "server/journal/library_layout.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

uint64_t ShareSyncMemo::fold(base::sql::Connection& conn) {
    std::lock_guard lock(mutex_);
    // Numbers start at 1, so a step's default read_at of 0 lies before the first fold.
    const uint64_t at = ++folds_;
    LibraryChanges changes = changes_.take(conn);
    if (changes.everything) {
        everything_at_ = at;
        return at;
    }
    if (changes.empty()) return at;
    try {
        for (const int64_t fk : changed_projects(conn, changes, changed_papers(conn, changes))) touched_at_[fk] = at;
    } catch (const std::exception&) {
        // Which projects changed cannot be told: none is in step any more.
        everything_at_ = at;
    }
    return at;
}

std::optional<HostedStep> ShareSyncMemo::in_step(const std::string& share_id, int64_t project_fk,
                                                 share::model::SyncDirection direction) {
    std::lock_guard lock(mutex_);
    const auto it = steps_.find(share_id);
    if (it == steps_.end()) return std::nullopt;
    const HostedStep& step = it->second;
    // Strictly later: a step read at fold 5 survives a mark of 5, whose changes it already read,
    // but not a mark of 6.
    if (step.project_fk != project_fk || step.direction != direction || everything_at_ > step.read_at) return std::nullopt;
    if (const auto t = touched_at_.find(project_fk); t != touched_at_.end() && t->second > step.read_at) return std::nullopt;
    return step;
}

void ShareSyncMemo::remember(const std::string& share_id, HostedStep step) {
    std::lock_guard lock(mutex_);
    steps_[share_id] = std::move(step);
}

void ShareSyncMemo::forget(const std::string& share_id) {
    std::lock_guard lock(mutex_);
    steps_.erase(share_id);
}

std::optional<PresenceSeen> ShareSyncMemo::presence_seen(const std::string& share_id) {
    std::lock_guard lock(mutex_);
    const auto it = presence_.find(share_id);
    if (it == presence_.end()) return std::nullopt;
    return it->second;
}

void ShareSyncMemo::saw_presence(const std::string& share_id, PresenceSeen seen) {
    std::lock_guard lock(mutex_);
    presence_[share_id] = std::move(seen);
}

void ShareSyncMemo::forget_presence(const std::string& share_id) {
    std::lock_guard lock(mutex_);
    presence_.erase(share_id);
}

ShareSyncMemo& share_sync_memo(ShareState& state) {
    // call_once gives threads racing for the first use the same memo.
    std::call_once(state.sync_memo_once, [&] { state.sync_memo = std::make_shared<ShareSyncMemo>(); });
    return *state.sync_memo;
}

bool same_transport(const std::weak_ptr<p2p::transport::ShareTransport>& held,
                    const std::shared_ptr<p2p::transport::ShareTransport>& now) {
    // An expired pointer locks to null, so a transport that is gone matches only when there is
    // none now.
    return held.lock() == now;
}

}  // namespace norvex::server
