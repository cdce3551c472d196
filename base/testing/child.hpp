#pragma once

#include <functional>
#include <string>

namespace norvex::testing {

// Runs `body` in a forked child process and waits for it: true when it returned without an
// exception. For what only another process can show, such as a commit SQLite must see as
// coming from outside.
bool ran_in_child(const std::function<void()>& body);

// How a body run in a forked child ended, with what it returned and what it cost: the peak
// resident memory above the child's own at its start (so what the parent holds does not count)
// and its CPU time. For showing that hostile input is refused within bounds, or that it brings
// the process down, without bringing the test down with it. With a CPU limit (whole seconds,
// rounded up) the kernel stops a child that runs past it (SIGXCPU), so work that went quadratic
// fails its row at once instead of running for hours.
struct ChildRun {
    bool returned = false;  // the body returned a text (did not throw, crash or get killed)
    int signal = 0;         // the signal that ended the child, if one did
    int exit_code = -1;     // its exit status otherwise (the sanitizers exit with 1 on a fault)
    std::string text;       // what the body returned, or what it threw
    long rss_growth_kib = 0;
    double cpu_seconds = 0;

    std::string ending() const;  // "returned", "signal 24", "exit 1": for failure messages
};
ChildRun run_measured_in_child(const std::function<std::string()>& body, double cpu_limit_seconds = 0);

}  // namespace norvex::testing
