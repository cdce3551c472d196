#pragma once

// The compact record form shared by tickets, membership records and state files: unsigned
// LEB128 varints (shortest form written, longer forms read within each width's limit), raw
// fixed arrays, varint-length byte strings and UTF-8 texts, varint counts, one-byte booleans
// and option markers, varint alternative indexes. Fields follow one another with no tags or
// padding.
//
// Readers throw RecordError at the first fault; callers abandon the whole input. No read
// allocates for a length before the input is known to hold it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::codec {

class RecordError : public std::exception {
public:
    enum class Kind {
        UnexpectedEnd,   // "Hit the end of buffer, expected more data"
        VarintOverflow,  // too many bytes for the width, or a last allowed byte too large
        InvalidBool,     // "Found a bool that wasn't 0 or 1"
        InvalidUtf8,     // "Tried to parse invalid utf-8"
        InvalidOption,   // an option marker other than 0 or 1
        InvalidValue,    // a value the record type refuses; carries no detail
    };
    explicit RecordError(Kind k) noexcept : kind_(k) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

class RecordWriter {
public:
    RecordWriter() = default;
    explicit RecordWriter(std::size_t reserve) { buf_.reserve(reserve); }

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
    void varint(std::uint64_t v);
    // Copied in by hand: g++ 12 takes vector::insert of a span, inlined, for an overflow and warns
    // in every optimised build that writes a fixed-size array.
    void raw(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        const std::size_t at = buf_.size();
        buf_.resize(at + bytes.size());
        std::memcpy(buf_.data() + at, bytes.data(), bytes.size());
    }
    // Varint length, then the bytes.
    void bytes(std::span<const std::uint8_t> bytes);
    void text(std::string_view text);
    // One byte: 1 when a value follows, 0 when absent.
    void option(bool present) { buf_.push_back(present ? 1 : 0); }

    const std::vector<std::uint8_t>& buffer() const noexcept { return buf_; }
    std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    bool empty() const noexcept { return remaining() == 0; }
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

    std::uint8_t u8();
    bool boolean();
    // Limits: 16-bit values at most 3 bytes (the third at most 3), 32-bit at most 5 (the
    // fifth at most 15), 64-bit at most 10 (the tenth at most 1).
    std::uint16_t varint_u16();
    std::uint32_t varint_u32();
    std::uint64_t varint_u64();

    std::span<const std::uint8_t> raw(std::size_t n);
    template <std::size_t N>
    std::array<std::uint8_t, N> raw_array() {
        auto s = raw(N);
        std::array<std::uint8_t, N> a;
        for (std::size_t i = 0; i < N; ++i) a[i] = s[i];
        return a;
    }
    std::span<const std::uint8_t> bytes_view();
    std::vector<std::uint8_t> bytes();
    std::string text();
    // True when a value follows.
    bool option();
    // A list or map count (64-bit varint). Use reservation() before reserving for it.
    std::uint64_t count() { return varint_u64(); }

    // How many elements to reserve up front for a claimed count: nothing while the input
    // holds fewer bytes than the count (a forged count costs nothing), else at most
    // `max_elements`.
    std::size_t reservation(std::uint64_t count, std::size_t max_elements) const noexcept;

    // 32 raw bytes that must decode to an Ed25519 curve point.
    std::array<std::uint8_t, 32> ed25519_point();
    // A length that must be exactly 32, then the 32 bytes of an Ed25519 point.
    std::array<std::uint8_t, 32> ed25519_id();

    [[noreturn]] static void invalid() { throw RecordError(RecordError::Kind::InvalidValue); }

private:
    std::uint64_t varint(unsigned max_bytes, std::uint8_t max_last);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace norvex::base::codec
