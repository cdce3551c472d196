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

}  // namespace
