/*
 * Reads the integer out of a scalar and gives object types and scalar kinds their fixed names.
 */
#include "automerge/value.hpp"

namespace norvex::automerge {

// Goes by the stored alternative, not by kind: counters and timestamps yield their number too,
// while a Uint yields nothing.
std::optional<int64_t> Scalar::as_int() const {
    if (const auto* v = std::get_if<int64_t>(&data)) return *v;
    return std::nullopt;
}

const char* to_string(ObjType t) {
    switch (t) {
    case ObjType::Map: return "map";
    case ObjType::Table: return "table";
    case ObjType::List: return "list";
    case ObjType::Text: return "text";
    }
    // Reached only for a value outside the enumerators.
    return "map";
}

const char* to_string(ScalarKind k) {
    switch (k) {
    case ScalarKind::Null: return "null";
    case ScalarKind::Bool: return "boolean";
    case ScalarKind::Uint: return "uint";
    case ScalarKind::Int: return "int";
    case ScalarKind::F64: return "f64";
    case ScalarKind::Str: return "str";
    case ScalarKind::Bytes: return "bytes";
    case ScalarKind::Counter: return "counter";
    case ScalarKind::Timestamp: return "timestamp";
    case ScalarKind::Unknown: return "unknown";
    }
    return "null";
}

}  // namespace norvex::automerge
