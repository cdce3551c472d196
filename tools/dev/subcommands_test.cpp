#include "tools/dev/subcommands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/formats/source_paper.hpp"
#include "core/service/app_state.hpp"
#include "core/storage/db.hpp"
#include "core/storage/queries/paper_store.hpp"
#include "server/routes/groups.hpp"
#include "base/sql/sql.hpp"
#include "base/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvex::base::sql::Connection;

int64_t count(const fs::path& db, const char* query) {
    auto c = Connection::open(db.string());
    auto st = c.prepare(query);
    st.step();
    return st.row().get_i64(0);
}

TEST(DevTool, MigrateCreatesTheDataDirAndIsIdempotent) {
    norvex::testing::TempDir tmp;
    auto dir = tmp / "nested" / "data";
    ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
    for (int run = 0; run < 2; ++run) {
        std::ostringstream out, err;
        EXPECT_EQ(norvex::tools::run_dev_tool(std::vector<std::string>{"migrate"}, out, err), 0) << err.str();
        EXPECT_EQ(out.str(), (dir / "papers.db").string() + ": schema 0.6.0\n");
    }
    EXPECT_EQ(count(dir / "papers.db", "SELECT COUNT(*) FROM SCHEMA_MIGRATION_EVENTS"), 1);
    EXPECT_FALSE(fs::exists(dir / "backups"));
    ::unsetenv("NORVEX_DATA_DIR");

    std::ostringstream out, err;
    EXPECT_EQ(norvex::tools::run_dev_tool(std::vector<std::string>{"frobnicate"}, out, err), 2);
    EXPECT_NE(err.str().find("unknown subcommand frobnicate"), std::string::npos);
    EXPECT_NE(err.str().find("migrate"), std::string::npos);
}

TEST(DevTool, ConcurrentMigrationsWaitOnTheInitLock) {
    const char* build = std::getenv("NORVEX_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "NORVEX_BUILD_DIR not set (run under ctest)";
    std::string exe = (fs::path(build) / "tools" / "norvex-dev").string();
    ASSERT_TRUE(fs::exists(exe)) << exe;

    norvex::testing::TempDir dir;
    ::setenv("NORVEX_DATA_DIR", dir.path().c_str(), 1);
    std::vector<pid_t> children;
    {
        // Hold the lock the set-up takes, as a migration in another process would.
        auto lock = norvex::base::FileLock::exclusive(dir / "papers.db.init.lock");
        for (int i = 0; i < 2; ++i) {
            pid_t pid = 0;
            char* argv[] = {exe.data(), const_cast<char*>("migrate"), nullptr};
            ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
            children.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (pid_t pid : children) {
            int status = 0;
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a migration ran while the lock was held";
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::unsetenv("NORVEX_DATA_DIR");
    EXPECT_EQ(count(dir / "papers.db", "SELECT COUNT(*) FROM SCHEMA_MIGRATION_EVENTS"), 1);
    EXPECT_EQ(count(dir / "papers.db", "SELECT COUNT(*) FROM DB_VERSION"), 2);
}

// The data directory holds the library, keys and tokens. One left open to others is brought to
// 0700, and every file made in it is the owner's only: the library with its log files and the
// set-up lock, the copies taken before a migration and on request, the snapshot a restore keeps,
// the settings and the stored PDFs.
TEST(DevTool, TheDataDirectoryAndItsFilesAreTheOwnersOnly) {
    norvex::testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
    auto run = [](std::vector<std::string> args) {
        std::ostringstream out, err;
        const int rc = norvex::tools::run_dev_tool(args, out, err);
        EXPECT_EQ(rc, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << out.str() << err.str();
    };
    run({"migrate"});
    // An earlier library is copied into backups/ before it is migrated.
    Connection::open((dir / "papers.db").string()).exec("DELETE FROM DB_VERSION WHERE VERSION = '0.6.0'");
    run({"migrate"});
    // (A backup goes outside the data folder, whose files it may not replace.)
    run({"api", "POST", "/api/storage/backup", R"({"dest_path": ")" + (tmp / "copy.db").string() + R"("})"});
    run({"api", "POST", "/api/storage/restore", R"({"src_path": ")" + (tmp / "copy.db").string() + R"("})"});
    run({"api", "PATCH", "/api/settings", R"({"updates": {"search_history_max": 5}})"});
    norvex::base::write_file_atomic(tmp / "paper.pdf", "%PDF-1.4", 0644);
    run({"add-pdf", "arxiv:2401.00001", "1", (tmp / "paper.pdf").string()});
    // A connection in use keeps the write-ahead log and its index beside the library.
    auto live = norvex::core::open_db(dir / "papers.db");
    live.exec("INSERT INTO TAG (TAG) VALUES ('x')");
    ::unsetenv("NORVEX_DATA_DIR");

    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(dir), 0700u);
    std::vector<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        seen.push_back(fs::relative(entry.path(), dir).string());
        EXPECT_EQ(mode(entry.path()) & 077, 0u) << seen.back();
    }
    std::sort(seen.begin(), seen.end());
    for (const char* expected : {"papers.db", "papers.db-wal", "papers.db-shm", "papers.db.init.lock", "backups",
                                 "papers.pre-restore", "user_settings.json", "pdfs",
                                 "pdfs/arxiv_2401.00001v1.pdf"}) {
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), expected) != seen.end()) << expected;
    }
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("backups/papers-pre-", 0) == 0; }));
}

