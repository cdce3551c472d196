/*
 * Writes and reads LEB128 numbers and the length-prefixed bytes and text built on them. Reads move
 * Input's single cursor through read_byte and read_span, which check the remaining size first.
 * Short input throws without labels, while a malformed value goes through fail, which renders the
 * label stack as it stands. The number readers accept just the minimal form that the writers
 * produce, so a value has one encoding.
 */
#include "base/codec/leb128.hpp"

#include "base/codec/utf8.hpp"

namespace norvex::base::codec {

void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    do {
        std::uint8_t b = value & 0x7f;
        value >>= 7;
        if (value != 0) b |= 0x80;
        out.push_back(b);
    } while (value != 0);
}

void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
    for (;;) {
        const std::uint8_t b = static_cast<std::uint8_t>(value & 0x7f);
        // The number may end once bit 6 of this group and all bits above it agree, since the
        // reader extends the sign from bit 6. 64 gives 1, so c0 is written and then 00; -64 gives
        // -1 and ends at once as 40.
        const std::int64_t sign_part = value >> 6;  // arithmetic shift
        value >>= 7;
        if (sign_part == 0 || sign_part == -1) {
            out.push_back(b);
            return;
        }
        out.push_back(b | 0x80);
    }
}

void write_leb_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    write_leb128(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_leb_text(std::vector<std::uint8_t>& out, std::string_view text) {
    write_leb128(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

ParseError ParseError::not_enough_input() {
    ParseError e({}, {});
    e.kind_ = Kind::NotEnoughInput;
    e.text_ = "not enough input";
    return e;
}

ParseError::ParseError(std::vector<std::string> labels, std::string message)
    : kind_(Kind::Invalid), labels_(std::move(labels)), message_(std::move(message)) {
    text_ = "error: " + message_;
    for (const auto& l : labels_) text_ += "\n  in " + l;
}

std::string ParseError::labelled_text() const {
    std::string s = "[";
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i != 0) s += ", ";
        s += '"';
        s += labels_[i];
        s += '"';
    }
    s += "]: ";
    s += message_;
    return s;
}

void Input::fail(std::string message) const {
    // Copied out before the throw, because unwinding runs the Guard destructors that pop these
    // labels.
    std::vector<std::string> labels;
    labels.reserve(labels_.size());
    for (const auto& l : labels_) {
        labels.push_back(l.is_element ? "element " + std::to_string(l.element) : std::string(l.text));
    }
    throw ParseError(std::move(labels), std::move(message));
}

std::uint8_t Input::read_byte() {
    if (pos_ >= data_.size()) throw ParseError::not_enough_input();
    return data_[pos_++];
}

std::span<const std::uint8_t> Input::read_span(std::size_t n) {
    if (remaining() < n) throw ParseError::not_enough_input();
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

std::uint64_t Input::read_leb128() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = read_byte();
        // At shift 63 one bit of the result is left, so the tenth byte may not exceed 1. This also
        // ends the loop before shift reaches 70, beyond the width of value.
        if (shift == 63 && b > 1) fail("LEB128 value too large");  // covers a set high bit too
        value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            if (b == 0 && shift != 0) fail("LEB128 value is overlong");
            return value;
        }
    }
}

std::int64_t Input::read_sleb128() {
    std::uint64_t value = 0;
    std::uint8_t prev = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = read_byte();
        if (shift == 63) {
            if (b != 0x00 && b != 0x7f) fail("LEB128 value too large");
        }
        value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            if (shift != 0) {
                const bool prev_sign = (prev & 0x40) != 0;
                // A last byte of pure sign bits is redundant if the byte before already shows that
                // sign in bit 6: ff 7f is -1, which 7f alone says, whereas bf 7f is -65 and needs
                // both.
                if ((b == 0x00 && !prev_sign) || (b == 0x7f && prev_sign)) {
                    fail("LEB128 value is overlong");
                }
            }
            // Up to shift 56 there are bits above this group to fill. At 63 the group has already
            // set the top bit, and shifting by 70 would be undefined.
            if ((b & 0x40) != 0 && shift < 57) value |= ~std::uint64_t{0} << (shift + 7);
            return static_cast<std::int64_t>(value);
        }
        prev = b;
    }
}

std::vector<std::uint8_t> Input::read_bytes() {
    const std::uint64_t len = labelled("slice length", [](Input& in) { return in.read_leb128(); });
    // Compared in 64 bits, before the narrowing cast and before the copy is allocated.
    if (len > remaining()) throw ParseError::not_enough_input();
    auto s = read_span(static_cast<std::size_t>(len));
    return {s.begin(), s.end()};
}

std::string Input::read_text() {
    const std::vector<std::uint8_t> bytes = read_bytes();
    if (auto err = find_utf8_error(bytes)) fail("invalid string: " + err->text());
    return {bytes.begin(), bytes.end()};
}

}  // namespace norvex::base::codec
