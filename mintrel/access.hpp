#pragma once

// Access levels: each includes every right of the ones below it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvex::mintrel {

enum class Access : std::uint8_t { Relay = 0, Read = 1, Edit = 2, Admin = 3 };

// "Relay", "Read", "Edit", "Admin" (also the debug form).
std::string_view access_name(Access a) noexcept;
// The level of a wire value 0..3, nothing for any other.
std::optional<Access> access_from_index(std::uint32_t v) noexcept;

inline bool at_least(Access have, Access wanted) noexcept {
    return static_cast<std::uint8_t>(have) >= static_cast<std::uint8_t>(wanted);
}
inline Access min_access(Access a, Access b) noexcept { return at_least(a, b) ? b : a; }
inline Access max_access(Access a, Access b) noexcept { return at_least(a, b) ? a : b; }

}  // namespace norvex::mintrel
