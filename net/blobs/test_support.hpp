#pragma once

// Shared by the blob tests only.

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "net/blobs/store.hpp"

namespace norvex::net::blobs {

// For test failure messages.
inline void PrintTo(const Hash& h, std::ostream* os) {
    *os << h.hex();
}

namespace testing {

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace testing
}  // namespace norvex::net::blobs
