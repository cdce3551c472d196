/*
 * Checks the PDF scheme at two levels. The first four tests call serve_pdf_scheme and its two
 * parsing helpers directly, with a scripted lookup or with store_pdf_lookup over a real database
 * and folder. The last two pass requests to a PdfSchemeHandler with a responder from HandlerRun,
 * which records the status and fulfils a promise the test can wait on. Fake proxies block on a
 * shared future, so the test decides when a fetch ends and can look at the handler while its
 * threads are held.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/protocol/pdf_scheme.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/service/app_db.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "core/storage/queries/pdf_storage.hpp"

namespace norvex::app {
namespace {

// A store of one paper with versions 1 and 2; version 1's file is missing on disk.
struct Store {
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> asked;
    PdfSchemeServices services;
    // The lambda captures this, so a Store must stay where it was built. Version 1 gets no path
    // and version 3 a path with no file behind it; both have to end as 404. The call is recorded
    // before the lookup throws or answers.
    Store() {
        std::ofstream(dir / "v2.pdf") << "%PDF-v2";
        services.lookup = [this](const std::string& id, std::optional<std::int64_t> v) -> std::optional<std::filesystem::path> {
            asked.emplace_back(id, v);
            if (id == "throws") throw std::runtime_error("db locked");
            if (id != "arxiv:2401.00001") return std::nullopt;
            if (!v || *v == 2) return dir / "v2.pdf";
            if (*v == 3) return dir / "gone.pdf";
            return std::nullopt;
        };
    }
    shell::SchemeResponse get(const std::string& uri) { return serve_pdf_scheme({uri, "GET", "", {}}, services); }
};

// Separates 400 from 404: a missing or unreadable parameter is 400, a well-formed request without
// a file or an unknown path is 404. An extra leading or trailing slash still reaches /pdf, but
// /pdf/extra and /pdfs do not. A lookup that throws also has to end as 404 and not escape.
TEST(PdfSchemeTest, StatusTable) {
    Store s;
    const std::vector<std::pair<std::string, int>> cases = {
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost/pdf/?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost//pdf?id=arxiv%3A2401.00001", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=+2", 200},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=1", 404},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=3", 404},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=0", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=-1", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=+", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=2a", 400},
        {"norvex://localhost/pdf?id=arxiv%3A2401.00001&version=99999999999999999999", 400},
        {"norvex://localhost/pdf?ID=arxiv%3A2401.00001", 400},
        {"norvex://localhost/pdf?id", 400},
        {"norvex://localhost/pdf?id=other", 404},
        {"norvex://localhost/pdf?id=throws", 404},
        {"norvex://localhost/pdf/extra?id=arxiv%3A2401.00001", 404},
        {"norvex://localhost/", 404},
        {"norvex://localhost", 404},
        {"norvex://localhost/pdfs?id=arxiv%3A2401.00001", 404},
    };
    for (const auto& [uri, status] : cases) {
        auto r = s.get(uri);
        EXPECT_EQ(r.status, status) << uri;
        ASSERT_FALSE(r.headers.empty());
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"})) << uri;
        if (status != 200) {
            EXPECT_EQ(r.headers.size(), 1u) << uri;
            EXPECT_TRUE(r.body.empty()) << uri;
        }
    }
}

TEST(PdfSchemeTest, ServesStoredBytesWithHeadersAndFirstIdWins) {
    Store s;
    // Decoding comes before the version is parsed: %2B2 becomes +2, which reads as 2. The second
    // id would give 404 if it were the one used.
    auto r = s.get("norvex://localhost/pdf?id=arxiv%3A2401.00001&id=other&version=%2B2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "%PDF-v2");
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Access-Control-Allow-Origin", "*"},
                            {"Content-Type", "application/pdf"},
                            {"Content-Disposition", "inline"}}));
    ASSERT_FALSE(s.asked.empty());
    EXPECT_EQ(s.asked.back().first, "arxiv:2401.00001");
    EXPECT_EQ(s.asked.back().second, 2);
    s.get("norvex://localhost/pdf?id=arxiv%3A2401.00001");
    EXPECT_EQ(s.asked.back().second, std::nullopt);
}

// The piece a without = is passed over, so the first b gives 2. A plus never becomes a space,
// neither in a key nor in a value, while %20 is decoded. Only the first question mark starts the
// query, so the second stays in the value. An empty value differs from a missing key, and a
// version one above the 64-bit maximum is refused instead of wrapping.
TEST(PdfSchemeTest, QueryReader) {
    EXPECT_EQ(scheme_query_param("x?a=1&b=2", "b"), "2");
    EXPECT_EQ(scheme_query_param("x?a&b=2&b=3", "b"), "2");
    EXPECT_EQ(scheme_query_param("x?a+b=1", "a b"), std::nullopt);
    EXPECT_EQ(scheme_query_param("x?q=a+b%20c", "q"), "a+b c");
    EXPECT_EQ(scheme_query_param("x?q=", "q"), "");
    EXPECT_EQ(scheme_query_param("x", "q"), std::nullopt);
    EXPECT_EQ(scheme_query_param("x?q=1?r=2", "q"), "1?r=2");
    EXPECT_EQ(parse_pdf_version("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_pdf_version("9223372036854775808"), std::nullopt);
}

// A real library: one arXiv paper with three versions. Version 1 keeps a stored path that
// exists, version 2 a stored path that is gone but the store's default file exists, version 3
// has neither. A second paper's stored path points outside the PDF folder.
TEST(PdfSchemeTest, StoredPdfsFromTheLibrary) {
    testing::TempDir dir;
    const auto pdfs = dir.path() / "pdfs";
    std::filesystem::create_directories(pdfs);
    {
        auto conn = core::open_db(dir / "papers.db");
        core::run_migrations(conn);
        for (std::int64_t v : {1, 2, 3}) {
            core::SourcePaper p;
            p.source_id = "arxiv:2401.00001";
            p.version = v;
            p.title = "T";
            core::insert_paper(conn, p);
        }
        core::SourcePaper other;
        other.source_id = "local:elsewhere";
        other.version = 1;
        other.title = "U";
        core::insert_paper(conn, other);
        // Sets the stored path of one paper version. An UPDATE that matches no row changes nothing
        // and raises no error, so the papers have to be inserted before this is called.
        auto set_path = [&](const std::string& id, std::int64_t v, const std::string& path) {
            auto st = conn.prepare(
                "UPDATE PAPER_META SET PDF_PATH = ?1 WHERE PAPER_ID = "
                "(SELECT PAPER_ID FROM PAPER WHERE SOURCE_ID = ?2 AND VERSION = ?3)");
            st.bind_all(path, id, v);
            st.step();
        };
        std::ofstream(pdfs / "stored-v1.pdf") << "%PDF-one";
        set_path("arxiv:2401.00001", 1, (pdfs / "stored-v1.pdf").string());
        set_path("arxiv:2401.00001", 2, (pdfs / "gone.pdf").string());
        std::ofstream(pdfs / core::pdf_file_name("arxiv:2401.00001", 2)) << "%PDF-two";
        std::ofstream(dir / "secret.pdf") << "%PDF-secret";
        // This file exists, so the 404 expected below has to come from the folder rule and not
        // from a missing file.
        set_path("local:elsewhere", 1, (dir / "secret.pdf").string());
    }
    core::AppDb db(dir / "papers.db");
    PdfSchemeServices services{store_pdf_lookup(db, pdfs), {}};
    struct Case {
        const char* query;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"id=arxiv%3A2401.00001&version=1", 200, "%PDF-one"},
        {"id=arxiv%3A2401.00001&version=2", 200, "%PDF-two"},
        {"id=2401.00001&version=2", 200, "%PDF-two"},  // the bare identifier resolves
        {"id=arxiv%3A2401.00001&version=3", 404, ""},
        {"id=arxiv%3A2401.00001", 404, ""},  // the latest version has no file
        {"id=arxiv%3A2401.00001&version=4", 404, ""},
        {"id=arxiv%3A2401.99999", 404, ""},
        {"id=local%3Aelsewhere", 404, ""},  // never outside the PDF folder
    };
    for (const auto& c : cases) {
        auto r = serve_pdf_scheme({std::string("norvex://localhost/pdf?") + c.query, "GET", "", {}}, services);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // Adding the file turns the earlier 404 for the latest version into a hit through the same
    // services object, so a failed lookup must not be remembered.
    std::ofstream(pdfs / core::pdf_file_name("arxiv:2401.00001", 3)) << "%PDF-three";
    auto latest = serve_pdf_scheme({"norvex://localhost/pdf?id=arxiv%3A2401.00001", "GET", "", {}}, services);
    EXPECT_EQ(latest.body, "%PDF-three");
}

// Drives the registered handler the way the web view does and collects the answers.
struct HandlerRun {
    std::mutex m;
    std::map<std::string, int> status;

    // Stores the status under key and then fulfils p. The key is copied, but this object and p are
    // held by reference and must live until the answer arrives. The status is written before
    // set_value, so a thread woken by the promise finds its entry. A second answer to the same
    // request would make set_value throw.
    shell::SchemeResponder responder(const std::string& key, std::promise<void>& p) {
        return shell::SchemeResponder([this, key, &p](shell::SchemeResponse r) {
            {
                std::lock_guard lock(m);
                status[key] = r.status;
            }
            p.set_value();
        });
    }
};

// With one shared worker, a single fetch run on it would block everything else. The stored and
// no-url answers are awaited before release is set, so the test would hang if either needed a
// thread held by a slow fetch.
TEST(PdfSchemeTest, ProxyRequestsNeverHoldTheSharedWorkers) {
    base::rt::WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    std::vector<std::chrono::milliseconds> budgets;
    std::mutex budgets_mutex;
    PdfSchemeServices services;
    services.lookup = [](const std::string&, std::optional<std::int64_t>) { return std::nullopt; };
    services.proxy = [&](const std::string& url, std::chrono::milliseconds budget) {
        ++fetches;
        {
            std::lock_guard lock(budgets_mutex);
            budgets.push_back(budget);
        }
        if (url == "slow") released.wait();
        return pdf_scheme_response("%PDF");
    };
    // Two running plus one waiting makes three accepted requests, so of the four slow ones the
    // last is refused. The ten-second limit is meant to be long enough that none times out here.
    ProxyBounds bounds{2, 1, std::chrono::milliseconds(10'000)};
    PdfSchemeHandler handler(pool, services, bounds);

    HandlerRun run;
    std::vector<std::promise<void>> done(6);
    // Two slow fetches fill the proxy threads, one waits, the fourth finds the queue full.
    for (int i = 0; i < 4; ++i)
        handler({"norvex://localhost/pdf-proxy?url=slow", "GET", "", {}},
                   run.responder("slow" + std::to_string(i), done[static_cast<std::size_t>(i)]));
    // The one shared worker still answers stored PDFs and malformed proxy requests at once.
    handler({"norvex://localhost/pdf?id=x", "GET", "", {}}, run.responder("stored", done[4]));
    handler({"norvex://localhost/pdf-proxy", "GET", "", {}}, run.responder("no-url", done[5]));
    done[4].get_future().wait();
    done[5].get_future().wait();
    {
        std::lock_guard lock(run.m);
        EXPECT_EQ(run.status["slow3"], 503);
        EXPECT_EQ(run.status["stored"], 404);
        EXPECT_EQ(run.status["no-url"], 400);
        EXPECT_EQ(run.status.size(), 3u);  // the three accepted fetches are still open
        run.status.erase("slow3");
    }
    release.set_value();
    for (int i = 0; i < 4; ++i) done[static_cast<std::size_t>(i)].get_future().wait();
    for (const char* k : {"slow0", "slow1", "slow2"}) EXPECT_EQ(run.status[k], 200) << k;
    EXPECT_EQ(fetches.load(), 3);
    // The budget is what remains of the limit, so 10,000 ms is the most it can be. No lock is
    // needed, as the fetches stored theirs before their answers came.
    for (auto b : budgets) EXPECT_LE(b, bounds.total);
}

TEST(PdfSchemeTest, ProxyQueueTimeCountsAndStopEndsWaitingRequests) {
    base::rt::WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    PdfSchemeServices services;
    services.proxy = [&](const std::string&, std::chrono::milliseconds) {
        ++fetches;
        released.wait();
        return pdf_scheme_response("%PDF");
    };
    {
        // The one proxy thread is held past the whole limit: the waiting request times out
        // without a fetch.
        PdfSchemeHandler handler(pool, services, {1, 4, std::chrono::milliseconds(20)});
        HandlerRun run;
        std::vector<std::promise<void>> done(2);
        handler({"norvex://localhost/pdf-proxy?url=a", "GET", "", {}}, run.responder("first", done[0]));
        handler({"norvex://localhost/pdf-proxy?url=b", "GET", "", {}}, run.responder("second", done[1]));
        // 60 ms is well past the 20 ms limit, so when the proxy thread comes free the second
        // request has no time left and gets 504. The first still gets 200: its fetch had already
        // begun, and this fake proxy ignores the budget it was given.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        release.set_value();
        done[0].get_future().wait();
        done[1].get_future().wait();
        EXPECT_EQ(run.status["first"], 200);
        EXPECT_EQ(run.status["second"], 504);
        EXPECT_EQ(fetches.load(), 1);
    }
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    fetches = 0;
    // The handler takes its services by value, so the new proxy has to be in place before the next
    // handler is built.
    services.proxy = [&](const std::string&, std::chrono::milliseconds) {
        ++fetches;
        held.wait();
        return pdf_scheme_response("%PDF");
    };
    // Declared outside the block so that they outlive the handler, whose destructor waits for
    // running fetches that still answer through them.
    HandlerRun run;
    std::vector<std::promise<void>> done(3);
    {
        PdfSchemeHandler handler(pool, services, {1, 4, std::chrono::milliseconds(10'000)});
        handler({"norvex://localhost/pdf-proxy?url=a", "GET", "", {}}, run.responder("running", done[0]));
        while (fetches.load() == 0) std::this_thread::yield();
        handler({"norvex://localhost/pdf-proxy?url=b", "GET", "", {}}, run.responder("waiting", done[1]));
        pool.submit([] {}).wait();  // the request has reached the proxy queue
        handler.stop();
        handler({"norvex://localhost/pdf-proxy?url=c", "GET", "", {}}, run.responder("late", done[2]));
        // Awaited while the first fetch still holds the only proxy thread, so a request that comes
        // after stop must not be queued behind it.
        done[2].get_future().wait();
        // Has to come before the block ends: the destructor waits for the running fetch, which
        // would otherwise never return.
        hold.set_value();
    }
    done[0].get_future().wait();
    done[1].get_future().wait();
    EXPECT_EQ(run.status["running"], 200);
    EXPECT_EQ(run.status["waiting"], 503);
    EXPECT_EQ(run.status["late"], 503);
    EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
}  // namespace norvex::app
