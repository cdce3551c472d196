#include "base/json.hpp"

#include <fmt/format.h>

#include <limits>

namespace norvex::base {

namespace {

// Line and column of a byte offset, counted the way editors show them (column of the last
// character read, 0 before the first).
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// nlohmann's messages carry an exception-id prefix and their own position wording; callers
// show these texts to users, so keep only the reason and our own position form.
std::string reason_of(const nlohmann::json::parse_error& e, std::string_view text, size_t& offset) {
    std::string what = e.what();
    offset = e.byte;  // columns count the offending character itself
    if (what.find("unexpected end of input") != std::string::npos) {
        offset = text.size();
        return "EOF while parsing a value";
    }
    if (what.find("expected end of input") != std::string::npos) {
        return "trailing characters";
    }
    auto colon = what.find(": ", what.find("column"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    return reason;
}

}  // namespace

Json parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        size_t offset = 0;
        std::string reason = reason_of(e, text, offset);
        auto [line, column] = line_column(text, offset);
        throw JsonError(fmt::format("{} at line {} column {}", reason, line, column));
    }
}

std::string to_compact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

std::string to_pretty(const Json& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

std::optional<int64_t> json_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

const Json* json_member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const Json& value, const char* key) {
    const Json* m = json_member(value, key);
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace norvex::base
