/*
 * Turns a Range header into inclusive offsets by checking the unit, refusing lists and splitting
 * at the dash; none leaves the caller to decide what to answer.
 */
#include "app/shell/byte_range.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace norvex::app::shell {

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view h, std::uint64_t size) {
    h = base::trim(h);
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (h.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
        s = base::trim(s);
        // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits.
        if (s.empty() || s.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    auto a = h.substr(0, dash), b = h.substr(dash + 1);
    if (base::trim(a).empty()) {
        auto n = num(b);
        if (!n || *n == 0) return std::nullopt;
        // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to the whole file.
        auto len = std::min(*n, size);
        return std::pair{size - len, size - 1};
    }
    auto start = num(a);
    if (!start || *start >= size) return std::nullopt;
    if (base::trim(b).empty()) return std::pair{*start, size - 1};
    auto end = num(b);
    if (!end || *end < *start) return std::nullopt;
    return std::pair{*start, std::min(*end, size - 1)};
}

}  // namespace norvex::app::shell
