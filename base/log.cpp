/*
 * Flattens each diagnostic to one line and, under a single mutex, passes it to the installed sink
 * or, without one, to standard error.
 */
#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace norvex::base {
namespace {
std::mutex g_mutex;
LogSink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

void log_line(std::string_view line) {
    // Embedded newlines would split one event over several lines.
    std::string one(line);
    for (char& c : one) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::lock_guard lock(g_mutex);
    if (g_sink != nullptr) {
        // Runs with the mutex held, so a sink must not log or replace the sink itself.
        g_sink(one, g_user);
        return;
    }
    one.push_back('\n');
    std::fwrite(one.data(), 1, one.size(), stderr);
    std::fflush(stderr);
}

void set_log_sink(LogSink sink, void* user) {
    std::lock_guard lock(g_mutex);
    g_sink = sink;
    g_user = user;
}

}  // namespace norvex::base
