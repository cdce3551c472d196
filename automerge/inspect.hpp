#pragma once

// A JSON picture of a document for debugging and for comparing with other implementations:
// heads, the change list, and every reachable object with all conflicting values.

#include <string>

#include "automerge/document.hpp"

namespace norvex::automerge {

// {"heads", "changes": [{hash, actor, seq, startOp, time, message, deps}], "objects"}.
std::string inspect_json(const Document& doc, const Heads* at = nullptr);

}  // namespace norvex::automerge
