/*
 * Checks that a crash point kills the process only when the environment names it exactly, and that
 * it announces itself on standard error. Each call runs in a child process, so the parent survives
 * to inspect how the child ended.
 */
#include "base/crash_point.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using norvex::base::crash_point;

// Runs crash_point(name) in a child with NORVEX_CRASH_POINT set to `armed`; the child's wait
// status.
int status_after(const char* armed, const char* name) {
    // The environment is changed only in the child, so one case cannot arm the next.
    const pid_t child = ::fork();
    if (child == 0) {
        if (armed != nullptr) {
            ::setenv("NORVEX_CRASH_POINT", armed, 1);
        } else {
            ::unsetenv("NORVEX_CRASH_POINT");
        }
        crash_point(name);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

TEST(CrashPoint, OnlyTheArmedNameKillsAndItKillsAsKillNineWould) {
    // The row with "rekey" shows that a prefix of the name is not enough.
    const struct {
        const char* armed;
        const char* name;
        bool killed;
    } cases[] = {
        {"rekey:commits-live", "rekey:commits-live", true},
        {"rekey:commits-live", "revoke:rotated-live", false},
        {"rekey", "rekey:commits-live", false},
        {"", "rekey:commits-live", false},
        {nullptr, "rekey:commits-live", false},
    };
    for (const auto& c : cases) {
        const int status = status_after(c.armed, c.name);
        // A null `armed` must be replaced here, as a std::string cannot be built from it.
        SCOPED_TRACE(std::string(c.armed ? c.armed : "(unset)") + " / " + c.name);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

TEST(CrashPoint, TheDeathIsAnnouncedOnStandardError) {
    // Should the crash point return, the exit with status 0 fails the signal check.
    EXPECT_EXIT(
        {
            ::setenv("NORVEX_CRASH_POINT", "publish_secure:doc-written", 1);
            crash_point("publish_secure:doc-written");
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "crash point publish_secure:doc-written");
}

}  // namespace
