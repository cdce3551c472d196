#pragma once

// Shared by the blob tests only.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "net/blobs/store.hpp"

namespace norvex::net::blobs {

// For test failure messages.
inline void PrintTo(const Hash& h, std::ostream* os) { *os << h.hex(); }

namespace testing {

// Bytes that differ for every seed and every position.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace testing
}  // namespace norvex::net::blobs
