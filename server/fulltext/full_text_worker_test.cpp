/*
 * Exercises the full-text worker with no network and no real waiting: the work list, the gate, the
 * job loop, the restart wrapper and a single fetch. The job tests put a Run behind the job's
 * dependencies, so a sleep only moves a manual clock and each fetch is noted with its simulated
 * time; the assertions then read pacing and parking off those records. Such a run ends only when a
 * gate or fetch callback requests a stop, so a new test needs a stop condition that is sure to be
 * reached. The library is a migrated database in a temporary folder.
 */
#include "server/fulltext/full_text_worker.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "base/testing/log_capture.hpp"
#include "core/error/service_error.hpp"
#include "core/service/app_db.hpp"
#include "core/sources/tex_archive_writer_test_support.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/handlers/full_text_steps.hpp"

namespace norvex::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using norvex::testing::LogCapture;

// Gives each test its own data directory and library. NORVEX_DATA_DIR belongs to the whole
// process, so two of these tests cannot share a process at the same time.
class FullTextWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("NORVEX_DATA_DIR");
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned. nullopt stands for "was not set", which TearDown must undo with unsetenv and
        // not with an empty value.
        old_data_dir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("NORVEX_DATA_DIR", tmp_.path().c_str(), 1);
        const auto file = tmp_.path() / "papers.db";
        auto conn = core::open_db(file);
        // The migrations have to run before the connection is moved into the AppDb below; after
        // that the tests reach it through db().
        core::run_migrations(conn);
        state_ = core::AppState{tmp_.path() / "pdfs", tmp_.path() / "vaults",
                                std::make_shared<core::AppDb>(file, std::move(conn))};
    }
    void TearDown() override {
        if (old_data_dir_) {
            ::setenv("NORVEX_DATA_DIR", old_data_dir_->c_str(), 1);
        } else {
            ::unsetenv("NORVEX_DATA_DIR");
        }
    }
    base::sql::Connection& db() {
        // The explicit reference return type keeps the lambda from deducing a copy. The reference
        // outlives the with_app_db call, so it is used outside that call; this suits tests that
        // work on the library from one thread.
        return core::with_app_db(*state_.db, [](base::sql::Connection& c) -> base::sql::Connection& { return c; });
    }
    // Stores version 1 of an arXiv paper. The /pdf/ form of the URL matters: WorkListAndCandidates
    // shows that an arXiv paper with an /abs/ URL is not put on the work list. `date` must parse,
    // since the result is dereferenced unchecked.
    void add(const std::string& id, const std::string& date) {
        core::SourcePaper p;
        p.source_id = "arxiv:" + id;
        p.version = 1;
        p.title = "Paper " + id;
        p.published = *base::parse_date(date);
        p.url = "https://arxiv.org/pdf/" + id + "v1";
        core::insert_paper(db(), p);
    }
    // Builds the row by hand without reading the library, so id, version and URL must stay in step
    // with what add() stores.
    core::PaperRow row_of(const std::string& id) {
        core::PaperRow r;
        r.source_id = "arxiv:" + id;
        r.version = 1;
        r.url = "https://arxiv.org/pdf/" + id + "v1";
        return r;
    }
    // COALESCE makes a mark that was never set read as 0. The result is dereferenced, so the paper
    // must have been added first.
    int64_t downloaded(const std::string& id) {
        return *db().query_value<int64_t>(
            "SELECT COALESCE(downloaded_source, 0) FROM latest_papers WHERE source_id = ?1", "arxiv:" + id);
    }

    // A job on simulated time: every sleep moves the clock at once and is recorded; the job is
    // stopped once `until` says so.
    struct Run {
        base::rt::ManualClock clock;
        std::stop_source stop;
        std::vector<std::chrono::seconds> sleeps;
        // Source id and start time of each fetch. The entry is made before the test's callback
        // runs, so a callback finds its own call already counted: size() is 11 during the eleventh
        // fetch.
        std::vector<std::pair<std::string, base::rt::SteadyTime>> fetches;
    };
    // Wires a job to `run`. The lambdas keep a reference to it, so the Run must outlive the job;
    // gate and fetch are the test's own.
    FullTextJobDeps deps(Run& run, std::function<bool()> gate,
                         std::function<core::FullTextRefresh(const core::PaperRow&)> fetch) {
        FullTextJobDeps d;
        d.clock = &run.clock;
        d.gate = std::move(gate);
        d.sleep = [&run](std::chrono::seconds s) {
            // Recorded and added to the clock before the stop is looked at, so the sleep during
            // which a run ends still shows up in `sleeps`.
            run.sleeps.push_back(s);
            run.clock.advance(s);
            return !run.stop.stop_requested();
        };
        d.fetch = [&run, fetch = std::move(fetch)](const core::PaperRow& row) {
            run.fetches.emplace_back(row.source_id, run.clock.now());
            return fetch(row);
        };
        return d;
    }

    norvex::testing::TempDir tmp_;
    core::AppState state_;
    std::optional<std::string> old_data_dir_;
};

