#pragma once

#include <cstdint>
#include <random>

#include "sorvane/ids.hpp"
#include "sorvane/stratree.hpp"

namespace norvex::sorvane::harness {

// A hash whose big-endian value is (10·n + 1)·10^level: exactly `level` trailing zeros, and
// distinct for distinct n.
CommitHash hash_with_level(std::uint32_t level, std::uint64_t n);
ByteArray<32> from_decimal_power(std::uint32_t power);  // 10^power as 32 bytes

// Deterministic values for seeded tests.
class Values {
public:
    explicit Values(std::uint64_t seed) : rng_(seed) {}
    std::mt19937_64& rng() { return rng_; }
    std::uint64_t u64() { return rng_(); }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    Bytes bytes(std::size_t n);
    DocumentId doc();
    CommitHash commit();
    BlobHash blob_hash();
    ByteArray<32> digest();
    std::vector<CommitHash> commits(std::size_t max);
    BlobMeta blob_meta();
    LooseCommit loose_commit();
    Stratum stratum();

private:
    std::mt19937_64 rng_;
};

}  // namespace norvex::sorvane::harness
