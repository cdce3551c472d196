#pragma once

#include <ostream>
#include <span>
#include <string>

namespace norvex::tools {

// `norvex-dev api METHOD PATH [BODY]`: one request through the in-process router on the data
// directory the application would use (set up and migrated first). BODY is JSON text, or
// "@file" for the JSON text in that file. The answer is printed as compact JSON on one line
// with exit code 0; a route error prints {"status":N,"detail":"…"} the same way and exits 1.
// Wrong arguments or an unreadable body exit 2, a data directory that cannot be set up 1,
// both with the reason on `err`.
int api_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norvex::tools
