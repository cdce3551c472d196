#pragma once

// The canonical fixed-layout form of signed and hashed records: little-endian fixed-width
// integers, a u32 variant index before a union's fields, a u64 count before lists, maps and
// byte strings, fixed-size arrays raw, one byte 0/1 before an optional value, and Ed25519
// ids as a byte string (count 32, then the key). No header, names or padding.
//
// Encoders compute the exact size first and the writer allocates once; writing past that
// size, or finishing short of it, is a bug in the encoder and stops the process.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvex::base::codec {

inline constexpr std::size_t kCanonicalIdSize = 8 + 32;

class CanonicalWriter {
public:
    explicit CanonicalWriter(std::size_t exact_size) : buf_(exact_size) {}

    void u8(std::uint8_t v) { put(&v, 1); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void tag(std::uint32_t variant) { u32(variant); }
    void count(std::uint64_t n) { u64(n); }
    void raw(std::span<const std::uint8_t> bytes) { put(bytes.data(), bytes.size()); }
    // Count, then the bytes.
    void bytes(std::span<const std::uint8_t> bytes) {
        count(bytes.size());
        raw(bytes);
    }
    void absent() { u8(0); }
    void present() { u8(1); }
    void ed25519_id(std::span<const std::uint8_t, 32> key) {
        count(32);
        raw(key);
    }

    std::size_t written() const noexcept { return pos_; }
    // The bytes; stops the process unless exactly the announced size was written.
    std::vector<std::uint8_t> finish() &&;

private:
    void put(const std::uint8_t* p, std::size_t n);
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

}  // namespace norvex::base::codec