// Another process opening and migrating the library over and over (the command-line tool, a
// sidecar) holds its locks only briefly: writes through the router here wait them out. None
// answers with an internal failure, and every acknowledged write is in the library afterwards.
TEST(DevTool, WritesWaitOutAnotherProcessMigratingTheLibrary) {
    const char* build = std::getenv("NORVEX_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "NORVEX_BUILD_DIR not set (run under ctest)";
    const std::string exe = (fs::path(build) / "tools" / "norvex-dev").string();
    ASSERT_TRUE(fs::exists(exe)) << exe;

    norvex::testing::TempDir dir;
    ::setenv("NORVEX_DATA_DIR", dir.path().c_str(), 1);
    {
        std::ostringstream out, err;
        ASSERT_EQ(norvex::tools::run_dev_tool(std::vector<std::string>{"migrate"}, out, err), 0) << err.str();
    }
    {
        auto c = norvex::core::open_db(dir / "papers.db");
        norvex::core::SourcePaper p;
        p.source_id = "arxiv:2401.00001";
        p.version = 1;
        p.title = "Shared";
        p.published = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
        norvex::core::insert_paper(c, p);
    }
    // The other process: migrate until told to stop, one line per run, failures kept.
    const fs::path stop = dir / "stop", runs = dir / "runs", failures = dir / "failures";
    const std::string loop = "while [ ! -e '" + stop.string() + "' ]; do '" + exe + "' migrate >/dev/null 2>>'" +
                             failures.string() + "' || echo failed >>'" + failures.string() + "'; echo run >>'" +
                             runs.string() + "'; done";
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", loop.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    auto lines = [](const fs::path& f) {
        std::error_code ec;
        if (!fs::exists(f, ec)) return size_t{0};
        const std::string text = norvex::base::read_file(f);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };

    // This process: the application's per-operation connections, through the routes.
    norvex::core::AppState state = norvex::core::app_state_for(dir.path());
    auto call = [&](const char* method, const char* path, norvex::base::Json body) {
        return norvex::server::route_request(state, norvex::server::ApiRequest{method, path, std::move(body)});
    };
    // A migration is under way while the other process holds the set-up lock. Probed on an open
    // file of our own, so a lock we get is dropped again at once.
    const fs::path lock_file = dir / "papers.db.init.lock";
    auto migrating = [&] {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    };
    std::vector<std::string> internal_failures;
    std::vector<std::pair<int64_t, std::string>> notes;
    std::vector<std::string> tags;
    // Writes that started while a migration ran. Once the plain writes are done, each further
    // write waits for the next migration to start, so the overlap is made rather than left to
    // the machine's timing; the deadline only bounds a migration that never comes.
    constexpr size_t kOverlapsWanted = 40;
    size_t overlapped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int i = 0; (i < 300 || overlapped < kOverlapsWanted) && std::chrono::steady_clock::now() < deadline; ++i) {
        bool during = migrating();
        while (i >= 300 && !during && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            during = migrating();
        }
        if (during) ++overlapped;
        const std::string title = "note " + std::to_string(i);
        auto r = call("POST", "/api/notes", {{"source_id", "arxiv:2401.00001"}, {"title", title}, {"content", "text"}});
        if (r.ok()) {
            notes.emplace_back(r.value()["id"].get<int64_t>(), title);
        } else {
            internal_failures.push_back(std::to_string(r.error().status) + " " + r.error().detail);
        }
        const std::string label = "tag " + std::to_string(i);
        r = call("POST", "/api/tags", {{"label", label}});
        if (r.ok()) {
            tags.push_back(label);
        } else {
            internal_failures.push_back(std::to_string(r.error().status) + " " + r.error().detail);
        }
    }
    norvex::base::write_file_atomic(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv("NORVEX_DATA_DIR");

    EXPECT_GE(overlapped, kOverlapsWanted) << "too few writes met a migration under way (" << lines(runs)
                                           << " migrations ran)";
    EXPECT_EQ(lines(failures), 0u) << norvex::base::read_file(failures);
    EXPECT_EQ(internal_failures, std::vector<std::string>{});
    auto c = norvex::core::open_db(dir / "papers.db");
    for (const auto& [id, title] : notes) {
        EXPECT_EQ(c.query_value<std::string>("SELECT TITLE FROM NOTE WHERE NOTE_SK = ?1", id), title);
    }
    EXPECT_EQ(c.query_value<int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'text'"),
              static_cast<int64_t>(notes.size()));
    for (const auto& label : tags) {
        EXPECT_EQ(c.query_value<int64_t>("SELECT COUNT(*) FROM TAG WHERE TAG = ?1", label), 1) << label;
    }
}

