// The PDF worker ends with the process that started it: a killed application must not leave
// workers reading the user's PDFs behind.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/testing/child.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/pdf/testing/pdf_fixtures.hpp"

namespace fs = std::filesystem;

namespace norvex::core {
namespace {

// Waits for the pipe's end: every writer has closed it, here by dying. False after `seconds`.
bool closed_within(int fd, int seconds) {
    for (int waited = 0; waited < seconds * 10; ++waited) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0) return true;
        }
    }
    return false;
}

// A stand-in for the application (a child of this test) starts a worker that binds itself and
// then waits forever; killing the stand-in must end the worker too.
TEST(PdfWorkerLifetime, AWorkerEndsWhenItsParentIsKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        const pid_t self = ::getpid();
        const pid_t worker = ::fork();
        if (worker == 0) {
            ::close(ready[0]);
            if (!die_with_parent(self)) _exit(3);
            const pid_t me = ::getpid();
            if (::write(ready[1], &me, sizeof me) != sizeof me) _exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        ::close(ready[0]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pid_t worker = -1;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30'000), 0);
    ASSERT_EQ(::read(ready[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    const bool ended = closed_within(ready[0], 30);
    EXPECT_TRUE(ended) << "the worker outlived the process that started it";
    if (!ended) ::kill(worker, SIGKILL);
    ::close(ready[0]);
}

// The parent may be gone before the binding takes hold; the check after it says so.
TEST(PdfWorkerLifetime, AWorkerWhoseParentIsAlreadyGoneSaysSo) {
    EXPECT_TRUE(norvex::testing::ran_in_child([] {
        if (die_with_parent(::getppid() == 1 ? 2 : 1)) throw std::runtime_error("bound to a process that is not its parent");
    }));
    EXPECT_TRUE(norvex::testing::ran_in_child([] {
        if (!die_with_parent(::getppid())) throw std::runtime_error("not bound to its own parent");
    }));
}

// The application tells the worker who it is, and the real worker gives up at once when the
// process that started it is not that one.
TEST(PdfWorkerLifetime, TheRealWorkerChecksTheProcessThatStartedIt) {
    const char* worker = std::getenv("NORVEX_TEST_PDF_WORKER");
    ASSERT_TRUE(worker != nullptr && fs::is_regular_file(worker)) << "set NORVEX_TEST_PDF_WORKER to norvex-cli";
    norvex::testing::TempDir dir;
    testing::PdfSpec spec;
    spec.title = "Bound to its parent";
    std::ofstream(dir / "a.pdf", std::ios::binary) << testing::make_pdf(spec);
    const std::string run = std::string(" '") + worker + "' pdf-meta '" + (dir / "a.pdf").string() + "' >/dev/null 2>&1";
    // Started by this shell, which names itself: the worker runs.
    // (A command after it keeps the shell from replacing itself with the worker.)
    EXPECT_EQ(std::system(("sh -c 'NORVEX_PDF_WORKER_PARENT=$$ \"$0\" pdf-meta \"$1\" >/dev/null 2>&1; exit $?' '" +
                           std::string(worker) + "' '" + (dir / "a.pdf").string() + "'")
                              .c_str()),
              0);
    // Naming another process: it ends without extracting anything.
    EXPECT_NE(std::system(("NORVEX_PDF_WORKER_PARENT=1" + run).c_str()), 0);

    const fs::path stub = dir / "stub";
    std::ofstream(stub) << "#!/bin/sh\nprintf '{\"title\":\"%s\"}' \"$NORVEX_PDF_WORKER_PARENT\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    EXPECT_EQ(run_pdf_worker(stub, "%PDF-stub").title, std::to_string(::getpid()));
}

}  // namespace
}  // namespace norvex::core
