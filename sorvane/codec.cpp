/*
 * Encodes and decodes binary primitives: LEB128 integers and length-prefixed bytes and text, read
 * through a cursor that moves forward over a byte range. The readers throw ParseError, either for
 * input that ends early or, through fail, for invalid input together with the labels in force. The
 * integer readers refuse padded encodings, so a value has one accepted form, the one the writers
 * produce.
 */
#include "sorvane/codec.hpp"

#include <cstring>

#include <fmt/format.h>

namespace norvex::sorvane {

std::string ParseError::text() const {
    if (kind_ == Kind::NotEnoughInput) return "not enough input";
    std::string out = "error: " + message_;
    for (const auto& l : labels_) out += "\n  in " + l;
    return out;
}

DecodeError DecodeError::from_parse(const ParseError& e) {
    if (e.kind() == ParseError::Kind::NotEnoughInput) return DecodeError{Kind::NotEnoughInput, {}};
    std::string out = "[";
    for (std::size_t i = 0; i < e.labels().size(); ++i) {
        if (i > 0) out += ", ";
        out += '"' + e.labels()[i] + '"';
    }
    out += "]: " + e.message();
    return DecodeError{Kind::Invalid, std::move(out)};
}

std::string DecodeError::text() const {
    if (kind == Kind::NotEnoughInput) return "not enough input";
    return "invalid input: " + detail;
}

void write_leb128(Bytes& out, std::uint64_t value) {
    // 300 is written as 0xac 0x02: the low seven bits 0x2c with the continuation bit, then 300 >>
    // 7 = 2.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void write_sleb128(Bytes& out, std::int64_t value) {
    for (;;) {
        auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0x7f);
        std::int64_t rest = value >> 6;  // arithmetic: what is left including the sign bit
        // The shift is 6, not 7, because bit 6 of the last byte is read back as the sign. So 63
        // fits in 0x3f, while 64 leaves rest at 1 and becomes 0xc0 0x00.
        if (rest == 0 || rest == -1) {
            out.push_back(byte);
            return;
        }
        out.push_back(static_cast<std::uint8_t>(byte | 0x80));
        value >>= 7;
    }
}

void write_bytes(Bytes& out, ByteView bytes) {
    write_leb128(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_text(Bytes& out, std::string_view text) {
    write_leb128(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void Input::fail(std::string message) const { throw ParseError::invalid(labels_, std::move(message)); }

void Input::take(std::uint8_t* out, std::size_t n) {
    if (remaining() < n) throw ParseError::not_enough_input();
    std::memcpy(out, pos_, n);
    pos_ += n;
}

std::uint8_t Input::read_byte() {
    if (pos_ == end_) throw ParseError::not_enough_input();
    return *pos_++;
}

std::uint64_t Input::read_leb128() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        std::uint8_t b = read_byte();
        // The tenth byte starts at bit 63, so it has room for a single bit and must be the last;
        // this also keeps the shift below 64.
        if (shift == 63 && (b & 0x80) != 0) fail("LEB128 value too large");
        if (shift == 63 && b >= 2) fail("LEB128 value too large");
        value |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) {
            // A final zero byte adds no bits, so 0x80 0x00 is refused while a lone 0x00 is the
            // value 0.
            if (b == 0 && shift != 0) fail("LEB128 value is overlong");
            return value;
        }
    }
}

std::int64_t Input::read_sleb128() {
    std::uint64_t value = 0;
    std::uint8_t prev = 0;
    for (unsigned shift = 0;; shift += 7) {
        std::uint8_t b = read_byte();
        if (shift == 63 && (b & 0x80) != 0) fail("LEB128 value too large");
        if ((b & 0x80) == 0) {
            if (shift == 63 && b != 0x00 && b != 0x7f) fail("LEB128 value too large");
            // A last byte of 0x00 or 0x7f is padding only when bit 6 of the byte before already
            // gives that sign. 0xc0 0x00 is 64 and stays valid, since 0x40 alone reads as -64.
            if (shift != 0 && ((b == 0x00 && (prev & 0x40) == 0) || (b == 0x7f && (prev & 0x40) != 0))) {
                fail("LEB128 value is overlong");
            }
            value |= std::uint64_t{b & 0x7fu} << shift;
            // Extends the sign above the bits read: 0x7f alone becomes -1. At shift 63 bit 63 is
            // already set, and shifting by 70 would be undefined.
            if ((b & 0x40) != 0 && shift < 57) value |= ~std::uint64_t{0} << (shift + 7);
            return static_cast<std::int64_t>(value);
        }
        value |= std::uint64_t{b & 0x7fu} << shift;
        prev = b;
    }
}

Bytes Input::read_bytes() {
    push("slice length");
    std::uint64_t len = read_leb128();
    pop();
    // Compared before the copy, so a huge length in short input allocates nothing.
    if (remaining() < len) throw ParseError::not_enough_input();
    Bytes out(pos_, pos_ + len);
    pos_ += len;
    return out;
}

std::string Input::read_text() {
    Bytes raw = read_bytes();
    if (auto err = utf8_error(raw)) fail("invalid string: " + *err);
    return std::string(raw.begin(), raw.end());
}

std::optional<std::string> utf8_error(ByteView s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto bad = [](std::size_t len, std::size_t at) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
    };
    auto incomplete = [](std::size_t at) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    };
    auto cont = [](std::uint8_t b) { return (b & 0xc0) == 0x80; };
    while (i < n) {
        std::uint8_t b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // 0xc0 and 0xc1 could only start overlong forms and bytes above 0xf4 would pass U+10FFFF,
        // so they are refused like a stray continuation byte.
        if (b0 >= 0xc2 && b0 <= 0xdf) width = 2;
        else if (b0 >= 0xe0 && b0 <= 0xef) width = 3;
        else if (b0 >= 0xf0 && b0 <= 0xf4) width = 4;
        else return bad(1, i);
        if (i + 1 >= n) return incomplete(i);
        std::uint8_t b1 = s[i + 1];
        bool second_ok = false;
        switch (width) {
            case 2: second_ok = cont(b1); break;
            case 3:
                // The narrowed ranges for the second byte shut out overlong forms (0xe0, 0xf0),
                // surrogates (0xed) and values above U+10FFFF (0xf4).
                if (b0 == 0xe0) second_ok = b1 >= 0xa0 && b1 <= 0xbf;
                else if (b0 == 0xed) second_ok = b1 >= 0x80 && b1 <= 0x9f;
                else second_ok = cont(b1);
                break;
            default:
                if (b0 == 0xf0) second_ok = b1 >= 0x90 && b1 <= 0xbf;
                else if (b0 == 0xf4) second_ok = b1 >= 0x80 && b1 <= 0x8f;
                else second_ok = cont(b1);
        }
        if (!second_ok) return bad(1, i);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(i);
            // k counts the bytes that were still good: 0xe2 0x82 0x41 is reported as a sequence of
            // 2 bytes.
            if (!cont(s[i + k])) return bad(k, i);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace norvex::sorvane