TEST_F(FullTextWorkerTest, WorkListAndCandidates) {
    add("2401.00003", "2024-01-02");
    add("2401.00002", "2024-01-01");
    add("2401.00001", "2024-01-01");  // same day as ...02: source id order
    // Older than all the others, so it would lead the list if papers from outside arXiv were let
    // in.
    core::SourcePaper doi;
    doi.source_id = "doi:10.1/x";
    doi.version = 1;
    doi.title = "D";
    doi.published = *base::parse_date("2000-01-01");
    doi.url = "https://x/pdf/1";
    core::insert_paper(db(), doi);
    // An arXiv id this time, but without a PDF URL: each of the two extra papers breaks just one
    // condition of the work list.
    core::SourcePaper no_pdf = doi;
    no_pdf.source_id = "arxiv:2401.00009";
    no_pdf.url = "https://arxiv.org/abs/2401.00009";
    core::insert_paper(db(), no_pdf);

    FullTextQueue queue;
    full_text_work_list(db(), queue);
    EXPECT_THAT(queue, ElementsAre("arxiv:2401.00001", "arxiv:2401.00002", "arxiv:2401.00003"));

    const auto now = base::rt::SteadyTime{} + 1000s;
    // An entry holds the next attempt and the number of failures so far. The first paper is due
    // only in 10 s; the second has used up its five tries and has no next attempt, which is what
    // parks it.
    FullTextRetryMap retries{{"arxiv:2401.00001", {now + 10s, 1}}, {"arxiv:2401.00002", {std::nullopt, 5}}};
    db().exec("UPDATE PAPER_META SET DOWNLOADED_SOURCE = 1 WHERE PAPER_ID = (SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = 'arxiv:2401.00003')");
    queue.push_back("arxiv:2401.99999");  // left the library since the list was read
    // Not yet due, parked, fetched meanwhile, gone: every id is consumed and none is offered.
    EXPECT_EQ(next_full_text_candidate(db(), queue, retries, now), std::nullopt);
    EXPECT_TRUE(queue.empty());

    // The call above emptied the queue, so it has to be read again. Paper ...03 is now marked as
    // fetched and no longer belongs to the list.
    full_text_work_list(db(), queue);
    // Pins the boundary: an attempt due at `now` itself counts as due. One tick of strictness more
    // and the lookup would answer nullopt, as it did at 10 s ahead.
    retries["arxiv:2401.00001"].next_attempt = now;  // due exactly now
    auto got = next_full_text_candidate(db(), queue, retries, now);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source_id, "arxiv:2401.00001");
}