TEST(DevTool, AddPdfStoresTheVersionWithItsFile) {
    norvex::testing::TempDir tmp;
    auto dir = tmp / "data";
    ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
    norvex::base::write_file_atomic(tmp / "Attention.pdf", "%PDF-1.4 body");
    auto run = [](std::vector<std::string> args) {
        std::ostringstream out, err;
        args.insert(args.begin(), "add-pdf");
        int rc = norvex::tools::run_dev_tool(args, out, err);
        return std::pair{rc, out.str() + err.str()};
    };
    for (const char* v : {"0", "-1", "2a", ""})
        EXPECT_EQ(run({"arxiv:2401.00001", v, (tmp / "Attention.pdf").string()}).first, 2) << v;
    EXPECT_EQ(run({"arxiv:2401.00001", "2"}).first, 2);
    EXPECT_EQ(run({"arxiv:2401.00001", "2", (tmp / "missing.pdf").string()}).first, 1);

    auto [rc, text] = run({"arxiv:2401.00001", "2", (tmp / "Attention.pdf").string()});
    ASSERT_EQ(rc, 0) << text;
    const auto stored = dir / "pdfs" / "arxiv_2401.00001v2.pdf";
    EXPECT_EQ(text, stored.string() + "\n");
    EXPECT_EQ(norvex::base::read_file(stored), "%PDF-1.4 body");
    auto c = Connection::open((dir / "papers.db").string());
    auto st = c.prepare(
        "SELECT p.VERSION, m.PDF_PATH, p.TITLE FROM PAPER p JOIN PAPER_META m ON m.PAPER_ID = p.PAPER_ID "
        "WHERE p.SOURCE_ID = 'arxiv:2401.00001'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get_i64(0), 2);
    EXPECT_EQ(st.row().get_text(1), stored.string());
    EXPECT_EQ(st.row().get_text(2), "Attention");
    EXPECT_FALSE(st.step());
    ::unsetenv("NORVEX_DATA_DIR");
}

}  // namespace
