#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// As parse_json, for text from outside: a value nested deeper than `max_depth` arrays and
// objects fails with JsonError "nested deeper than N levels" before it is built, because
// copying, writing and freeing a value recurse once per level.
Json parse_json(std::string_view text, std::size_t max_depth);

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

// Compact JSON text as JsonWriter wrote it. Its buffer grows with realloc, which moves a
// large buffer's pages instead of copying them, so writing an answer of hundreds of megabytes
// never holds it twice.
class JsonText {
public:
    JsonText() = default;
    JsonText(JsonText&& other) noexcept;
    JsonText& operator=(JsonText&& other) noexcept;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText();

    std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
    size_t size() const { return size_; }

private:
    friend class JsonWriter;
    void release();
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // How far the writer may write before it next calls grow: the capacity in the heap; in pages
    // of their own, the end of the pages already faulted in.
    size_t ready_ = 0;
    bool mapped_ = false;  // pages of its own (mmap) rather than the heap's
};

// Writes one JSON value as compact text while the caller walks its data, for answers too large
// to build as a Json value first. The text is byte for byte what to_compact gives for the same
// value: no blanks, non-ASCII as is, only '"', '\\' and controls escaped. Commas and colons are
// the writer's; keys and values of an object alternate. A text that is not valid UTF-8 is a
// JsonError, as it is for to_compact.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    // A text whose UTF-8 the caller has already checked (a column read through base/sql, which
    // refuses text that is not valid UTF-8): escaped without checking it a second time.
    JsonWriter& checked_value(std::string_view valid_utf8);
    JsonWriter& checked_value(const std::string& valid_utf8) { return checked_value(std::string_view(valid_utf8)); }
    JsonWriter& checked_value(const std::optional<std::string_view>& valid_utf8) {
        return valid_utf8 ? checked_value(*valid_utf8) : null();
    }
    // One text from two pieces ("tag::" and a key) without joining them first.
    JsonWriter& value(std::string_view head, std::string_view tail);
    JsonWriter& value(int64_t n);
    JsonWriter& value(uint64_t n);
    JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(bool b);
    JsonWriter& null();
    // A value the caller already holds as compact JSON text (as this writer writes it), copied
    // as it is: for parts of an answer repeated many times, written once.
    JsonWriter& json(std::string_view compact);
    template <typename T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

    size_t size() const { return out_.size_; }
    // The finished text; std::logic_error while a container is still open.
    JsonText finish() &&;

private:
    void before_value();
    // The writer appends a few bytes at a time, tens of millions of times for a large answer:
    // the room check and the copy stay inline, only growth is a call.
    void append(std::string_view bytes) {
        reserve(bytes.size());
        std::memcpy(out_.data_ + out_.size_, bytes.data(), bytes.size());
        out_.size_ += bytes.size();
    }
    void append(char c) {
        reserve(1);
        out_.data_[out_.size_++] = c;
    }
    void reserve(size_t more) {
        if (out_.ready_ - out_.size_ < more) grow(more);
    }
    void grow(size_t more);
    void grow_capacity(size_t need);
    void escaped(std::string_view text);
    void escaped_body(std::string_view text);
    void escaped_valid_body(std::string_view text);

    JsonText out_;
    // One entry per open container: whether it is an object, and whether it has a member yet.
    struct Open {
        bool object;
        bool filled;
    };
    std::vector<Open> open_;
    bool after_key_ = false;
    bool done_ = false;
};

}  // namespace norvex::base
