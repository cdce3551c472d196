/*
 * Measures how far resident memory peaks above a starting point, by resetting the kernel's
 * high-water mark, noting the current size and later comparing the two.
 */
#include "base/testing/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace norvex::testing {
namespace {

// A "<key>: N kB" line of /proc/self/status, in bytes.
uint64_t status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    ADD_FAILURE() << key << " missing from /proc/self/status";
    return 0;
}

}  // namespace

PeakMemory::PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Closing flushes the buffered write, so a refusal by the kernel shows in the stream state
    // checked next.
    clear.close();
    EXPECT_TRUE(clear) << "the peak memory could not be reset";
    start_ = status_kib("VmRSS");
}

uint64_t PeakMemory::growth() const {
    const uint64_t peak = status_kib("VmHWM");
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace norvex::testing
