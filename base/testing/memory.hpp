#pragma once

#include <cstdint>

namespace norvex::testing {

// How far this process's resident memory rose above where it stood when the object was made:
// the kernel's high-water mark is reset at construction (Linux's clear_refs), so an earlier
// peak of the same test program does not hide a new one.
class PeakMemory {
public:
    PeakMemory();
    // Bytes by which the peak since construction exceeds the resident size at construction.
    uint64_t growth() const;

private:
    uint64_t start_ = 0;
};

}  // namespace norvex::testing
