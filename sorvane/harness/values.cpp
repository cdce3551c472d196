/*
 * Builds test values in two ways. The free functions do byte-wise arithmetic on 32-byte big-endian
 * numbers to get hashes with a chosen count of trailing decimal zeros; the Values methods draw
 * from one seeded generator. Each draw advances that generator, so adding or reordering draws
 * changes the values that follow for the same seed.
 */
#include "sorvane/harness/values.hpp"

namespace norvex::sorvane::harness {

namespace {

// Multiplies a big-endian 256-bit value by a small factor, dropping overflow.
void mul_small(std::array<std::uint8_t, 32>& v, std::uint32_t f) {
    std::uint64_t carry = 0;
    for (int i = 31; i >= 0; --i) {
        // For example, 26 times 10 is 260, or 0x104: this byte keeps 0x04 and the next one up
        // receives 1.
        std::uint64_t cur = std::uint64_t{v[static_cast<std::size_t>(i)]} * f + carry;
        v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cur & 0xff);
        carry = cur >> 8;
    }
}

void add_small(std::array<std::uint8_t, 32>& v, std::uint64_t a) {
    for (int i = 31; i >= 0 && a != 0; --i) {
        std::uint64_t cur = std::uint64_t{v[static_cast<std::size_t>(i)]} + (a & 0xff);
        v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cur & 0xff);
        // Adding 1 to 0x00ff gives 0x100 at the low byte, which becomes 0; a turns into 1 and
        // raises the next byte to 0x01.
        a = (a >> 8) + (cur >> 8);
    }
}

}  // namespace

ByteArray<32> from_decimal_power(std::uint32_t power) {
    ByteArray<32> out;
    out.bytes[31] = 1;
    for (std::uint32_t i = 0; i < power; ++i) mul_small(out.bytes, 10);
    return out;
}

CommitHash hash_with_level(std::uint32_t level, std::uint64_t n) {
    std::array<std::uint8_t, 32> v{};
    add_small(v, n);
    // Level 2 with n = 3 goes 3, 30, 31, 3100. The added 1 keeps the last digit nonzero before the
    // zeros are appended.
    mul_small(v, 10);
    add_small(v, 1);
    for (std::uint32_t i = 0; i < level; ++i) mul_small(v, 10);
    CommitHash h;
    h.bytes = v;
    return h;
}

Bytes Values::bytes(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
}

DocumentId Values::doc() {
    DocumentId d;
    for (auto& b : d.bytes) b = static_cast<std::uint8_t>(rng_());
    return d;
}

CommitHash Values::commit() {
    CommitHash h;
    for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng_());
    return h;
}

BlobHash Values::blob_hash() {
    BlobHash h;
    for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng_());
    return h;
}

ByteArray<32> Values::digest() {
    ByteArray<32> d;
    for (auto& b : d.bytes) b = static_cast<std::uint8_t>(rng_());
    return d;
}

std::vector<CommitHash> Values::commits(std::size_t max) {
    std::vector<CommitHash> out(below(max + 1));
    for (auto& h : out) h = commit();
    return out;
}

BlobMeta Values::blob_meta() {
    // Sizes spread over every LEB128 length.
    std::uint64_t size = u64() >> below(64);
    return BlobMeta{blob_hash(), size};
}

// Braced initialisers are evaluated left to right, which fixes the order of the draws.
LooseCommit Values::loose_commit() { return LooseCommit{commit(), commits(4), blob_meta()}; }

Stratum Values::stratum() {
    Stratum s;
    if (below(2) == 1) s.start = commit();
    s.end = commit();
    s.blob = blob_meta();
    s.checkpoints = commits(4);
    return s;
}

}  // namespace norvex::sorvane::harness
