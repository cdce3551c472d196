#pragma once

#include <string>

namespace norvex::base {

// A random (version 4) UUID as 36 lower-case characters with hyphens.
std::string new_uuid_v4();

}  // namespace norvex::base
