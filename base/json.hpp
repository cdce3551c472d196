#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"

namespace norvex::base {

// A JSON text that could not be read or written. The message names the reason and, for a parse
// failure, the line and column ("EOF while parsing a value at line 1 column 0").
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON value; only JSON white space may surround it.
Json parse_json(std::string_view text);

// Compact form: no blanks, non-ASCII written as is, only '"', '\\' and controls escaped.
std::string to_compact(const Json& value);

// Two-space indentation, one member per line, no trailing newline; "{}" and "[]" when empty.
std::string to_pretty(const Json& value);

// The value as a signed 64-bit integer when it is a JSON integer that fits; a float (even
// 1024.0), text, boolean or null gives none.
std::optional<int64_t> json_i64(const Json& value);

// The value when set, else JSON null: the form of every "or null" key we write.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}
// The same with the value written as `write(*value)` gives it (a date as its text).
template <typename T, typename Write>
Json json_or_null(const std::optional<T>& value, Write&& write) {
    return value ? Json(write(*value)) : Json(nullptr);
}

// Readers for answers of outside services, where any member may be missing or of another
// type: the member of an object (none when `value` is no object or lacks the key), and the
// same when it is a text.
const Json* json_member(const Json& value, const char* key);
const std::string* json_text_member(const Json& value, const char* key);

}  // namespace norvex::base
