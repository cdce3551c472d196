/*
 * Writes and reads the fields of the compact record form. The reader moves one cursor forward
 * through u8 and raw, which check the bounds; varints, strings, options and keys are built on
 * those two. A claimed length is compared with the bytes left before it is narrowed, viewed or
 * copied. The writer appends to a single buffer, which buffer() shows and take() moves out.
 */
#include "base/codec/record.hpp"

#include <algorithm>

#include "base/codec/utf8.hpp"
#include "base/crypto/ed25519.hpp"

namespace norvex::base::codec {

const char* RecordError::what() const noexcept {
    switch (kind_) {
        case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
        case Kind::VarintOverflow: return "Varint did not terminate within the bytes its type allows";
        case Kind::InvalidBool: return "Found a bool that wasn't 0 or 1";
        case Kind::InvalidUtf8: return "Tried to parse invalid utf-8";
        case Kind::InvalidOption: return "Found an option marker that wasn't 0 or 1";
        case Kind::InvalidValue: return "Found a value the record type does not accept";
    }
    return "record error";
}

void RecordWriter::varint(std::uint64_t v) {
    // 300 becomes ac 02: its low seven bits with the high bit set, then 300 >> 7 = 2. The cast
    // drops the bits above the low eight, which the shift brings down in later rounds.
    while (v >= 0x80) {
        buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
}

void RecordWriter::bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    raw(b);
}

void RecordWriter::text(std::string_view t) {
    varint(t.size());
    buf_.insert(buf_.end(), t.begin(), t.end());
}

std::uint8_t RecordReader::u8() {
    if (pos_ >= data_.size()) throw RecordError(RecordError::Kind::UnexpectedEnd);
    return data_[pos_++];
}

bool RecordReader::boolean() {
    const std::uint8_t b = u8();
    if (b > 1) throw RecordError(RecordError::Kind::InvalidBool);
    return b == 1;
}

std::uint64_t RecordReader::varint(unsigned max_bytes, std::uint8_t max_last) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        const std::uint8_t b = u8();
        // The limit on the last byte also rules out a continuation bit. For 16 bits, two bytes
        // supply 14 bits and the third the other two, hence at most 3. Padding within the limit
        // passes: 80 00 reads as 0.
        if (i + 1 == max_bytes) {
            if (b > max_last) throw RecordError(RecordError::Kind::VarintOverflow);
            return v | (static_cast<std::uint64_t>(b) << (7 * i));
        }
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    throw RecordError(RecordError::Kind::VarintOverflow);
}

std::uint16_t RecordReader::varint_u16() { return static_cast<std::uint16_t>(varint(3, 3)); }
std::uint32_t RecordReader::varint_u32() { return static_cast<std::uint32_t>(varint(5, 15)); }
std::uint64_t RecordReader::varint_u64() { return varint(10, 1); }

std::span<const std::uint8_t> RecordReader::raw(std::size_t n) {
    if (remaining() < n) throw RecordError(RecordError::Kind::UnexpectedEnd);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

// The result points into the reader's input, so it must not outlive those bytes; bytes() and
// text() return copies.
std::span<const std::uint8_t> RecordReader::bytes_view() {
    const std::uint64_t len = varint_u64();
    if (len > remaining()) throw RecordError(RecordError::Kind::UnexpectedEnd);
    return raw(static_cast<std::size_t>(len));
}

std::vector<std::uint8_t> RecordReader::bytes() {
    auto s = bytes_view();
    return {s.begin(), s.end()};
}

std::string RecordReader::text() {
    auto s = bytes_view();
    if (find_utf8_error(s)) throw RecordError(RecordError::Kind::InvalidUtf8);
    return {s.begin(), s.end()};
}

bool RecordReader::option() {
    const std::uint8_t b = u8();
    if (b > 1) throw RecordError(RecordError::Kind::InvalidOption);
    return b == 1;
}

// A result of 0 does not refuse the count. With 500 bytes left and max_elements 64, a count of 100
// gives 64 and a count of 501 gives 0.
std::size_t RecordReader::reservation(std::uint64_t count, std::size_t max_elements) const noexcept {
    if (count > remaining()) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, max_elements));
}

std::array<std::uint8_t, 32> RecordReader::ed25519_point() {
    auto key = raw_array<32>();
    if (!crypto::ed25519_point_is_valid(key)) invalid();
    return key;
}

std::array<std::uint8_t, 32> RecordReader::ed25519_id() {
    const std::uint64_t len = varint_u64();
    // The order of the checks picks the error: a length of 40 with 10 bytes left is UnexpectedEnd,
    // but with 40 or more left it is InvalidValue.
    if (len > remaining()) throw RecordError(RecordError::Kind::UnexpectedEnd);
    if (len != 32) invalid();
    return ed25519_point();
}

}  // namespace norvex::base::codec