TEST_F(FullTextWorkerTest, ClosedGateNeverTouchesTheLibrary) {
    // A library handle that cannot be opened: any database step would crash the job.
    core::AppState unopenable{tmp_.path() / "p", tmp_.path() / "v",
                              std::make_shared<core::AppDb>(tmp_.path() / "missing" / "papers.db")};
    Run run;
    int gate_calls = 0;
    auto d = deps(
        run,
        [&] {
            // The stop is requested inside the fifth gate call. The sleep that follows is still
            // recorded before it answers false, which makes the fifth 60 s entry below.
            if (++gate_calls == 5) run.stop.request_stop();
            return false;
        },
        [](const core::PaperRow&) -> core::FullTextRefresh { throw std::logic_error("no fetch"); });
    // Must return normally: opening the library would throw out of this call, and so would the
    // logic_error of the fetch if it got past the job.
    full_text_job(unopenable, d, run.stop.get_token());
    EXPECT_THAT(run.sleeps, ElementsAre(60s, 60s, 60s, 60s, 60s));
    EXPECT_TRUE(run.fetches.empty());
}

TEST_F(FullTextWorkerTest, GateReadsTheSettingsFileEachTime) {
    struct Case {
        const char* file;  // nullptr: no file
        bool open;
    };
    // Only the JSON boolean opens the gate; the string "true" and the number 1 look alike but keep
    // it closed, as do a missing and a malformed file.
    const Case cases[] = {{nullptr, false},
                          {R"({"full_text_worker_enabled": true})", true},
                          {R"({"full_text_worker_enabled": false})", false},
                          {R"({"full_text_worker_enabled": "true"})", false},
                          {R"({"full_text_worker_enabled": 1})", false},
                          {"{not json", false}};
    for (const auto& c : cases) {
        // Removed before each case, so that nothing a previous case wrote can decide the next one.
        std::filesystem::remove(tmp_.path() / "user_settings.json");
        if (c.file) std::ofstream(tmp_.path() / "user_settings.json") << c.file;
        // A fresh capture per case, so the exact match on the log below sees only the lines of
        // this reading.
        LogCapture log;
        EXPECT_EQ(full_text_worker_enabled_gate(), c.open) << (c.file ? c.file : "none");
        if (c.file && std::string(c.file) == "{not json") {
            EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("[full-text] settings unreadable, staying idle: ")));
        }
    }
}

TEST_F(FullTextWorkerTest, FailurePausesGrowToAnHour) {
    // One paper more than the eleven fetches, so the run never depends on a paper that failed
    // becoming due again, and the gaps show the pause after failures alone.
    for (int i = 0; i < 12; ++i) add("2401.1" + std::to_string(1000 + i), "2024-01-01");
    Run run;
    LogCapture log;
    auto d = deps(
        run, [] { return true; },
        [&run](const core::PaperRow&) -> core::FullTextRefresh {
            // The stop comes with the eleventh fetch, which gives ten gaps; the fetch still fails,
            // and the job ends on the way to the next one.
            if (run.fetches.size() == 11) run.stop.request_stop();
            throw core::RouteError(502, "arXiv is down");
        });
    full_text_job(state_, d, run.stop.get_token());
    ASSERT_EQ(run.fetches.size(), 11u);
    std::vector<int64_t> gaps;
    // A fetch takes no simulated time, so the distance between two starts is exactly the pause
    // between them.
    for (size_t i = 1; i < run.fetches.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(run.fetches[i].second - run.fetches[i - 1].second)
                           .count());
    }
    // Doubling from 30 s: the seventh pause is 30 x 64 = 1920 s, the eighth would be 3840 s and is
    // held at 3600 s, where it stays.
    EXPECT_THAT(gaps, ElementsAre(30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600));
    EXPECT_THAT(log.lines()[0], HasSubstr("failed: 502 arXiv is down"));
}

