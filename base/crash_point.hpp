#pragma once

#include <string_view>

namespace norvex::base {

// A named place where a test may have the process die as kill -9 would (SIGKILL, nothing
// flushed, no destructors), to show what a crash between two writes leaves behind. Only a
// build with tests honours it: there the environment variable NORVEX_CRASH_POINT names the one
// place that kills; in every other build this does nothing and reads no environment. Each
// place names itself "<operation>:<step>", and the line "crash point <name>" goes to standard
// error first so a script can tell the planned death from a real one.
void crash_point(std::string_view name);

}  // namespace norvex::base
