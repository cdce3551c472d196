#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace norvex::app::shell {

// One byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") against a file of
// `size` bytes, as inclusive first and last offsets; none when malformed, multiple or
// unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace norvex::app::shell