TEST_F(FullTextWorkerTest, APaperFailingBetweenSuccessesIsParkedAfterFiveSpacedTries) {
    add("2401.00001", "2020-01-01");  // oldest: first in the work list
    add("2401.00002", "2024-01-01");
    Run run;
    LogCapture log;
    auto d = deps(
        run, [] { return true; },
        [&run](const core::PaperRow& row) -> core::FullTextRefresh {
            // Checked on every fetch, which works as an end because the second paper never stops
            // being offered. Past 10000 s there has been ample time for a sixth try, had the first
            // paper not been parked.
            if (run.clock.now() > base::rt::SteadyTime{} + 10000s) run.stop.request_stop();
            if (row.source_id == "arxiv:2401.00001") throw core::RouteError(502, "bad archive");
            // Success without marking the paper fetched, so it keeps coming back.
            return core::FullTextRefresh{row.source_id, 1, true, 3, std::nullopt};
        });
    full_text_job(state_, d, run.stop.get_token());
    std::vector<base::rt::SteadyTime> tries;
    for (const auto& [id, at] : run.fetches) {
        if (id == "arxiv:2401.00001") tries.push_back(at);
    }
    ASSERT_EQ(tries.size(), 5u);
    // The other paper's successes keep ending the failure streak, so this spacing comes from the
    // paper's own retry time and not from the growing pause.
    for (size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], 600s);
    // The tries must have ended well before the run did. Without this bound, five tries spread
    // over the whole run would pass as parking.
    EXPECT_GT(run.clock.now() - tries.back(), 5000s);  // parked: never tried again
    EXPECT_THAT(log.lines(), ::testing::Contains("[full-text] arxiv:2401.00002 \u2014 3 chars"));
}

// During an outage every fetch fails, but only the first failure of the streak is the paper's
// own: a paper is never parked by failures that a success elsewhere never came between.
TEST_F(FullTextWorkerTest, AnOutageParksNoPaper) {
    add("2401.00001", "2024-01-01");
    Run run;
    LogCapture log;
    // The pauses after twelve failures alone come to 21810 s: 3810 s for the first seven (30 up to
    // 1920), then five of 3600 s. The day allowed by the gate below leaves room for them and for
    // the paper's own retry time.
    const size_t outage = 12;  // well past the five tries that park a paper
    auto d = deps(
        run,
        [&run] {
            // A parked paper is never fetched again: end the run a day later instead of waiting.
            if (run.clock.now() > base::rt::SteadyTime{} + 86400s) run.stop.request_stop();
            return true;
        },
        [&run, outage](const core::PaperRow& row) -> core::FullTextRefresh {
            // The current fetch is already counted, so calls 1 to 12 fail and the thirteenth
            // succeeds; hence outage + 1 fetches in all.
            if (run.fetches.size() <= outage) throw core::RouteError(503, "arXiv is down");
            run.stop.request_stop();
            return core::FullTextRefresh{row.source_id, 1, true, 3, std::nullopt};
        });
    full_text_job(state_, d, run.stop.get_token());
    EXPECT_EQ(run.fetches.size(), outage + 1);
    EXPECT_THAT(log.lines(), ::testing::Contains("[full-text] arxiv:2401.00001 \u2014 3 chars"));
}

TEST_F(FullTextWorkerTest, FiveCrashesThenTheWorkerStaysDown) {
    LogCapture log;
    int jobs = 0;
    std::vector<std::chrono::seconds> sleeps;
    full_text_worker(
        [&] {
            // The factory is asked again for each run, so every run gets a new job. `jobs` counts
            // the runs themselves and not the calls to the factory.
            return [&] {
                ++jobs;
                throw std::runtime_error("database gone");
            };
        },
        [&](std::chrono::seconds s) {
            sleeps.push_back(s);
            // True means "not being stopped"; false would end the worker at its first pause, and
            // the limit of five would never be reached.
            return true;
        });
    EXPECT_EQ(jobs, 5);
    // Five pauses and not four: the pause follows the fifth crash too, although no sixth run
    // comes.
    EXPECT_THAT(sleeps, ElementsAre(60s, 60s, 60s, 60s, 60s));
    EXPECT_THAT(log.lines(), ElementsAre("[full-text] worker stopped (1/5): database gone",
                                       "[full-text] worker stopped (2/5): database gone",
                                       "[full-text] worker stopped (3/5): database gone",
                                       "[full-text] worker stopped (4/5): database gone",
                                       "[full-text] worker stopped (5/5): database gone",
                                       "[full-text] worker kept failing; not restarting again this session"));
}

