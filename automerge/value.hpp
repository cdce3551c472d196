/*
 * Describes what a document can hold and how a place in it is addressed. A Value is either a
 * Scalar, a kind paired with a variant payload, or an ObjRef, which refers to an object by type
 * and id. The static factories of Scalar keep kind and payload in step. Prop converts implicitly
 * from strings and integers, so callers can pass a key or an index directly.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "automerge/ids.hpp"

namespace norvex::automerge {

enum class ObjType : uint8_t { Map, Table, List, Text };

enum class ScalarKind : uint8_t { Null, Bool, Uint, Int, F64, Str, Bytes, Counter, Timestamp, Unknown };

// A primitive value. Counters and timestamps carry their number in the int64 alternative;
// values of a type code we do not know keep their code and raw bytes so they survive a save.
struct Scalar {
    using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string,
                              std::vector<uint8_t>>;
    // Needed beside the variant because several kinds share an alternative: integer(5) and
    // counter(5) hold the same data and differ only here, which also makes them unequal.
    ScalarKind kind = ScalarKind::Null;
    Data data;
    uint8_t type_code = 0;  // only meaningful for Unknown

    static Scalar null() { return {}; }
    static Scalar boolean(bool b) { return {ScalarKind::Bool, b, 0}; }
    static Scalar uint(uint64_t v) { return {ScalarKind::Uint, v, 0}; }
    static Scalar integer(int64_t v) { return {ScalarKind::Int, v, 0}; }
    static Scalar f64(double v) { return {ScalarKind::F64, v, 0}; }
    static Scalar str(std::string s) { return {ScalarKind::Str, std::move(s), 0}; }
    static Scalar bytes(std::vector<uint8_t> b) { return {ScalarKind::Bytes, std::move(b), 0}; }
    static Scalar counter(int64_t v) { return {ScalarKind::Counter, v, 0}; }
    static Scalar timestamp(int64_t ms) { return {ScalarKind::Timestamp, ms, 0}; }
    static Scalar unknown(uint8_t code, std::vector<uint8_t> raw) {
        return {ScalarKind::Unknown, std::move(raw), code};
    }

    // Null unless a string is stored; the pointer refers into this scalar and is valid only while
    // that string stays in place.
    const std::string* as_str() const { return std::get_if<std::string>(&data); }
    std::optional<int64_t> as_int() const;

    bool operator==(const Scalar&) const = default;
};

struct ObjRef {
    ObjType type = ObjType::Map;
    ObjId id;
    bool operator==(const ObjRef&) const = default;
};

using Value = std::variant<Scalar, ObjRef>;

// A map key or a list index.
class Prop {
public:
    Prop(std::string_view key) : key_(key), is_index_(false) {}
    Prop(const char* key) : key_(key), is_index_(false) {}
    Prop(const std::string& key) : key_(key), is_index_(false) {}
    // A literal 0 matches this template exactly, so it becomes index 0 and not a null key pointer.
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    Prop(T index) : index_(static_cast<size_t>(index)), is_index_(true) {}

    bool is_index() const { return is_index_; }
    std::string_view key() const { return key_; }
    size_t index() const { return index_; }

private:
    // Only a view: the caller's string must outlive the Prop.
    std::string_view key_;
    size_t index_ = 0;
    bool is_index_;
};

const char* to_string(ObjType t);
const char* to_string(ScalarKind k);

}  // namespace norvex::automerge
