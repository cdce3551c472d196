#pragma once

#include "base/json.hpp"

namespace norvex::server {

// {"ok": value}, the answer of the write routes that have nothing else to report.
base::Json ok_answer(bool value);

}  // namespace norvex::server
