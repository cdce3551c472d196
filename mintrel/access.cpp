/*
 * Turns access levels into words and wire numbers into levels.
 */
#include "mintrel/access.hpp"

namespace norvex::mintrel {

std::string_view access_name(Access a) noexcept {
    switch (a) {
        case Access::Relay: return "Relay";
        case Access::Read: return "Read";
        case Access::Edit: return "Edit";
        case Access::Admin: return "Admin";
    }
    return "?";
}

std::optional<Access> access_from_index(std::uint32_t v) noexcept {
    // Tested before the cast, so 4 gives nothing instead of a level without a name.
    if (v > 3) return std::nullopt;
    return static_cast<Access>(v);
}

}  // namespace norvex::mintrel
