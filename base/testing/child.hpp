#pragma once

#include <functional>

namespace norvex::testing {

// Runs `body` in a forked child process and waits for it: true when it returned without an
// exception. For what only another process can show, such as a commit SQLite must see as
// coming from outside.
bool ran_in_child(const std::function<void()>& body);

}  // namespace norvex::testing
