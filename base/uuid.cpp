/*
 * Makes random UUIDs from the kernel's random source and brings UUID text into one spelling. The
 * two functions share no state, but both give the lower-case 8-4-4-4-12 form, so a parsed id and a
 * generated one can be compared as plain strings.
 */
#include "base/uuid.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/random.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace norvex::base {

std::string new_uuid_v4() {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        // getrandom may give fewer bytes than asked, or be interrupted by a signal, so the loop
        // asks for the remainder until all 16 are filled.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    // Version 4 goes into the high nibble of byte 6 (0xab becomes 0x4b), the variant bits 10 on
    // top of byte 8 (0xff becomes 0xbf).
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

std::optional<std::string> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() > kUrn.size() && ascii_iequals(text.substr(0, kUrn.size()), kUrn)) {
        text.remove_prefix(kUrn.size());
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
        if (text.size() != 36) return std::nullopt;
    }
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
        // Tests the output's length, not the input's position, so bare and hyphenated input get
        // their hyphens at the same places.
        if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out.push_back('-');
        out.push_back(ascii_lower(c));
    }
    return out;
}

}  // namespace norvex::base
