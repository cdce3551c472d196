#pragma once

// The JSON type without the full parser, for headers that only pass values around.
#include <nlohmann/json_fwd.hpp>

namespace norvex::base {
// Key order is part of every format we write, so ordered_json is the one JSON type.
using Json = nlohmann::ordered_json;
}  // namespace norvex::base
