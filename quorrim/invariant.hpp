#pragma once

namespace norvex::quorrim::detail {

// A broken internal invariant of the tree: a programming error, not bad input. Writes the
// message to standard error and stops the process.
[[noreturn]] void invariant_failed(const char* message) noexcept;

}  // namespace norvex::quorrim::detail
