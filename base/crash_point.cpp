#include "base/crash_point.hpp"

#ifdef NORVEX_CRASH_POINTS
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#endif

namespace norvex::base {

#ifdef NORVEX_CRASH_POINTS

void crash_point(std::string_view name) {
    const char* armed = std::getenv("NORVEX_CRASH_POINT");
    if (armed == nullptr || name != armed) return;
    // Straight to the descriptor: the log's lock or a buffered stream might never be flushed.
    const std::string line = "crash point " + std::string(name) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::raise(SIGKILL);
    ::_exit(137);
}

#else

void crash_point(std::string_view) {}

#endif

}  // namespace norvex::base
