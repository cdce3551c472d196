#pragma once

// The encrypted roles of the single-share sync: the host's pass (e2ee_sync_hoster.cpp), which
// takes the members' edits into the library and republishes the project, and a member's pass
// (e2ee_sync_reader.cpp), which offers an editor's edits and applies what the host holds.

#include <string>

#include "base/json.hpp"
#include "core/service/app_state.hpp"
#include "server/share/share_state.hpp"
#include "server/share/sync_memo.hpp"
#include "share/model/model.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server {

// With `later`, the republish's kv.bin wait is added to it instead of waited for here; with
// `pass`, what the pass read at its start stands in for reading it again.
base::Json sync_e2ee_hoster(core::AppState& app, ShareState& st, const std::string& id,
                            share::model::SyncDirection direction, p2p::transport::LaterFlushes* later = nullptr,
                            SyncPass* pass = nullptr);

// The encrypted host's step for a pass's start, in the pass's hold of the library: the memo's
// step while it holds and no PDF came for its papers; none otherwise.
std::optional<HostedStep> e2ee_step_at_pass_start(base::sql::Connection& c, const core::AppState& app, ShareState& st,
                                                  SyncPass& pass, const std::string& id, int64_t project_fk,
                                                  share::model::SyncDirection direction);
base::Json sync_e2ee_reader(core::AppState& app, ShareState& st, const std::string& id,
                            share::model::SyncDirection direction);

// A library edit made while a pass runs (a rename, say) is in neither what the pass read nor
// what it pushed, so applying the share's state over it would silently undo it. Such a pass
// writes nothing to the library and gives way to a fresh one, which carries the edit; this many
// times at the most.
inline constexpr int kSyncPassAttempts = 3;
void log_pass_gave_way(const std::string& id, int attempt);

}  // namespace norvex::server
