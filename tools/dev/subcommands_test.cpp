#include "tools/dev/subcommands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "base/files.hpp"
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
