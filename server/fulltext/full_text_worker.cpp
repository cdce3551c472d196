/*
 * Runs a background loop that fetches the TeX source of one paper at a time, extracts its text and
 * stores it. A supervisor starts the job on its own thread and restarts it after an escaped
 * exception; inside the job, a failed fetch arrives as a RouteError and only delays or parks that
 * paper. Queue, retry map and failure streak are locals of the job, so a restart forgets every
 * parked paper. Waits report false on a stop request, and each caller then returns at once.
 */
#include "server/fulltext/full_text_worker.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config/config.hpp"
#include "core/error/service_error.hpp"
#include "core/service/app_db.hpp"
#include "core/sources/arxiv_politeness.hpp"
#include "core/sources/arxiv_source.hpp"
#include "core/sources/tex_source.hpp"
#include "server/handlers/full_text_steps.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace norvex::server {
namespace {

constexpr int kJobRuns = 5;
constexpr auto kCrashPause = 60s;
constexpr auto kDisabledPoll = 60s;
constexpr auto kLongestSleep = 60s;
constexpr auto kLongestIdle = 300s;
constexpr auto kAfterSuccess = 15s;
constexpr auto kRetryDelay = 600s;
// Count at which a paper gets no next attempt time. It is also written directly to park a paper at
// once.
constexpr uint32_t kParkAt = 5;

// The temporary folder of one fetch; removed with everything in it however the fetch ends.
class TempDir {
public:
    TempDir() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp replaces the X's in place, so the string holds the real folder name only after
        // the call succeeds.
        std::string pattern = (base / ".tmpXXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw core::ServiceError(core::ServiceError::Internal,
                                     fmt::format("create temp dir for TeX source: {}", std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the same folder a second time, perhaps while the other owner still uses
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

uint32_t saturating_add(uint32_t a) { return a == UINT32_MAX ? a : a + 1; }

// Doubles with each failure in a row: streak 1 gives 30 s, streak 7 gives 1920 s, and streak 8
// gives 3840 s, cut to 3600 s. Capping the shift at 8 keeps a long streak from overflowing it.
std::chrono::seconds failure_pause(uint32_t streak) {
    int64_t secs = 15LL << std::min<uint32_t>(streak, 8);
    return std::chrono::seconds(std::min<int64_t>(secs, 3600));
}

}  // namespace

SourceDownloader arxiv_source_downloader(fs::path data_dir) {
    return [data_dir = std::move(data_dir)](const std::string& url, const fs::path& dir, const std::string& name) {
        return core::download_arxiv_source(url, dir, name, data_dir, core::kMaxSourceArchiveBytes);
    };
}

// Failures leave as RouteError, the one type the job handles per paper. An exception that is not a
// ServiceError passes through and ends the job run.
core::FullTextRefresh fetch_full_text(core::AppState& state, const core::PaperRow& row,
                                      const SourceDownloader& download) {
    try {
        std::string pdf_url(core::tex_source_url(row));
        std::string text;
        {
            // The inner block ends before the database write, so the archive is already gone from
            // disk when the text is stored.
            TempDir tmp;
            const std::string src_url = core::pdf_url_to_src_url(pdf_url);
            const std::string file_name = core::sanitize_path_component(pdf_url, "tar.gz");
            fs::path archive = download(src_url, tmp.path(), file_name);
            core::TexExtraction got;
            try {
                got = core::extract_tex_text(archive);
            } catch (const std::exception& e) {
                // Rewrapped so that a bad archive counts as this paper's failure instead of
                // stopping the whole job.
                throw core::ServiceError(core::ServiceError::Internal, fmt::format("extract TeX source: {}", e.what()));
            }
            // An archive we cannot read says nothing about the paper's TeX: storing its empty
            // text would mark the version fetched for good.
            if (got.status == core::TexExtraction::Unreadable) {
                throw core::ServiceError(core::ServiceError::Upstream,
                                         fmt::format("{}: the source archive could not be read ({})", src_url, got.reason));
            }
            text = std::move(got.text);
        }
        return db_store_full_text(state, core::FullTextUpdate{row.source_id, std::move(text), row.version});
    } catch (const core::ServiceError& e) {
        throw core::RouteError::from_service_error(e);
    }
}

// A missing or non-boolean setting counts as off, as do unreadable settings. They are loaded on
// each call, so a change takes effect without a restart.
bool full_text_worker_enabled_gate() {
    try {
        core::Settings settings = core::load_settings();
        const base::Json* v = settings.get("full_text_worker_enabled");
        return v && v->is_boolean() && v->get<bool>();
    } catch (const core::ServiceError& e) {
        base::logf("[full-text] settings unreadable, staying idle: {}", e.display());
        return false;
    }
}

// Sleeps in slices of at most 60 s, so 150 s becomes 60, 60 and 30, and checks the gate after
// each. False means stop; true means either the time is up or the gate closed, and the job loop
// then checks the gate itself.
bool full_text_idle_wait(const FullTextJobDeps& deps, std::chrono::seconds total) {
    std::chrono::seconds elapsed{0};
    while (elapsed < total) {
        auto chunk = std::min<std::chrono::seconds>(total - elapsed, kLongestSleep);
        if (!deps.sleep(chunk)) return false;
        if (!deps.gate()) return true;
        elapsed += chunk;
    }
    return true;
}

void full_text_job(core::AppState& state, FullTextJobDeps deps, std::stop_token stop) {
    if (!deps.gate) deps.gate = full_text_worker_enabled_gate;
    if (!deps.sleep) {
        deps.sleep = [clock = deps.clock, stop](std::chrono::seconds d) { return base::rt::sleep_for(*clock, stop, d); };
    }
    if (!deps.fetch) {
        auto download = arxiv_source_downloader(core::data_dir());
        deps.fetch = [&state, download](const core::PaperRow& row) { return fetch_full_text(state, row, download); };
    }
    FullTextQueue queue;
    FullTextRetryMap retries;
    uint32_t streak = 0;
    while (!stop.stop_requested()) {
        if (!deps.gate()) {
            if (!deps.sleep(kDisabledPoll)) return;
            continue;
        }
        const auto now = deps.clock->now();
        std::optional<core::PaperRow> row = core::with_app_db(*state.db, [&](base::sql::Connection& conn) {
            // The work list is read again only once the queue has run empty.
            if (queue.empty()) full_text_work_list(conn, queue);
            return next_full_text_candidate(conn, queue, retries, now);
        });
        if (!row) {
            std::chrono::steady_clock::duration wait = kLongestIdle;
            for (const auto& [id, r] : retries) {
                // Parked papers have no time and do not shorten the wait.
                if (r.next_attempt && *r.next_attempt > now) wait = std::min(wait, *r.next_attempt - now);
            }
            // Rounded up so the job does not wake just before a retry is due: 90.4 s becomes 91 s.
            auto secs = std::chrono::ceil<std::chrono::seconds>(wait);
            if (!full_text_idle_wait(deps, secs)) return;
            continue;
        }
        // Checked before fetching, so a paper without a usable source URL is parked without adding
        // to the streak or costing a pause.
        try {
            (void)core::tex_source_url(*row);
        } catch (const core::ServiceError& e) {
            base::logf("[full-text] {} parked: {}", row->source_id, e.display());
            retries[row->source_id] = {std::nullopt, kParkAt};
            std::this_thread::yield();
            continue;
        }
        const std::string id = row->source_id;
        core::FullTextRefresh outcome;
        try {
            outcome = deps.fetch(*row);
        } catch (const core::RouteError& e) {
            base::logf("[full-text] {} failed: {} {}", id, e.status, e.detail);
            auto it = retries.find(id);
            uint32_t a = it == retries.end() ? 0 : it->second.attempts;
            // Only the first failure of a streak counts against its paper, so an outage that fails
            // many papers in a row does not park them all. With streak 0 a new paper goes to 1;
            // the next paper to fail stays at 0 and is simply retried later.
            if (streak == 0) a = saturating_add(a);
            if (a >= kParkAt) {
                retries[id] = {std::nullopt, a};
            } else {
                // The delay runs from when the paper was picked, not from when the fetch failed.
                retries[id] = {now + kRetryDelay, a};
            }
            streak = saturating_add(streak);
            if (!full_text_idle_wait(deps, failure_pause(streak))) return;
            continue;
        }
        if (outcome.indexed && outcome.chars && *outcome.chars == 0) {
            base::logf("[full-text] {} \u2014 tarball held no TeX, indexed empty", id);
        } else if (outcome.indexed) {
            base::logf("[full-text] {} \u2014 {} chars", id, outcome.chars.value_or(0));
        } else {
            base::logf("[full-text] {} \u2014 empty re-fetch, kept the stored text", id);
        }
        streak = 0;
        if (outcome.indexed) {
            retries.erase(id);
        } else {
            // Nothing new was stored, so the paper is parked rather than left open to the same
            // fetch again.
            retries[id] = {std::nullopt, kParkAt};
        }
        if (!full_text_idle_wait(deps, kAfterSuccess)) return;
    }
}

// Calls the factory anew for each run, so no state carries over from a failed one. A normal return
// ends the worker; after the fifth failure it pauses once more, then gives up.
void full_text_worker(const FullTextJobFactory& factory, const FullTextSleep& sleep) {
    for (int attempt = 1; attempt <= kJobRuns; ++attempt) {
        std::string failure;
        try {
            factory()();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        base::logf("[full-text] worker stopped ({}/{}): {}", attempt, kJobRuns, failure);
        if (!sleep(kCrashPause)) return;
    }
    base::log_line("[full-text] worker kept failing; not restarting again this session");
}

// The thread keeps a reference to the state, which must outlive it. Destroying the returned
// jthread requests a stop and joins.
std::jthread spawn_full_text_worker(core::AppState& state) {
    return std::jthread([&state](std::stop_token stop) {
        full_text_worker([&state, stop] { return [&state, stop] { full_text_job(state, {}, stop); }; },
                         [stop](std::chrono::seconds d) { return base::rt::sleep_for(base::rt::system_clock(), stop, d); });
    });
}

}  // namespace norvex::server
