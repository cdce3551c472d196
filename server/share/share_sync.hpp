#pragma once

// Keeping shares in step: the single-share sync (what the manual sync route and every loop pass
// run), the pass over every share in ascending id order, and the loop thread that runs a pass at
// once, then 300 s later or 3 s after a wake-up.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/rt.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"

namespace norvex::server {

struct SyncPass;

inline constexpr std::chrono::seconds kShareSyncPeriod{300};
inline constexpr std::chrono::seconds kShareSyncSettle{3};

// A SyncResult or SyncStatus; throws RouteError. With `later`, an encrypted host's wait for
// kv.bin is added to it rather than waited for (sync_all_shares waits once for the pass).
// With `pass`, what the pass over every share read at its start stands in for reading it again.
base::Json share_sync_one(core::AppState& app, ShareState& state, const std::string& id,
                          p2p::transport::LaterFlushes* later = nullptr, SyncPass* pass = nullptr);

// The share's current run of failed syncs, none while its last sync went through (or none ran).
std::optional<ShareState::SyncFailure> share_sync_failure(ShareState& state, const std::string& id);
// A share that left this device starts afresh should it come back.
void forget_sync_failure(ShareState& state, const std::string& id);

// Every share with a document, each under its lock; failures are logged, never thrown.
void sync_all_shares(core::AppState& app, ShareState& state);

// The background loop: a thread waiting on `wake` (its clock drives the timing) between passes.
class ShareSyncLoop {
public:
    ShareSyncLoop(core::AppState app, std::shared_ptr<ShareState> state, base::rt::Notifier& wake);
    ~ShareSyncLoop();
    void start();
    void stop();
    // Asks the thread to end after the step it is in; stop() then joins it.
    void request_stop() { thread_.request_stop(); }
    std::uint64_t passes() const { return passes_.load(); }
    // Waits (really) until at least `n` passes have finished; for tests.
    void wait_for_passes(std::uint64_t n) const;

private:
    void run(std::stop_token stop);
    core::AppState app_;
    std::shared_ptr<ShareState> state_;
    base::rt::Notifier& wake_;
    std::atomic<std::uint64_t> passes_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::jthread thread_;
};

}  // namespace norvex::server
