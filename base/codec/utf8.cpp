/*
 * Finds the first place where bytes stop being strict UTF-8 and words that fault as text. The scan
 * moves by whole sequences, so the start of the current one is also the length of the valid
 * prefix.
 */
#include "base/codec/utf8.hpp"

namespace norvex::base::codec {

std::string Utf8Error::text() const {
    if (error_len == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    }
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(std::span<const std::uint8_t> s) noexcept {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto cont = [](std::uint8_t b) { return (b & 0xc0) == 0x80; };
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // The second byte's allowed range depends on the first, which rules out overlong
        // forms, surrogates and values above U+10FFFF at the earliest byte.
        std::uint8_t lo = 0x80, hi = 0xbf;
        std::size_t width;
        if (b >= 0xc2 && b <= 0xdf) {
            width = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            width = 3;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            width = 4;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        } else {
            // Bytes 80 to c1 and f5 to ff can begin no sequence.
            return Utf8Error{start, 1};
        }
        // Running out of input is reported as length 0, but only once the bytes that are there
        // have passed.
        if (start + 1 >= n) return Utf8Error{start, 0};
        if (s[start + 1] < lo || s[start + 1] > hi) return Utf8Error{start, 1};
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= n) return Utf8Error{start, 0};
            // Counts the good bytes before the bad one: e2 82 41 gives 2, leaving 41 to be read as
            // a character of its own.
            if (!cont(s[start + k])) return Utf8Error{start, k};
        }
        i = start + width;
    }
    return std::nullopt;
}

}  // namespace norvex::base::codec
