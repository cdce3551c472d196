/*
 * Runs test bodies in forked children, so that a crash, a kill or an exception there leaves the
 * parent able to report it. The plain runner passes its result through the exit status alone; the
 * measured one also sends a header line and the text through a pipe, which the parent drains
 * before it reaps the child.
 */
#include "base/testing/child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>

namespace norvex::testing {

bool ran_in_child(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        int rc = 1;
        try {
            body();
            rc = 0;
        } catch (...) {
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(rc);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

long resident_kib() {
    long pages = 0;
    long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// A body that threw still exits with 0, so it reads "exit 0" here; a run that could not be started
// reads "exit -1".
std::string ChildRun::ending() const {
    if (returned) return "returned";
    if (signal != 0) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exit_code);
}

ChildRun run_measured_in_child(const std::function<std::string()>& body, double cpu_limit_seconds) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (child == 0) {
        close(fds[0]);
        if (cpu_limit_seconds > 0) {
            const auto soft = static_cast<rlim_t>(std::ceil(cpu_limit_seconds));
            // A limit of 1.5 gives a soft limit of 2 seconds, which raises SIGXCPU, and a hard one
            // of 7, which kills.
            const rlimit limit{soft, soft + 5};
            setrlimit(RLIMIT_CPU, &limit);
        }
        const long start_kib = resident_kib();
        char returned = '0';
        std::string text;
        try {
            text = body();
            returned = '1';
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "(unknown exception)";
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        char head[96];
        std::snprintf(head, sizeof head, "%c %ld %.6f\n", returned, usage.ru_maxrss - start_kib, cpu);
        write_all(fds[1], head + text);
        _exit(0);
    }
    // Without this close the parent would hold a write end itself, and read would never see the
    // end of the data.
    close(fds[1]);
    std::string data;
    char chunk[4096];
    // Reading comes before waitpid: a child with more text than the pipe holds would block in
    // write while the parent waited for it.
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = -1;
    if (waitpid(child, &status, 0) != child) return run;
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    const size_t line_end = data.find('\n');
    // No header means the child ended before it could report; only the signal or exit code is then
    // known.
    if (line_end == std::string::npos) return run;
    char returned = '0';
    if (std::sscanf(data.c_str(), "%c %ld %lf", &returned, &run.rss_growth_kib, &run.cpu_seconds) != 3) return run;
    run.returned = returned == '1' && WIFEXITED(status);
    run.text = data.substr(line_end + 1);
    return run;
}

}  // namespace norvex::testing
