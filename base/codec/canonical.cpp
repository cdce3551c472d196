/*
 * Every field ends in one bounds-checked copy into a buffer sized up front, and integers are split
 * by shifts so the layout does not depend on the host's byte order.
 */
#include "base/codec/canonical.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvex::base::codec {
namespace {
[[noreturn]] void serialize_failed() {
    std::fputs("unable to serialize to bytes\n", stderr);
    std::abort();
}
}  // namespace

void CanonicalWriter::put(const std::uint8_t* p, std::size_t n) {
    // Comparing with the room left cannot overflow as `pos_ + n` could, and `pos_` never exceeds
    // the size.
    if (n > buf_.size() - pos_) serialize_failed();
    if (n != 0) std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
}

void CanonicalWriter::u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(b, 4);
}

void CanonicalWriter::u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(b, 8);
}

std::vector<std::uint8_t> CanonicalWriter::finish() && {
    if (pos_ != buf_.size()) serialize_failed();
    return std::move(buf_);
}

}  // namespace norvex::base::codec