TEST_F(FullTextWorkerTest, FetchStoresCharactersAndAlwaysRemovesItsFolder) {
    add("2401.00001", "2024-01-01");
    std::filesystem::path seen;
    std::string seen_url, seen_name;
    // Makes a downloader that writes a real archive of the given members. `members` is captured by
    // copy because the inner lambda outlives this parameter; the seen_ variables and `seen` are
    // captured by reference so the test can read them afterwards.
    auto writer = [&](std::vector<core::testing_support::TarMember> members) {
        return [&, members](const std::string& url, const std::filesystem::path& dir, const std::string& name) {
            seen_url = url;
            seen_name = name;
            seen = dir;
            core::testing_support::write_tar(dir / name, members, true);
            return dir / name;
        };
    };
    // Seven characters in fourteen bytes.
    auto got = fetch_full_text(state_, row_of("2401.00001"), writer({{"main.tex", "\u00dcn\u00efc\u00f6d\u00e9"}}));
    // The row carries the /pdf/ address; the fetch must ask for the source under /src/ with the
    // same id and version, and name the archive after both.
    EXPECT_EQ(seen_url, "https://arxiv.org/src/2401.00001v1");
    EXPECT_EQ(seen_name, "2401.00001v1.tar.gz");
    EXPECT_TRUE(got.indexed);
    // Counted in characters and not in UTF-8 bytes: four of the seven take two bytes each, so a
    // byte count would give 11.
    EXPECT_EQ(got.chars, 7u);
    EXPECT_FALSE(std::filesystem::exists(seen));
    EXPECT_EQ(downloaded("2401.00001"), 1);

    // A failing download and an archive that does not read leave no folder and no mark.
    add("2401.00002", "2024-01-01");
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit SourceDownloader.
    auto failing = [&](const std::string&, const std::filesystem::path& dir, const std::string&) -> std::filesystem::path {
        seen = dir;
        throw core::ServiceError(core::ServiceError::Upstream, "GET x -> HTTP 503");
    };
    try {
        fetch_full_text(state_, row_of("2401.00002"), failing);
        // Reached only if the fetch returned. It records a failure without throwing, so the
        // handler below cannot mistake it for the expected error.
        ADD_FAILURE();
    } catch (const core::RouteError& e) {
        EXPECT_EQ(e.status, 502);
    }
    EXPECT_FALSE(std::filesystem::exists(seen));
    auto html = [&](const std::string&, const std::filesystem::path& dir, const std::string& name) {
        seen = dir;
        // The download itself succeeds here, but what it saved under the archive's name is a web
        // page, so the failure arises only when the archive is read.
        std::ofstream(dir / name) << "<html>Too many requests</html>";
        return dir / name;
    };
    try {
        fetch_full_text(state_, row_of("2401.00002"), html);
        ADD_FAILURE();
    } catch (const core::RouteError& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_THAT(e.detail, HasSubstr("could not be read"));
    }
    EXPECT_FALSE(std::filesystem::exists(seen));
    // Neither failure marked the version, which is what keeps it on the work list and lets the
    // next fetch of the same paper succeed.
    EXPECT_EQ(downloaded("2401.00002"), 0);

    // An archive without TeX is an honest empty text: indexed, zero characters.
    auto none = fetch_full_text(state_, row_of("2401.00002"), writer({{"fig.png", "png"}}));
    EXPECT_TRUE(none.indexed);
    // Zero characters still set the mark below, so a paper without TeX is not fetched over and
    // over.
    EXPECT_EQ(none.chars, 0u);
    EXPECT_EQ(downloaded("2401.00002"), 1);
}

}  // namespace
}  // namespace norvex::server
