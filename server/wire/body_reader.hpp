#pragma once

// The structural reader behind every request body: it checks the JSON kinds and the presence
// of a body's fields and nothing else. Each failure is a RouteError 422 whose text is the one
// the page shows ("missing field `source_id`", "invalid type: null, expected struct
// NoteCreateBody", …). Values are checked by the route right after reading.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace norvex::server::wire {

using base::Json;

enum class FieldKind : uint8_t {
    Text,
    Integer,  // without fraction or exponent, within the signed 64-bit range
    Boolean,
    TextList,
    IntegerList,
    ObjectList,
    ValueList,
    Object,
    Value,  // anything, null included
    Path,
    Enum,  // a variant word, or an object {"WORD": null}
};

enum class Presence : uint8_t {
    Required,  // absent: "missing field `key`"
    Optional,  // absent or null: none
    Default,   // absent: the record's default; null is a wrong kind like any other
};

struct Field {
    std::string_view key;
    FieldKind kind;
    Presence presence;
    std::span<const std::string_view> variants = {};  // the JSON forms of an Enum, in order
};

struct BodySpec {
    std::string_view name;  // the record's name, quoted by the messages
    std::span<const Field> fields;
};

// The fields of one body by declared position, borrowed from the JSON value that was read.
// An accessor for a kind that the field does not have is a programming error.
class ReadFields {
public:
    // Present and not null.
    bool has(size_t i) const { return values_[i] != nullptr; }

    std::string text(size_t i) const;
    std::optional<std::string> opt_text(size_t i) const;
    std::string text_or(size_t i, std::string_view fallback) const;

    int64_t integer(size_t i) const;
    std::optional<int64_t> opt_integer(size_t i) const;
    int64_t integer_or(size_t i, int64_t fallback) const;

    bool boolean_or(size_t i, bool fallback) const;

    std::vector<std::string> texts(size_t i) const;  // absent: empty
    std::optional<std::vector<std::string>> opt_texts(size_t i) const;
    std::vector<int64_t> integers(size_t i) const;  // absent: empty
    std::vector<Json> values(size_t i) const;       // absent: empty; also for lists of objects

    Json object(size_t i) const;  // absent: none is a caller's choice, see opt_object
    std::optional<Json> opt_object(size_t i) const;
    std::filesystem::path path(size_t i) const;

    size_t variant(size_t i) const;  // index into the field's variants
    size_t variant_or(size_t i, size_t fallback) const;

private:
    friend ReadFields read_fields(const Json* body, const BodySpec& spec);
    std::vector<const Json*> values_;
    std::vector<size_t> variants_;
};

// Reads `body` (none is read as null) against `spec`: an object by key, members of other keys
// ignored; an array by position in declared order. Throws RouteError 422.
ReadFields read_fields(const Json* body, const BodySpec& spec);
ReadFields read_fields(const std::optional<Json>& body, const BodySpec& spec);

// The message parts, for readers with a shape of their own.
// What was found: null, boolean `true`, integer `5`, floating point `2.0`, string "x",
// sequence, map.
std::string unexpected_text(const Json& value);
[[noreturn]] void fail_invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void fail_unknown_variant(std::string_view word, std::span<const std::string_view> variants);
[[noreturn]] void fail(std::string message);

// Checks one value against a field's kind; for an Enum returns the variant's index, else 0.
size_t check_value(const Json& value, const Field& field);

}  // namespace norvex::server::wire
