#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router/request.hpp"

namespace norvex::server {

// Decodes every "%" followed by two hexadecimal digits; any other "%" stays as it is, "+" is
// an ordinary character, and byte sequences that are not UTF-8 become U+FFFD. Never fails.
std::string percent_decode_segment(std::string_view text);

// Splits on "/" first and decodes afterwards, so an encoded "%2F" stays inside its segment.
// Leading, trailing and repeated slashes yield no empty segments.
std::vector<std::string> split_path_segments(std::string_view path);

// "a=1&b=x=y&flag": pieces split at their first "=", empty pieces skipped, keys and values
// decoded separately, the last of repeated keys kept.
QueryMap parse_query(std::string_view query);

}  // namespace norvex::server
