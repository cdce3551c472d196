#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/router/request.hpp"

namespace norvex::server {

// The number grammar of path and query parameters: an optional "+" or "-", one or more ASCII
// digits and nothing else, within the signed 64-bit range ("007" is 7, "-0" is 0).
std::optional<int64_t> parse_i64_text(std::string_view text);

// Exact, case-sensitive key lookup.
const std::string* query_param(const QueryMap& query, std::string_view key);
// An absent key and a value outside the grammar both give none.
std::optional<int64_t> query_param_i64(const QueryMap& query, std::string_view key);
// True exactly for "1" and "true".
bool query_param_bool(const QueryMap& query, std::string_view key);

}  // namespace norvex::server
