#pragma once

// The full-text worker: a background thread for the life of the process that walks the
// library's arXiv papers whose TeX source was never fetched, oldest first, and indexes the text
// of each. It works only while the setting "full_text_worker_enabled" is true, paces itself
// (15 s after a fetch, growing pauses while fetches keep failing), gives a failing paper five
// chances per process, and is restarted after a crash at most four times.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/rt.hpp"
#include "core/error/route_error.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/queries/full_text.hpp"
#include "core/storage/rows.hpp"

namespace norvex::server {

// Puts the source archive at `url` into `dir` under `file_name` and answers its path.
using SourceDownloader = std::function<std::filesystem::path(const std::string& url, const std::filesystem::path& dir,
                                                             const std::string& file_name)>;

// The arXiv download with the worker's limit and the data directory's pacing markers.
SourceDownloader arxiv_source_downloader(std::filesystem::path data_dir);

// Downloads, extracts and stores the TeX text of one paper version, in a private temporary
// folder that is gone again when the call ends. Throws RouteError. An archive that cannot be
// read at all fails (502) and leaves the version unfetched, so it is tried again later.
core::FullTextRefresh fetch_full_text(core::AppState& state, const core::PaperRow& row,
                                      const SourceDownloader& download);

// One plain sleep of the worker; false when the worker is being stopped.
using FullTextSleep = std::function<bool(std::chrono::seconds)>;

// What a job needs from outside, all of it replaceable by tests.
struct FullTextJobDeps {
    base::rt::Clock* clock = &base::rt::system_clock();
    FullTextSleep sleep;         // default: an interruptible sleep on `clock`
    std::function<bool()> gate;  // default: full_text_worker_enabled_gate
    std::function<core::FullTextRefresh(const core::PaperRow&)> fetch;
};

// Reads user_settings.json afresh; true only for the JSON boolean true.
bool full_text_worker_enabled_gate();

// Waits `total` in steps of at most 60 s, ending early when the gate closes. False when the
// wait was stopped.
bool full_text_idle_wait(const FullTextJobDeps& deps, std::chrono::seconds total);

// The endless loop; returns only when stopped, throws when it crashes.
void full_text_job(core::AppState& state, FullTextJobDeps deps, std::stop_token stop);

using FullTextJobFactory = std::function<std::function<void()>()>;

// Runs jobs from the factory one after another: a crashed job is reported and, after 60 s,
// replaced, five runs at most; a job that returns ends the worker.
void full_text_worker(const FullTextJobFactory& factory, const FullTextSleep& sleep);

// Starts the worker for the running application. The thread is stopped and joined when the
// returned handle goes.
std::jthread spawn_full_text_worker(core::AppState& state);

}  // namespace norvex::server
