#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvex::base {

// A random (version 4) UUID as 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// A UUID in any of its usual text forms (8-4-4-4-12 hex digits with hyphens, 32 bare hex
// digits, the hyphenated form in braces or after "urn:uuid:"; digits in either case), as 36
// lower-case characters with hyphens. None for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace norvex::base
