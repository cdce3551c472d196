#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace norvex::base::codec {

// Where UTF-8 validation stopped: the length of the valid prefix, and the length of the bad
// sequence that follows (1 to 3), or 0 when the input ends inside a sequence that could still
// have been completed.
struct Utf8Error {
    std::size_t valid_up_to;
    std::size_t error_len;
    // "invalid utf-8 sequence of N bytes from index I" or
    // "incomplete utf-8 byte sequence from index I".
    std::string text() const;
};

// Strict UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Error> find_utf8_error(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace norvex::base::codec
